// Where the merged data goes: a file descriptor written in large pieces. Unchanged spans of an
// input are copied by the kernel where it can (copy_file_range, then sendfile), so they never
// pass through this process.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "failure.h"
#include "input_file.h"

class Output {
 public:
  // name is how messages call the destination ("standard output", a path).
  Output(int fd, std::string name);

  // Appends bytes; small pieces are gathered, large ones written at once (after what was
  // gathered).
  std::optional<Failure> write(std::string_view bytes);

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
