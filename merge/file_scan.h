// Finding lines in an input without reading more of it than needed: a forward search for a
// line kind, line ends and counts, numbers, and a backward walk from the end.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "failure.h"
#include "input_file.h"
#include "input_view.h"
#include "number.h"

// The first i with p[i] == '\n' and the bytes after it starting with prefix, the whole match
// inside [p, p + n); or n. Candidates are found 32 or, where the processor has AVX2, 64
// positions at a time by their first two bytes, and rarely falsely: recordings have few lines
// whose first letter is a prefix's (gains: the vector_scan and wide_scan lines of
// speed_switches.h).
std::size_t findNewlineThen(const char* p, std::size_t n, std::string_view prefix);

// The ways of that search, the widest this processor runs, and the search a given way (for
// tests, which try each the processor can run).
enum class ScanWidth { Bytes, Sse2, Avx2 };
ScanWidth widestScan();
std::size_t findNewlineThen(const char* p, std::size_t n, std::string_view prefix,
                            ScanWidth width);

// The start of the first line that starts in [from, to) and begins with prefix, or -1. Lines
// start at 0 and after every newline; a match must lie whole inside the input.
Result<off_t> findLineStart(InputView& view, off_t from, off_t to, std::string_view prefix);

// The end of the line holding byte pos: just past its newline, or the input's size.
Result<off_t> findLineEnd(InputView& view, off_t pos);

// The number of newlines in [from, to).
Result<long long> countNewlines(const InputFile& in, off_t from, off_t to);

// The number of lines: newlines, and one more for a last line without one.
Result<long long> countLines(const InputFile& in);

// The 1-based number of the line holding byte pos, or 0 when it cannot be read. Only for
// messages: it reads [0, pos).
long long lineNumberAt(const InputFile& in, off_t pos);

// A number read "%d"-style from the input; End is where reading stopped (see NumberRead::End).
struct NumberSpan {
  NumberStatus Status = NumberStatus::Missing;
  std::int32_t Value = 0;
  off_t End = 0;
};

// Reads a number at pos, which lies inside the line ending at lineEnd; the number cannot run
// past the line, however long the line is. It reads the few bytes it needs, mapping nothing.
Result<NumberSpan> readNumberAt(const InputFile& in, off_t pos, off_t lineEnd);

// One line of an input: [Start, End), End just past its newline (or the input's end).
struct Line {
  off_t Start = 0;
  off_t End = 0;
  std::string_view Head;  // its first bytes, at most ReverseLines::kHeadBytes of them
};

// Walks the lines of [low, high) from the last to the first; low must be a line start.
class ReverseLines {
 public:
  ReverseLines(const InputFile& in, off_t low, off_t high)
      : view_(in, InputView::Order::Backward), low_(low), next_(high) {}
  // Reading into window's memory, or into memory of its own when window is too small to hold
  // a line's head (kMinWindowBytes).
  ReverseLines(const InputFile& in, off_t low, off_t high, WindowBuffer& window)
      : view_(window.size() >= kMinWindowBytes
                  ? InputView(in, window, InputView::Order::Backward)
                  : InputView(in, InputView::Order::Backward, InputView::Access::Read,
                              kMinWindowBytes)),
        low_(low),
        next_(high) {}

  // The line before the one returned last (at first, the last line), or nothing when no line
  // is left. Its Head stays valid until the next call.
  Result<std::optional<Line>> previous();

  static constexpr std::size_t kHeadBytes = 64;
  static constexpr std::size_t kMinWindowBytes = 4 * kHeadBytes;
  static constexpr std::size_t kFirstStepBytes = 4096;

 private:
  InputView view_;
  off_t low_;
  off_t next_;  // the end of the line previous() returns next
  std::size_t step_ = std::min(kFirstStepBytes, view_.capacity());  // the next read's size
};
