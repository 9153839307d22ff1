// Where the merged data goes: a file descriptor written in large pieces. Unchanged spans of an
// input are copied by the kernel where it can (copy_file_range, then sendfile), so they never
// pass through this process.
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

// Takes pieces of the merged data in order.
class SpanSink {
 public:
  virtual ~SpanSink() = default;
  // Appends the pieces in order. A piece's memory may be reused once this returns.
  virtual std::optional<Failure> writeSpans(struct iovec* spans, int count) = 0;
};

class Output final : public SpanSink {
 public:
  // name is how messages call the destination ("standard output", a path).
  Output(int fd, std::string name);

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

  // Whether the last byte appended was a newline; true before anything is appended.
  bool atLineStart() const { return atLineStart_; }

  const std::string& name() const { return name_; }

 private:
  enum class CopyWay { Range, Sendfile, ReadWrite };

  std::optional<Failure> writeDirect(const char* p, std::size_t n);
  std::optional<Failure> copyByReading(const InputFile& in, off_t pos, off_t len);

  int fd_;
  std::string name_;
  std::unique_ptr<char[]> gather_;
  std::size_t gathered_ = 0;
  CopyWay copyWay_ = CopyWay::Range;
  bool atLineStart_ = true;
};
