#include "target_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "path_text.h"

Error findFolder(const Base& base, std::string_view dir, std::string_view srcPath, UniqueFd& folder,
                 Lookup lookup) {
  std::optional<std::string_view> rest = beneathBase(base, dir);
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
  std::optional<std::string_view> rest = beneathBase(base, dir);
  if (!rest) return Error::outsideBase(base.Text, srcPath);
  Reached reached = createBeneath(base, *rest, lookup);
  if (reached.Outside) return Error::outsideBase(base.Text, srcPath);
  if (!reached.ok()) {
    const size_t restStart = dir.size() - rest->size();
    std::string failed = creationFailurePath(dir, restStart + reached.FailedEnd);
    Error err = Error::system("mkdir", failed, reached.Errno);
    if (reached.Errno != ENOTDIR) return err;
    // Something that is not a folder stands where the target needs one.
    while (failed.size() > 1 && failed.back() == '/') failed.pop_back();
    return std::move(err).as(Error::Kind::Clash, failed);
  }
  folder = std::move(reached.Fd);
  return {};
}
