// The extra file's contribution: from its first marker line on, every stamped line renumbered,
// every other line dropped. One sequential pass in large reads; lines are renumbered in the read
// buffer itself and the kept ones written out in large pieces.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "failure.h"
#include "input_file.h"
#include "output.h"

struct ExtraCounts {
  long long LaterLines = 0;  // lines after the first marker line
  long long Converted = 0;   // stamped lines among them, renumbered and kept
};

inline constexpr std::size_t kExtraBufferBytes = std::size_t{1} << 16;

// Converts the lines of extra that start in [from, to), writing them to out: the first marker
// line, when first is set (from is where it starts), with its number (read "%d"-style, white
// space and sign included in the span replaced) raised by offset, and every other stamped line
// with its stamp raised by offset; other lines are dropped. A marker whose number cannot be read
// is kept as it is. Without first, the line from lies in belongs to whoever converts the bytes
// before from. A number, or a raised one, outside 32 bits fails with 65. bufferBytes is the read
// size; a longer line streams through, and only a number longer than that grows the buffer.
class ExtraConverter {
 public:
  ExtraConverter(const InputFile& in, std::int32_t offset,
                 std::size_t bufferBytes = kExtraBufferBytes);

  // One conversion; a converter can run any number, one after another, reusing its buffer.
  std::optional<Failure> run(off_t from, off_t to, bool first, SpanSink& out, ExtraCounts& counts);

 private:
  // Room in front of the data, so a line whose renumbered stamp is wider can be written just
  // before where it was read.
  static constexpr std::size_t kHeadroom = 64;
  // Runs of kept lines gathered before they are handed on together.
  static constexpr int kMaxRuns = 256;

  struct Verdict {
    enum class Kind { Rewrite, Keep, Drop, NeedMore };
    Kind What = Kind::Drop;
    std::size_t Begin = 0;  // the number's span in the line, for Rewrite
    std::size_t End = 0;
    std::int32_t Value = 0;  // the renumbered value, for Rewrite
  };

  // Decides what becomes of the line at r_ (n bytes, all of it when complete, else a head).
  std::optional<Failure> judge(std::string_view line, bool complete, bool first, Verdict& v);
  // Drops, keeps or rewrites the n bytes at r_ as v says.
  std::optional<Failure> take(std::size_t n, const Verdict& v);
  std::optional<Failure> refill();
  std::optional<Failure> flushKept();
  std::optional<Failure> keep(std::size_t n);
  void drop(std::size_t n);
  std::optional<Failure> rewrite(std::size_t n, const Verdict& v);
  std::optional<Failure> startRunAtRead();
  off_t lineOffset() const { return filePos_ - static_cast<off_t>(end_ - r_); }

  const InputFile& in_;
  const std::int32_t offset_;
  SpanSink* out_ = nullptr;
  // Unread input is [r_, end_). Kept output waiting to be written is the runs in runs_, then
  // [outBegin_, w_), in buffer order and all at or before r_, so writing a line never
  // overwrites input not yet read. Lines are kept where they were read whenever they fit there;
  // a dropped line ends a run rather than making every later line move up.
  std::vector<char> buf_;
  struct iovec runs_[kMaxRuns + 1];
  int runCount_ = 0;
  std::size_t r_ = kHeadroom, end_ = kHeadroom, w_ = kHeadroom, outBegin_ = kHeadroom;
  off_t filePos_ = 0;
  bool eof_ = false;
};

// One conversion with a converter of its own.
std::optional<Failure> convertExtra(const InputFile& extra, off_t from, off_t to, bool first,
                                    std::int32_t offset, SpanSink& out, ExtraCounts& counts,
                                    std::size_t bufferBytes = kExtraBufferBytes);
