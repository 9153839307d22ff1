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
  UniqueFd found;
  const int err = resolveBeneath(base, *rest, found, lookup);
  if (err == leavesBase) return Error::outsideBase(base.Text, srcPath);
  // Anything else that stops the look (a missing folder, a file in the way) is makeFolder's to
  // make or to report.
  if (err) return {};
  // With a trailing "/" only a folder is found; without one, it is asked what was (a status
  // that cannot be read, too, is left to makeFolder).
  struct stat status;
  if ((!rest->empty() && rest->back() == '/') ||
      (fstat(found.get(), &status) == 0 && S_ISDIR(status.st_mode))) {
    folder = std::move(found);
  }
  return {};
}

Error makeFolder(const Base& base, std::string_view dir, std::string_view srcPath, UniqueFd& folder,
                 Lookup lookup) {
  std::optional<std::string_view> rest = beneathBase(base, dir);
  if (!rest) return Error::outsideBase(base.Text, srcPath);
  size_t failedEnd = 0;
  const int made = createBeneath(base, *rest, folder, lookup, &failedEnd);
  if (made == leavesBase) return Error::outsideBase(base.Text, srcPath);
  if (made == 0) return {};
  const size_t restStart = dir.size() - rest->size();
  std::string failed = creationFailurePath(dir, restStart + failedEnd);
  Error err = Error::system("mkdir", failed, made);
  if (made != ENOTDIR) return err;
  // Something that is not a folder stands where the target needs one.
  while (failed.size() > 1 && failed.back() == '/') failed.pop_back();
  return std::move(err).as(Error::Kind::Clash, failed);
}
