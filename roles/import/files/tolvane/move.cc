#include "move.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "path_text.h"

MadeFolder makeFolder(const Base& base, std::string_view baseText, std::string_view dir,
                      Lookup lookup) {
  MadeFolder made;
  std::optional<std::string_view> rest;
  if (lexicallyWithin(dir, baseText)) rest = restBeneath(dir, base.Named);
  if (!rest) {
    made.Outside = true;
    return made;
  }
  Reached reached = createBeneath(base, *rest, lookup);
  if (reached.Outside) {
    made.Outside = true;
  } else if (!reached.ok()) {
    const size_t restStart = dir.size() - rest->size();
    made.Err = Error::system("mkdir", creationFailurePath(dir, restStart + reached.FailedEnd),
                             reached.Errno);
  }
  made.Fd = std::move(reached.Fd);
  return made;
}

namespace {

// Whether the source can still be looked at (not following a last link): 0 or the errno.
int lookAtSource(const Source& source) {
  struct stat status;
  int looked = source.Parent.valid()
                   ? fstatat(source.Parent.get(), source.Name.c_str(), &status, AT_SYMLINK_NOFOLLOW)
                   : fstat(source.modeFolder(), &status);
  return looked == 0 ? 0 : errno;
}

}  // namespace

Error moveInto(const Source& source, std::string_view srcPath, int dstDir, std::string_view dstName,
               std::string_view dstPath) {
  const std::string name(dstName);
  // Only a folder can be renamed onto a folder (an empty one it would replace); for anything
  // else the kernel refuses a folder target itself (EISDIR), so the rename need not wait for a
  // look. "." and ".." name folders the kernel refuses differently.
  const bool lookFirst = !source.Parent.valid() || S_ISDIR(source.Status.st_mode) || name.empty() ||
                         name == "." || name == "..";
  if (!lookFirst) {
    if (renameat(source.Parent.get(), source.Name.c_str(), dstDir, name.c_str()) == 0) return {};
    const int err = errno;
    if (err != EISDIR) return Error::system("rename", srcPath, dstPath, err);
  }
  struct stat target;
  int looked = name.empty() ? fstat(dstDir, &target)
                            : fstatat(dstDir, name.c_str(), &target, AT_SYMLINK_NOFOLLOW);
  if (looked == 0 && S_ISDIR(target.st_mode)) {
    int err = lookAtSource(source);
    return Error::system("rename", srcPath, dstPath, err ? err : EEXIST);
  }
  if (!source.Parent.valid()) {
    // A folder named with a trailing "/" goes to the folder it names, which the look above
    // found; no rename can take a path without its last element.
    return Error::system("rename", srcPath, dstPath, EEXIST);
  }
  if (renameat(source.Parent.get(), source.Name.c_str(), dstDir, name.c_str()) != 0) {
    return Error::system("rename", srcPath, dstPath, errno);
  }
  return {};
}
