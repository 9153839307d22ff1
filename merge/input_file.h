// The merge's inputs: opened once, re-readable at any offset, of a size fixed at opening.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include "failure.h"

class InputFile {
 public:
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Opens name for reading. Returns 0, or the errno of the failed open or status.
  int open(const std::string& name);

  // Makes the input readable twice: a pipe or other stream is copied to an anonymous file in
  // $TMPDIR (or /tmp), which is what the merge then reads. Regular files are used as they are.
  std::optional<Failure> makeSeekable();

  // Adopts an open regular file (for tests); size is its length now.
  std::optional<Failure> adopt(int fd, const std::string& name);

  // Reads up to n bytes at pos, stopping early only at Size. got receives the count.
  std::optional<Failure> readAt(off_t pos, char* buf, std::size_t n, std::size_t& got) const;

  // The 1-based number of the line holding byte pos. Only for messages: it reads [0, pos).
  long long lineNumberAt(off_t pos) const;

  const std::string& name() const { return name_; }
  int fd() const { return fd_; }
  // Bytes of the input taken into the merge; what is appended after opening is not read.
  off_t size() const { return size_; }
  // Identity of the file opened (before any copying), to tell whether it is standard output.
  dev_t device() const { return device_; }
  ino_t inode() const { return inode_; }

 private:
  std::optional<Failure> spool();

  std::string name_;
  int fd_ = -1;
  off_t size_ = 0;
  bool regular_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};
