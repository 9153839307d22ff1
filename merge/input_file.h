// The merge's inputs: opened once, re-readable at any offset, of a size fixed at opening.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "failure.h"
#include "unique_fd.h"

class InputFile {
 public:
  // Opens name for reading. An open that fails gives openFailure(what, name, reason).
  static Result<InputFile> open(const std::string& name, std::string_view what);

  // An open regular file taken over as it is (for tests); its size is its length now.
  static Result<InputFile> adopt(UniqueFd fd, const std::string& name);

  // Makes the input readable twice: a pipe or other stream is copied to an anonymous file in
  // $TMPDIR (or /tmp), which is what the merge then reads. Regular files are used as they are.
  Result<> makeSeekable();

  // Reads up to n bytes at pos into buf, stopping early only at size(). Returns the count.
  Result<std::size_t> readAt(off_t pos, char* buf, std::size_t n) const;

  // The failure to report when reading went wrong in a way the system did not name (a short
  // read, a mapping that lost its pages): the input shrank, or else it could not be read.
  Failure readFailure() const;
  // Whether the input is shorter now than when it was opened.
  bool shrank() const;

  const std::string& name() const { return name_; }
  int fd() const { return fd_.get(); }
  // Bytes of the input taken into the merge; what is appended after opening is not read.
  off_t size() const { return size_; }
  // Identity of the file opened (before any copying), to tell whether it is standard output.
  dev_t device() const { return device_; }
  ino_t inode() const { return inode_; }

 private:
  InputFile() = default;
  Result<> describe();

  std::string name_;
  UniqueFd fd_;
  off_t size_ = 0;
  bool regular_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};
