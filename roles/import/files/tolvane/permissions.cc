#include "permissions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "proc_fd.h"

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452  // the same number on every architecture; older headers lack it
#endif

namespace {

// Set once fchmodat2 turned out to be missing, so it is not asked again.
bool fchmodat2Unavailable = false;

constexpr std::string_view accessList = "system.posix_acl_access";
constexpr std::string_view defaultList = "system.posix_acl_default";

bool isAccessList(std::string_view name) {
  return name == accessList || name == defaultList;
}

bool isDropped(std::string_view name) {
  return isAccessList(name) || name.starts_with("user.");
}

// The object's extended attributes read and removed through its descriptor, or, for an O_PATH
// one (which takes no f*xattr call), through /proc.
class Attributes {
 public:
  explicit Attributes(int object) : object_(object) {}

  // The names: 0 or the errno; a file system without them has none.
  int names(std::vector<std::string>& names) {
    std::vector<char> list;
    for (;;) {
      ssize_t size = list_(nullptr, 0);
      if (size < 0) return errno == ENOTSUP ? 0 : errno;
      if (size == 0) return 0;
      list.resize(static_cast<size_t>(size));
      size = list_(list.data(), list.size());
      if (size < 0 && errno == ERANGE) continue;  // grown meanwhile
      if (size < 0) return errno;
      list.resize(static_cast<size_t>(size));
      break;
    }
    for (size_t at = 0; at < list.size();) {
      std::string name(list.data() + at);
      at += name.size() + 1;
      names.push_back(std::move(name));
    }
    return 0;
  }

  int remove(const std::string& name) {
    const int failed = path_.empty() ? fremovexattr(object_, name.c_str())
                                     : removexattr(path_.c_str(), name.c_str());
    return failed == 0 || errno == ENODATA ? 0 : errno;
  }

 private:
  ssize_t list_(char* list, size_t size) {
    if (path_.empty()) {
      ssize_t got = flistxattr(object_, list, size);
      if (got >= 0 || errno != EBADF) return got;
      path_ = procFdPath(object_);
    }
    return listxattr(path_.c_str(), list, size);
  }

  int object_;
  std::string path_;  // set once the descriptor turned out to be O_PATH
};

int dropWhere(int object, bool (*dropped)(std::string_view)) {
  Attributes attributes(object);
  std::vector<std::string> names;
  if (int err = attributes.names(names)) return err;
  for (const std::string& name : names) {
    if (!dropped(name)) continue;
    if (int err = attributes.remove(name)) return err;
  }
  return 0;
}

}  // namespace

Error dropAttributes(int object, std::string_view path) {
  if (int err = dropWhere(object, isDropped)) return Error::system("removexattr", path, err);
  return {};
}

int dropAccessLists(int object) {
  return dropWhere(object, isAccessList);
}

int changeMode(int object, mode_t mode, ModeChange how) {
  if (how == ModeChange::Kernel && !fchmodat2Unavailable) {
    if (syscall(SYS_fchmodat2, object, "", mode, AT_EMPTY_PATH) == 0) return 0;
    int err = errno;
    if (err == ENOSYS) fchmodat2Unavailable = true;
    // EINVAL: a kernel whose fchmodat2 does not take these flags; EPERM may be a seccomp
    // filter. A real refusal comes back the same way from the fallback.
    if (err != ENOSYS && err != EINVAL && err != EPERM) return err;
  }
  return chmod(procFdPath(object).c_str(), mode) == 0 ? 0 : errno;
}

int changeOwner(int object, uid_t owner, ModeChange how) {
  const gid_t sameGroup = static_cast<gid_t>(-1);
  if (how == ModeChange::Kernel) {
    // An O_PATH descriptor with AT_EMPTY_PATH names the object itself.
    if (fchownat(object, "", owner, sameGroup, AT_EMPTY_PATH) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
  }
  return chown(procFdPath(object).c_str(), owner, sameGroup) == 0 ? 0 : errno;
}

Error setPermissions(int object, const struct stat& status, std::string_view path) {
  mode_t mode;
  if (S_ISDIR(status.st_mode)) {
    mode = folderMode;
  } else if (S_ISREG(status.st_mode)) {
    mode = fileMode;
  } else {
    return {};
  }
  if (int err = changeMode(object, mode)) return Error::system("chmod", path, err);
  return {};
}

Error setOwner(int object, const struct stat& status, uid_t owner, std::string_view path) {
  if (status.st_uid == owner) return {};
  if (int err = changeOwner(object, owner)) return Error::system("chown", path, err);
  return {};
}
