#include "permissions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "proc_fd.h"

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452  // the same number on every architecture; older headers lack it
#endif

namespace {

// Set once fchmodat2 turned out to be missing, so it is not asked again.
bool fchmodat2Unavailable = false;

}  // namespace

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
