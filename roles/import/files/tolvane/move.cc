#include "move.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "path_text.h"

// How a file moves. A rename moves whatever bears the source's name at that instant, which an
// uploader can swap; so the held object itself is given the target's name instead:
//   1. the source's name must still name the held object, unchanged since it was checked;
//   2. the held object (its descriptor, not a name) is linked into the target folder: under the
//      target's name when that is free, else under a new name beside it, renamed over the
//      target last, so that what the target shows is never anything but the held object;
//   3. the source's name is removed; then the object must have no name but the new one (else
//      the name removed was not the upload's, or the uploader made another), or the new name
//      goes again and nothing has moved.
// The look in 1 and the removal in 3 are two system calls, and no call removes a name only if it
// names a given object: a name the uploader swaps in between them is removed in its place. That
// can only be a name in the uploader's own folder, put there by the uploader; the link count in
// 3 then shows whether the upload kept a name of its own, and if it did, nothing is filed.
// After a scan the target is only ever taken by that last rename, once the source's name is gone
// and the read lease shows that nobody opened the file for writing meanwhile (an opener would
// reach the filed object): the lease is checked after the name is gone, the link count shows no
// other name was made, and any doubt puts the name back and files nothing.
// A folder cannot be linked. It is renamed first to a name of its own in the base (no uploader's
// folder, and not the watch folder), is checked there to be the held folder with its contents
// as checked, and only then renamed to its target; otherwise it is put back.

namespace {

// Set once linking by descriptor turned out to need a privilege the program lacks.
std::atomic<bool> linkByProc{false};

std::string procPath(int fd) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return path;
}

