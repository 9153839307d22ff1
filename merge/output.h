// Where the merged data goes: a file descriptor written in large pieces. Unchanged spans of an
// input are moved by the kernel (splice through a pipe, copy_file_range or sendfile), so they
// never pass through this process.
//
// A regular file that allows writes at explicit offsets (opened without O_APPEND) is written
// positioned: each Output keeps its own offset, so several can fill distinct parts of one file at
// the same time. Anything else (a pipe, a terminal, an appending file) is written in order.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "failure.h"
#include "input_file.h"

// A positioned output is best written in pieces that end on multiples of this many bytes of the
// file: the page cache then takes them in large pages, at markedly less cost per byte.
inline constexpr off_t kAlignedWriteBytes = off_t{1} << 20;

// Allocates the blocks for len bytes of fd from at (beyond its end without changing its size)
// where the file system can. Writing into allocated blocks costs the page cache markedly less
// than reserving them page by page (a quarter or so of a large write on ext4). Only bytes that
// will be written are to be reserved; a failure is left for the writes to report. Returns
// whether reserving is worth trying again on fd.
bool reserveSpace(int fd, off_t at, off_t len);

// Takes pieces of the merged data in order.
class SpanSink {
 public:
  virtual ~SpanSink() = default;
  // Appends the pieces in order. A piece's memory may be reused once this returns.
  virtual std::optional<Failure> writeSpans(struct iovec* spans, int count) = 0;
};

class Output final : public SpanSink {
 public:
  // name is how messages call the destination ("standard output", a path). Positioned when fd
  // is a regular file without O_APPEND, from its current offset.
  Output(int fd, std::string name);
  // Positioned at at, whatever fd's own offset; fd must allow positioned writes.
  Output(int fd, std::string name, off_t at);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Appends bytes; small pieces are gathered, large ones written at once (after what was
  // gathered).
  std::optional<Failure> write(std::string_view bytes);

  // Appends the pieces in order, in as few system calls as the system allows. The pieces' last
  // byte decides atLineStart().
  std::optional<Failure> writeSpans(struct iovec* spans, int count) override;

  // Appends len bytes of in from pos.
  std::optional<Failure> copyFrom(const InputFile& in, off_t pos, off_t len);

  // Writes out what is gathered.
  std::optional<Failure> flush();

  // Writes out what is gathered and, when positioned, moves fd's offset just past the last byte
  // this Output wrote, so whoever writes to fd next continues there.
  std::optional<Failure> finish();

  // Moves fd's offset just past what has been written so far, after a failure; when positioned.
  void settle();

  // After a failure, once settled: cuts the file at its offset when everything past it was
  // written by this run (the file was no longer than that when this Output took it), so a part
  // written ahead does not stay behind a gap and the file holds a prefix of the result, as
  // writing in order would have left it. When positioned.
  void cutAtOffset();

  // Whether the last byte appended was a newline; true before anything is appended.
  bool atLineStart() const { return atLineStart_; }

  bool positioned() const { return positioned_; }
  // Where the next byte appended goes in the file, when positioned.
  off_t position() const { return pos_ + static_cast<off_t>(gathered_); }

  const std::string& name() const { return name_; }
  int fd() const { return fd_; }

 private:
  enum class CopyWay { Splice, Range, Sendfile, ReadWrite };

  std::optional<Failure> writeDirect(const char* p, std::size_t n);
  void reserve(std::size_t n);
  std::optional<Failure> spliceFrom(const InputFile& in, off_t& pos, off_t end);
  std::optional<Failure> kernelCopyFrom(const InputFile& in, off_t& pos, off_t end);
  std::optional<Failure> copyByReading(const InputFile& in, off_t pos, off_t len);
  void closePipe();

  int fd_;
  std::string name_;
  std::unique_ptr<char[]> gather_;
  std::size_t gathered_ = 0;
  bool positioned_ = false;
  off_t pos_ = 0;          // when positioned: where the gathered bytes go
  off_t sizeAtStart_ = 0;  // when positioned: the file's size when this Output took it
  bool reserving_ = true;  // large writes reserve their space first (see reserveSpace)
  CopyWay copyWay_ = CopyWay::Range;
  int pipe_[2] = {-1, -1};  // for splicing; opened on first use
  std::size_t pipeBytes_ = 0;
  bool atLineStart_ = true;
};
