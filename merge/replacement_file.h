// The new file that replaces the original in append mode. It is created beside the file the
// original names (after following symbolic links), exclusively and under a fresh name, so no
// existing file is ever opened for writing; the original changes only by the final rename, and
// until then stays exactly as it was.
#pragma once

#include <optional>
#include <string>

#include "failure.h"

class ReplacementFile {
 public:
  ReplacementFile() = default;
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  // Removes the new file unless commit() succeeded.
  ~ReplacementFile();

  // Creates the new, empty file for original, with the original's permission bits and, where
  // this process may set them, its owner and group. Fails with status 75 and the messages of a
  // failed open of the original for writing.
  std::optional<Failure> create(const std::string& original);

  // Flushes the new file to disk, closes it and renames it over the original. On failure the new
  // file is removed and the original left as it was.
  std::optional<Failure> commit();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  void discard();

  std::string original_;
  std::string target_;  // the file the original names, symbolic links followed
  std::string path_;    // the new file
  int fd_ = -1;
  bool created_ = false;
};
