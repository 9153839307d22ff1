// The new file that replaces the original in append mode. It is created beside the file the
// original names (after following symbolic links), exclusively, so no existing file is ever
// opened for writing; the original changes only by the final rename, and until then stays
// exactly as it was. Where the file system allows, the new file has no name until it is
// complete, so a run that is killed leaves nothing behind.
#pragma once

#include <string>

#include "failure.h"
#include "unique_fd.h"

class ReplacementFile {
 public:
  // Creates the new, empty file for original, with the original's permission bits and, where
  // this process may set them, its owner and group. Fails with status 75 and the messages of a
  // failed open of the original for writing.
  static Result<ReplacementFile> create(const std::string& original);

  ReplacementFile(ReplacementFile&& other) noexcept;
  ReplacementFile& operator=(ReplacementFile&&) = delete;
  // Removes the new file unless commit() succeeded.
  ~ReplacementFile();

  // Flushes the new file to disk, names it, renames it over the original and flushes the
  // folder, so that once this succeeds no crash brings the old original back. On a failure
  // before the rename the new file is removed and the original left as it was.
  Result<> commit();

  int fd() const { return fd_.get(); }
  // The new file's name: a hidden name beside the target, "." + its name + ".merge-" and six
  // letters. An unnamed file gets it (or, when taken meanwhile, another like it) at commit().
  const std::string& path() const { return path_; }

 private:
  ReplacementFile() = default;
  Result<> createFile();
  Result<> giveName();
  void discard();

  std::string original_;
  std::string target_;  // the file the original names, symbolic links followed
  std::string folder_;  // the folder that holds it
  std::string path_;    // the new file
  UniqueFd fd_;
  UniqueFd folderFd_;     // for flushing the folder after the rename; invalid when unreadable
  bool unnamed_ = false;  // open with O_TMPFILE, not yet linked to path_
  bool named_ = false;    // path_ exists and is ours to remove
};
