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

// openat2 beneath baseFd, following no link, into fd: 0 or the errno.
int openBeneath(int baseFd, std::string_view rest, uint64_t flags, UniqueFd& fd) {
  if (openat2Unavailable) return ENOSYS;
  size_t start = rest.find_first_not_of('/');
  std::string relative = start == std::string_view::npos ? "." : std::string(rest.substr(start));
  open_how how{};
  how.flags = flags | O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  const long opened = syscall(SYS_openat2, baseFd, relative.c_str(), &how, sizeof how);
  if (opened >= 0) {
    fd.reset(static_cast<int>(opened));
    return 0;
  }
  const int err = errno;
  if (err == ENOSYS) openat2Unavailable = true;
  return err;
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
// program's own is judged as found. 0 or the errno.
int giveCreatedMode(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0) return errno;
  if (!S_ISDIR(status.st_mode) || status.st_uid != geteuid()) return 0;
  if (int err = dropAccessLists(fd)) return err;
  return changeMode(fd, createdFolderMode & ~processUmask());
}

// Opens name in folder as itself, never following a link, into fd: 0 or the errno.
int openElement(int folder, const std::string& name, UniqueFd& fd) {
  fd.reset(openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  return fd.valid() ? 0 : errno;
}

// One element at a time from a descriptor of the base, each opened without following, with a
// stack of the folders passed so that ".." goes back the way it came and never above the base.
class Walker {
 public:
  Walker(const Base& base, bool create) : base_(base), create_(create) {}
  // What resolveBeneath or createBeneath answers for rest; failedEnd as createBeneath tells it.
  int run(std::string_view rest, UniqueFd& fd, size_t& failedEnd);

 private:
  int open(std::string_view element, UniqueFd& fd);

  const Base& base_;
  const bool create_;
  std::vector<UniqueFd> folders_;  // folders_[0] is the base
};

// The element in the last folder passed, made first where it is missing and the walk creates:
// 0 or the errno.
int Walker::open(std::string_view element, UniqueFd& fd) {
  const int folder = folders_.back().get();
  const std::string name(element);
  const int err = openElement(folder, name, fd);
  if (err != ENOENT || !create_) return err;
  // Whatever appears under the new name before it is opened (a link, planted in a race) is
  // opened without following and judged like any other element.
  if (mkdirat(folder, name.c_str(), createdFolderMode) == 0) {
    if (int failed = openElement(folder, name, fd)) return failed;
    if (int failed = giveCreatedMode(fd.get())) {
      fd.reset();
      return failed;
    }
    return 0;
  }
  if (errno != EEXIST) return errno;
  return openElement(folder, name, fd);
}

int Walker::run(std::string_view rest, UniqueFd& fd, size_t& failedEnd) {
  UniqueFd start(fcntl(base_.Fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!start.valid()) return errno;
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
      if (folders_.size() == 1) return leavesBase;
      folders_.pop_back();
      continue;
    }
    failedEnd = end;
    UniqueFd next;
    if (int err = open(element, next)) return err;
    struct stat status;
    if (fstat(next.get(), &status) != 0) return errno;
    if (S_ISLNK(status.st_mode)) return leavesBase;
    if (last && !create_ && !mustBeFolder) {
      fd = std::move(next);
      return 0;
    }
    if (!S_ISDIR(status.st_mode)) return ENOTDIR;
    folders_.push_back(std::move(next));
  }
  fd = std::move(folders_.back());
  return 0;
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

int resolveBeneath(const Base& base, std::string_view rest, UniqueFd& fd, Lookup lookup,
                   struct stat* status) {
  if (!base.Fd.valid()) return base.Errno;
  struct stat own;
  struct stat& found = status ? *status : own;
  if (lookup == Lookup::Kernel) {
    const bool mustBeFolder = !rest.empty() && rest.back() == '/';
    UniqueFd opened;
    const int err = openBeneath(base.Fd.get(), rest, mustBeFolder ? O_DIRECTORY : 0, opened);
    if (err == 0) {
      // A link as the last element is opened as the link itself; it is refused like any other.
      if (!mustBeFolder || status) {
        if (fstat(opened.get(), &found) != 0) return errno;
        if (S_ISLNK(found.st_mode)) return leavesBase;
      }
      fd = std::move(opened);
      return 0;
    }
    if (kernelSaysOutside(err)) return leavesBase;
    if (!walkDecides(err)) return err;
  }
  size_t failedEnd = 0;
  UniqueFd walked;
  if (int err = Walker(base, false).run(rest, walked, failedEnd)) return err;
  if (status && fstat(walked.get(), status) != 0) return errno;
  fd = std::move(walked);
  return 0;
}

int createBeneath(const Base& base, std::string_view rest, UniqueFd& fd, Lookup lookup,
                  size_t* failedEnd) {
  if (!base.Fd.valid()) return base.Errno;
  if (lookup == Lookup::Kernel) {
    // The usual case: the folder is there. Anything else is the walk's to make or explain.
    const int err = openBeneath(base.Fd.get(), rest, O_DIRECTORY, fd);
    if (err == 0) return 0;
    if (kernelSaysOutside(err)) return leavesBase;
  }
  size_t end = 0;
  const int err = Walker(base, true).run(rest, fd, end);
  if (err && failedEnd) *failedEnd = end;
  return err;
}
