#include "containment.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "path_text.h"

namespace {

constexpr int maxLinkHops = 40;  // the kernel's own limit
constexpr mode_t createdFolderMode = 0775;

// Set once openat2 turned out to be missing (or filtered out), so it is not asked again.
std::atomic<bool> openat2Unavailable{false};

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

// openat2 beneath baseFd: a descriptor, or minus the errno.
int openBeneath(int baseFd, std::string_view rest, uint64_t flags) {
  if (openat2Unavailable.load(std::memory_order_relaxed)) return -ENOSYS;
  size_t start = rest.find_first_not_of('/');
  std::string relative = start == std::string_view::npos ? "." : std::string(rest.substr(start));
  open_how how{};
  how.flags = flags | O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = syscall(SYS_openat2, baseFd, relative.c_str(), &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  int err = errno;
  if (err == ENOSYS) openat2Unavailable.store(true, std::memory_order_relaxed);
  return -err;
}

// Failures of openat2 that are no verdict on the path: the walk decides instead. EXDEV comes of
// an absolute link (which may lead into the base) as well as of an escape; EAGAIN of a rename
// racing a ".."; EPERM of a seccomp filter that blocks the call.
bool walkDecides(int err) {
  return err == EXDEV || err == ELOOP || err == EAGAIN || err == ENOSYS || err == EPERM;
}

// The target of the link open as fd, or the errno.
int readLinkTarget(int fd, std::string& target) {
  char buffer[PATH_MAX];
  ssize_t length = readlinkat(fd, "", buffer, sizeof buffer);
  if (length < 0) return errno;
  if (static_cast<size_t>(length) >= sizeof buffer) return ENAMETOOLONG;
  target.assign(buffer, static_cast<size_t>(length));
  return 0;
}

// One element at a time from a descriptor of the base: each element opened without following,
// each link read and its target walked in its place, a stack of the folders passed so that ".."
// goes back the way it came and never above the base.
class Walker {
 public:
  Walker(const Base& base, bool create) : base_(base), create_(create) {}
  Reached run(std::string_view rest, bool followLast);

 private:
  struct Step {
    std::string Name;
    size_t Origin;  // offset in rest just past the element of rest this step comes from
    bool FromLink;  // an element of a link's target, not of rest itself
  };

  void push(std::string_view text, std::optional<size_t> origin);
  std::optional<Reached> followLink(int linkFd, const Step& step);
  UniqueFd open(const Step& step);
  Reached failAt(int errnum, const Step& step) const;
  bool linkGoesOn(const Step& step) const;

  const Base& base_;
  const bool create_;
  std::vector<UniqueFd> folders_;  // folders_[0] is the base
  std::vector<Step> pending_;      // the next step at the back
  int hops_ = 0;
};

// Puts the elements of text before the pending ones; a trailing "/" adds a "." so that the
// element before it must be a folder and is followed. origin is that of the link whose target
// text is, or nothing for rest itself.
void Walker::push(std::string_view text, std::optional<size_t> origin) {
  std::vector<Step> steps;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    if (end > pos) {
      steps.push_back(
          {std::string(text.substr(pos, end - pos)), origin.value_or(end), origin.has_value()});
    }
    pos = end + 1;
  }
  if (!steps.empty() && text.back() == '/') {
    steps.push_back({".", steps.back().Origin, origin.has_value()});
  }
  pending_.insert(pending_.end(), std::make_move_iterator(steps.rbegin()),
                  std::make_move_iterator(steps.rend()));
}

// Replaces the link by its target; a result only when the walk must end.
std::optional<Reached> Walker::followLink(int linkFd, const Step& step) {
  if (++hops_ > maxLinkHops) return failAt(ELOOP, step);
  std::string target;
  if (int err = readLinkTarget(linkFd, target)) return failAt(err, step);
  if (target.empty()) return failAt(ENOENT, step);
  if (target.front() != '/') {
    push(target, step.Origin);
    return std::nullopt;
  }
  std::optional<std::string_view> inside = restBeneath(target, base_.Real);
  if (!inside) inside = restBeneath(target, base_.Named);
  if (!inside) return escape();
  folders_.resize(1);
  push(*inside, step.Origin);
  return std::nullopt;
}

UniqueFd Walker::open(const Step& step) {
  const int folder = folders_.back().get();
  UniqueFd fd(openat(folder, step.Name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (fd.valid() || errno != ENOENT || !create_ || step.FromLink) return fd;
  // Whatever appears under the new name before it is opened (a link, planted in a race) is
  // opened without following and judged like any other element.
  if (mkdirat(folder, step.Name.c_str(), createdFolderMode) != 0 && errno != EEXIST) return fd;
  fd.reset(openat(folder, step.Name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  return fd;
}

// A folder is never made through a link, so any failure inside a link's target reads as the
// kernel's mkdir reports the link itself: EEXIST.
Reached Walker::failAt(int errnum, const Step& step) const {
  return failure(create_ && step.FromLink ? EEXIST : errnum, step.Origin);
}

// True while more elements of the same link's target follow step.
bool Walker::linkGoesOn(const Step& step) const {
  return step.FromLink && !pending_.empty() && pending_.back().FromLink &&
         pending_.back().Origin == step.Origin;
}

Reached Walker::run(std::string_view rest, bool followLast) {
  UniqueFd start(fcntl(base_.Fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!start.valid()) return failure(errno);
  folders_.push_back(std::move(start));
  push(rest, std::nullopt);
  while (!pending_.empty()) {
    Step step = std::move(pending_.back());
    pending_.pop_back();
    const bool last = pending_.empty();
    if (step.Name == ".") continue;
    if (step.Name == "..") {
      if (folders_.size() == 1) return escape();
      folders_.pop_back();
      continue;
    }
    UniqueFd fd = open(step);
    if (!fd.valid()) return failAt(errno, step);
    struct stat status;
    if (fstat(fd.get(), &status) != 0) return failAt(errno, step);
    if (S_ISLNK(status.st_mode) && (create_ || !last || followLast)) {
      if (std::optional<Reached> end = followLink(fd.get(), step)) return std::move(*end);
      continue;
    }
    if (last && !create_) return success(std::move(fd));
    if (!S_ISDIR(status.st_mode)) {
      if (create_ && step.FromLink && !linkGoesOn(step)) return failure(ENOTDIR, step.Origin);
      return failAt(ENOTDIR, step);
    }
    folders_.push_back(std::move(fd));
  }
  return success(std::move(folders_.back()));
}

}  // namespace

Base openBase(std::string_view path) {
  Base base;
  base.Named = namingElements(path);
  std::unique_ptr<char, decltype(&std::free)> real(realpath(std::string(path).c_str(), nullptr),
                                                   &std::free);
  if (!real) {
    base.Errno = errno;
    return base;
  }
  base.Real = namingElements(real.get());
  base.Fd.reset(open(real.get(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!base.Fd.valid()) base.Errno = errno;
  return base;
}

Reached resolveBeneath(const Base& base, std::string_view rest, bool followLast, Lookup lookup) {
  if (!base.Fd.valid()) return failure(base.Errno);
  if (lookup == Lookup::Kernel) {
    int fd = openBeneath(base.Fd.get(), rest, followLast ? 0 : O_NOFOLLOW);
    if (fd >= 0) return success(UniqueFd(fd));
    if (!walkDecides(-fd)) return failure(-fd);
  }
  return Walker(base, false).run(rest, followLast);
}

Reached createBeneath(const Base& base, std::string_view rest, Lookup lookup) {
  if (!base.Fd.valid()) return failure(base.Errno);
  if (lookup == Lookup::Kernel) {
    // The usual case: the folder is there. Anything else is the walk's to make or explain.
    int fd = openBeneath(base.Fd.get(), rest, O_DIRECTORY);
    if (fd >= 0) return success(UniqueFd(fd));
  }
  return Walker(base, true).run(rest, true);
}

namespace {

Source sourceFailure(const Reached& reached) {
  Source source;
  source.Errno = reached.Errno;
  source.Outside = reached.Outside;
  return source;
}

}  // namespace

Source locateSource(const Base& base, std::string_view rest, Lookup lookup) {
  Source source;
  source.IsBase = rest.empty();
  const size_t slash = rest.rfind('/');
  const std::string_view name = source.IsBase ? rest : rest.substr(slash + 1);
  source.Name = std::string(name);
  if (!name.empty()) {
    Reached parent = resolveBeneath(base, rest.substr(0, slash + 1), true, lookup);
    if (!parent.ok()) return sourceFailure(parent);
    source.Parent = std::move(parent.Fd);
  }
  if (!name.empty() && name != "." && name != "..") {
    if (fstatat(source.Parent.get(), source.Name.c_str(), &source.Status, AT_SYMLINK_NOFOLLOW) !=
        0) {
      return sourceFailure(failure(errno));
    }
    if (!S_ISLNK(source.Status.st_mode)) {
      source.Found = true;
      return source;
    }
  }
  // The base itself, a link, "." or ".." as the last element, or a trailing "/": the object is
  // looked up again from the base, so a link's target is held to the base as well.
  Reached object = resolveBeneath(base, rest, true, lookup);
  if (!object.ok()) return sourceFailure(object);
  if (fstat(object.Fd.get(), &source.Status) != 0) return sourceFailure(failure(errno));
  source.Object = std::move(object.Fd);
  source.Found = true;
  return source;
}