// Links the object held as object under name in folder: 0 or the errno.
int linkHeld(int object, int folder, const std::string& name) {
  if (!linkByProc.load(std::memory_order_relaxed)) {
    if (linkat(object, "", folder, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    // Without CAP_DAC_READ_SEARCH the kernel answers ENOENT; through /proc it needs none.
    if (errno != ENOENT) return errno;
  }
  if (linkat(AT_FDCWD, procPath(object).c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    linkByProc.store(true, std::memory_order_relaxed);
    return 0;
  }
  return errno;
}

// Links object under a hidden name of this process's own in folder, which name receives: 0 or
// the errno.
int takeTemporaryName(int folder, std::string& name, int object) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = ".tolvane-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
    int err = linkHeld(object, folder, name);
    if (err != EEXIST) return err;
  }
  return EEXIST;
}

bool sameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether name in folder is still the held object (its status may have changed by our links).
bool namesHeld(int folder, const std::string& name, const Source& source) {
  struct stat now;
  return fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         sameInode(now, source.Reference);
}

class Mover {
 public:
  Mover(const Base& base, Source& source, int dstDir, std::string_view dstName,
        std::string_view srcPath, std::string_view dstPath)
      : base_(base),
        source_(source),
        dstDir_(dstDir),
        dstName_(dstName),
        srcPath_(srcPath),
        dstPath_(dstPath) {}

  Error file();
  Error folder();

 private:
  Error renameError(int err) const { return Error::system("rename", srcPath_, dstPath_, err); }
  Error linkError(int err) const;
  bool onlyFiled() const;
  Error replace();
  // Gives the source its name back after a failed move; what took the name meanwhile stays.
  void putBack() { linkHeld(source_.Object.get(), source_.Parent.get(), source_.Name); }

  const Base& base_;
  Source& source_;
  const int dstDir_;
  const std::string dstName_;
  std::string_view srcPath_;
  std::string_view dstPath_;
};

Error Mover::file() {
  const int parent = source_.Parent.get();
  // The name must still name the held object, unchanged: a look at the name tells both.
  struct stat now;
  if (fstatat(parent, source_.Name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      !isUnchangedObject(source_, now)) {
    return Error::changed(srcPath_);
  }
  if (Error err = checkHeld(base_, srcPath_, source_)) return err;
  if (!source_.Scanned) {
    // Filed at once under the target's name; should the name removed next turn out not to
    // have been the upload's (swapped in since the look above), the link count tells, and the
    // new name goes again.
    int err = linkHeld(source_.Object.get(), dstDir_, dstName_);
    if (err == 0) {
      if (unlinkat(parent, source_.Name.c_str(), 0) != 0) {
        err = errno;
        unlinkat(dstDir_, dstName_.c_str(), 0);
        return renameError(err);
      }
      if (!onlyFiled()) {
        unlinkat(dstDir_, dstName_.c_str(), 0);
        return Error::changed(srcPath_);
      }
      return {};
    }
    if (err != EEXIST) return linkError(err);
  }
  return replace();
}

// After the source's name went: a regular file must have no name but the one just given to it.
// Another means the name removed was not the upload's (swapped in since the look just before)
// or the uploader made one meanwhile, through which the filed file could be rewritten.
bool Mover::onlyFiled() const {
  struct stat held;
  if (fstat(source_.Object.get(), &held) != 0) return false;
  return !S_ISREG(held.st_mode) || held.st_nlink == 1;
}

// A held object that lost its last name cannot be linked anywhere: it changed.
Error Mover::linkError(int err) const {
  struct stat held;
  if (err == ENOENT && fstat(source_.Object.get(), &held) == 0 && held.st_nlink == 0) {
    return Error::changed(srcPath_);
  }
  return renameError(err);
}

// The target's name is taken (or the upload was scanned): the held object goes in beside it and
// is renamed over it last.
Error Mover::replace() {
  struct stat target;
  if (fstatat(dstDir_, dstName_.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(target.st_mode)) return renameError(EEXIST);
    // Already its own target (a clean name outside the incoming tree): nothing to do.
    if (sameInode(target, source_.Reference)) return {};
  }
  std::string temporary;
  if (int err = takeTemporaryName(dstDir_, temporary, source_.Object.get())) {
    return linkError(err);
  }
  const int parent = source_.Parent.get();
  if (!namesHeld(parent, source_.Name, source_)) {
    unlinkat(dstDir_, temporary.c_str(), 0);
    return Error::changed(srcPath_);
  }
  if (unlinkat(parent, source_.Name.c_str(), 0) != 0) {
    int err = errno;
    unlinkat(dstDir_, temporary.c_str(), 0);
    return renameError(err);
  }
  // Nothing is visible at the target yet: any doubt gives the source its name back.
  Error changed = onlyFiled() ? Error() : Error::changed(srcPath_);
  if (!changed && source_.Scanned) changed = checkHeld(base_, srcPath_, source_);
  if (changed) {
    putBack();
    unlinkat(dstDir_, temporary.c_str(), 0);
    return changed;
  }
  if (renameat(dstDir_, temporary.c_str(), dstDir_, dstName_.c_str()) != 0) {
    int err = errno;
    putBack();
    unlinkat(dstDir_, temporary.c_str(), 0);
    return renameError(err);
  }
  return {};
}

Error Mover::folder() {
  const int parent = source_.Parent.get();
  struct stat now;
  if (fstatat(parent, source_.Name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      !isUnchangedObject(source_, now)) {
    return Error::changed(srcPath_);
  }
  struct stat target;
  if (fstatat(dstDir_, dstName_.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(target.st_mode)) {
    return renameError(EEXIST);
  }
  const int baseFd = base_.Fd.get();
  std::string staged;
  int err = EEXIST;
  for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
    staged = ".tolvane-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
    err = renameat2(parent, source_.Name.c_str(), baseFd, staged.c_str(), RENAME_NOREPLACE) == 0
              ? 0
              : errno;
  }
  if (err) return renameError(err);
  Error verdict;
  if (!namesHeld(baseFd, staged, source_)) {
    verdict = Error::changed(srcPath_);
  } else {
    verdict = checkHeld(base_, srcPath_, source_);
  }
  if (!verdict && renameat(baseFd, staged.c_str(), dstDir_, dstName_.c_str()) != 0) {
    verdict = renameError(errno);
  }
  if (verdict) {
    renameat2(baseFd, staged.c_str(), parent, source_.Name.c_str(), RENAME_NOREPLACE);
  }
  return verdict;
}

}  // namespace

Error findFolder(const Base& base, std::string_view dir, std::string_view srcPath, UniqueFd& folder,
                 Lookup lookup) {
  std::optional<std::string_view> rest;
  if (lexicallyWithin(dir, base.Text)) rest = restBeneath(dir, base.Named);
  if (!rest) return Error::outsideBase(base.Text, srcPath);
  Reached reached = resolveBeneath(base, *rest, lookup);
  if (reached.Outside) return Error::outsideBase(base.Text, srcPath);
  if (!reached.ok()) return {};
  // With a trailing "/" only a folder is found; without one, it is asked what was.
  struct stat status;
  if ((!rest->empty() && rest->back() == '/') ||
      (fstat(reached.Fd.get(), &status) == 0 && S_ISDIR(status.st_mode))) {
    folder = std::move(reached.Fd);
  }
  return {};
}

Error makeFolder(const Base& base, std::string_view dir, std::string_view srcPath, UniqueFd& folder,
                 Lookup lookup) {
  std::optional<std::string_view> rest;
  if (lexicallyWithin(dir, base.Text)) rest = restBeneath(dir, base.Named);
  if (!rest) return Error::outsideBase(base.Text, srcPath);
  Reached reached = createBeneath(base, *rest, lookup);
  if (reached.Outside) return Error::outsideBase(base.Text, srcPath);
  if (!reached.ok()) {
    const size_t restStart = dir.size() - rest->size();
    return Error::system("mkdir", creationFailurePath(dir, restStart + reached.FailedEnd),
                         reached.Errno);
  }
  folder = std::move(reached.Fd);
  return {};
}

Error moveInto(const Base& base, Source& source, int dstDir, std::string_view dstName,
               std::string_view srcPath, std::string_view dstPath) {
  // "", "." and ".." name folders, and a source without a name to move can only go onto the
  // folder it names: the target is a folder, which is never replaced.
  if (!source.movable() || dstName.empty() || dstName == "." || dstName == "..") {
    return Error::system("rename", srcPath, dstPath, EEXIST);
  }
  Mover mover(base, source, dstDir, dstName, srcPath, dstPath);
  return source.isFolder() ? mover.folder() : mover.file();
}
