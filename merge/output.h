// Where the merged data goes: a file descriptor written in order, in large pieces. Unchanged
// spans of an input are moved by the kernel (splice through a pipe of this Output's, or
// sendfile), so they never pass through this process; where neither applies (an output opened
// with O_APPEND, some devices) they are written from a mapping of the input.
//
// Into an ext4 file, a large write first reserves the blocks it will fill (fallocate, keeping
// the size); gain: the reserve line of speed_switches.h.
//
// An Output either writes at the descriptor's offset, or, positioned, at explicit offsets of a
// regular file from a given one on, leaving the descriptor's offset alone: then two of them can
// fill distinct parts of one file at the same time.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "failure.h"
#include "input_file.h"
#include "unique_fd.h"

class Output {
 public:
  // name is how messages call the destination ("standard output", a path). fd stays the
  // caller's; writing starts at its offset.
  Output(int fd, std::string name);
  // Positioned at at; fd must be a regular file opened without O_APPEND. Like the other, it
  // takes what the file holds past at as someone else's (allowsPositioned()).
  Output(int fd, std::string name, off_t at);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Appends bytes; small pieces are gathered, large ones written at once (after what was
  // gathered).
  Result<> write(std::string_view bytes);

  // Appends the pieces in order, in as few system calls as the system allows; the pieces
  // themselves may be changed meanwhile. Their last byte decides atLineStart().
  Result<> writeSpans(struct iovec* spans, int count);

  // Appends len bytes of in from pos.
  Result<> copyFrom(const InputFile& in, off_t pos, off_t len);

  // Writes out what is gathered.
  Result<> flush();

  // For a caller about to write about bytes more in pieces too small to reserve their blocks
  // themselves (see reserve in output.cc): reserves them at once from position(). bytes is an
  // estimate, so this is done only where allowsPositioned() (nothing but the result lies past
  // here); releaseReserved() gives back what was reserved past the file's end.
  void reserveAhead(off_t bytes);
  // After the last write: frees the blocks reserveAhead() reserved past the file's end, changing
  // none of its bytes nor its size. Best effort.
  void releaseReserved();

  // Whether the last byte appended was a newline; true before anything is appended.
  bool atLineStart() const { return atLineStart_; }

  // Whether positioned Outputs may write on into fd's file past this one: a regular file
  // without O_APPEND that held nothing past fd's offset (a positioned Output's at) when this
  // Output took it, so that whatever they write ahead is the result's and nothing else is
  // overwritten, and cutAfterFailure() cuts off nothing but the result.
  bool allowsPositioned() const { return regular_ && sizeAtStart_ <= startedAt_; }
  bool isRegularFile() const { return regular_; }
  // Whether fd is a regular file on tmpfs, whose writes cost only the copy.
  bool isMemoryFile() const { return memoryFile_; }
  // Where the next byte appended lands in the file, when it is a regular file.
  off_t position() const { return pos_ + static_cast<off_t>(gathered_); }

  // For an Output at fd's offset whose file another, positioned, Output has written on to end:
  // moves fd's offset there, for whoever writes to fd next.
  Result<> skipTo(off_t end);
  // After a failure, with what is gathered given up: when allowsPositioned(), cuts off what
  // others wrote past position(), so the file holds a prefix of the result, as writing in order
  // would have left it.
  void cutAfterFailure();

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

 private:
  enum class CopyWay { Splice, Sendfile, Mapped };

  Result<> writeDirect(const char* p, std::size_t n);
  Result<> waitWritable();
  void reserve(std::size_t n);
  Result<> spliceFrom(const InputFile& in, off_t& pos, off_t end);
  Result<> sendFrom(const InputFile& in, off_t& pos, off_t end);
  Result<> writeFrom(const InputFile& in, off_t pos, off_t end);

  int fd_;
  std::string name_;
  std::unique_ptr<char[]> gather_;
  std::size_t gathered_ = 0;
  bool regular_ = false;     // a regular file without O_APPEND
  bool positioned_ = false;  // writes at pos_, not at fd's offset
  off_t pos_ = 0;            // for a regular file: where the next byte written lands
  off_t startedAt_ = 0;
  off_t sizeAtStart_ = 0;
  bool reserving_ = false;  // large writes allocate their blocks first (see reserve)
  off_t reservedEnd_ = 0;   // reserveAhead reserved up to here
  bool memoryFile_ = false;
  CopyWay copyWay_ = CopyWay::Sendfile;
  UniqueFd pipeIn_, pipeOut_;  // for splicing; made on first use
  std::size_t pipeBytes_ = 0;
  bool atLineStart_ = true;
};
