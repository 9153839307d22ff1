#include "containment.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "path_text.h"
#include "permissions.h"

namespace {

constexpr mode_t createdFolderMode = 0775;

// Set once openat2 turned out to be missing (or filtered out), so it is not asked again.
bool openat2Unavailable = false;

Reached failure(int errnum, size_t failedEnd = 0) {
  Reached reached;
  reached.Errno = errnum;
  reached.FailedEnd = failedEnd;
  return reached;
}

Reached escape() {
  Reached reached;
  reached.Outside = true;
  return reached;
}

Reached success(UniqueFd fd) {
  Reached reached;
  reached.Fd = std::move(fd);
  return reached;
}

// openat2 beneath baseFd, following no link: a descriptor, or minus the errno.
int openBeneath(int baseFd, std::string_view rest, uint64_t flags) {
  if (openat2Unavailable) return -ENOSYS;
  size_t start = rest.find_first_not_of('/');
  std::string relative = start == std::string_view::npos ? "." : std::string(rest.substr(start));
  open_how how{};
  how.flags = flags | O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd = syscall(SYS_openat2, baseFd, relative.c_str(), &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  int err = errno;
  if (err == ENOSYS) openat2Unavailable = true;
  return -err;
}

// openat2's answers that are a verdict of their own: a link met on the way (ELOOP, as
// RESOLVE_NO_SYMLINKS reports it) or a ".." above the base (EXDEV). EAGAIN (a rename racing a
// ".."), ENOSYS, EPERM (a seccomp filter) and EINVAL (flags an older kernel does not know) are
// none; the walk decides then.
bool kernelSaysOutside(int err) {
  return err == ELOOP || err == EXDEV;
}
bool walkDecides(int err) {
  return err == EAGAIN || err == ENOSYS || err == EPERM || err == EINVAL;
}

// The process umask, which can only be read by setting it: set back at once (the program makes
// no files in other threads).
mode_t processUmask() {
  const mode_t found = umask(0);
  umask(found);
  return found;
}

// A folder the program just made gets exactly the mode it makes folders with: a default ACL on
// its parent (an uploader's, on a folder filed before) would otherwise hand it on, with its own
// entries and past the umask. Whatever bears the new name by now and is not a folder of the
// program's own is judged as found. False (with errno) when that fails.
bool giveCreatedMode(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0) return false;
  if (!S_ISDIR(status.st_mode) || status.st_uid != geteuid()) return true;
  if (int err = dropAccessLists(fd)) {
    errno = err;
    return false;
  }
  if (int err = changeMode(fd, createdFolderMode & ~processUmask())) {
    errno = err;
    return false;
  }
  return true;
}

// One element at a time from a descriptor of the base, each opened without following, with a
// stack of the folders passed so that ".." goes back the way it came and never above the base.
class Walker {
 public:
  Walker(const Base& base, bool create) : base_(base), create_(create) {}
  Reached run(std::string_view rest);

 private:
  UniqueFd open(std::string_view name);

  const Base& base_;
  const bool create_;
  std::vector<UniqueFd> folders_;  // folders_[0] is the base
};

UniqueFd Walker::open(std::string_view element) {
  const int folder = folders_.back().get();
  const std::string name(element);
  UniqueFd fd(openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (fd.valid() || errno != ENOENT || !create_) return fd;
  // Whatever appears under the new name before it is opened (a link, planted in a race) is
  // opened without following and judged like any other element.
  if (mkdirat(folder, name.c_str(), createdFolderMode) == 0) {
    fd.reset(openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid() && !giveCreatedMode(fd.get())) {
      const int err = errno;
      fd.reset();
      errno = err;
    }
    return fd;
  }
  if (errno != EEXIST) return fd;
  fd.reset(openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  return fd;
}

Reached Walker::run(std::string_view rest) {
  UniqueFd start(fcntl(base_.Fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!start.valid()) return failure(errno);
  folders_.push_back(std::move(start));
  const bool mustBeFolder = !rest.empty() && rest.back() == '/';
  size_t pos = 0;
  while (pos < rest.size()) {
    size_t end = rest.find('/', pos);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view element = rest.substr(pos, end - pos);
    pos = end + 1;
    const bool last = rest.find_first_not_of('/', end) == std::string_view::npos;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (folders_.size() == 1) return escape();
      folders_.pop_back();
      continue;
    }
    UniqueFd fd = open(element);
    if (!fd.valid()) return failure(errno, end);
    struct stat status;
    if (fstat(fd.get(), &status) != 0) return failure(errno, end);
    if (S_ISLNK(status.st_mode)) return escape();
    if (last && !create_ && !mustBeFolder) return success(std::move(fd));
    if (!S_ISDIR(status.st_mode)) return failure(ENOTDIR, end);
    folders_.push_back(std::move(fd));
  }
  return success(std::move(folders_.back()));
}

}  // namespace

Base openBase(std::string_view path) {
  Base base;
  base.Text = std::string(path);
  base.Named = namingElements(path);
  base.Fd.reset(open(std::string(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!base.Fd.valid()) base.Errno = errno;
  return base;
}

std::optional<std::string_view> beneathBase(const Base& base, std::string_view path) {
  if (!lexicallyWithin(path, base.Text)) return std::nullopt;
  return restBeneath(path, base.Named);
}

Reached resolveBeneath(const Base& base, std::string_view rest, Lookup lookup,
                       struct stat* status) {
  if (!base.Fd.valid()) return failure(base.Errno);
  struct stat own;
  struct stat& found = status ? *status : own;
  if (lookup == Lookup::Kernel) {
    const bool mustBeFolder = !rest.empty() && rest.back() == '/';
    int fd = openBeneath(base.Fd.get(), rest, mustBeFolder ? O_DIRECTORY : 0);
    if (fd >= 0) {
      UniqueFd opened(fd);
      if (mustBeFolder && !status) return success(std::move(opened));
      // A link as the last element is opened as the link itself; it is refused like any other.
      if (fstat(opened.get(), &found) != 0) return failure(errno);
      if (S_ISLNK(found.st_mode)) return escape();
      return success(std::move(opened));
    }
    if (kernelSaysOutside(-fd)) return escape();
    if (!walkDecides(-fd)) return failure(-fd);
  }
  Reached reached = Walker(base, false).run(rest);
  if (status && reached.ok() && fstat(reached.Fd.get(), status) != 0) return failure(errno);
  return reached;
}

Reached createBeneath(const Base& base, std::string_view rest, Lookup lookup) {
  if (!base.Fd.valid()) return failure(base.Errno);
  if (lookup == Lookup::Kernel) {
    // The usual case: the folder is there. Anything else is the walk's to make or explain.
    int fd = openBeneath(base.Fd.get(), rest, O_DIRECTORY);
    if (fd >= 0) return success(UniqueFd(fd));
    if (kernelSaysOutside(-fd)) return escape();
  }
  return Walker(base, true).run(rest);
}
