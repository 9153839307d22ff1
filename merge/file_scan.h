// Finding lines in an input without reading more of it than needed: forward searches for a
// line kind, and a backward walk from the end for the last line of a kind.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "failure.h"
#include "input_file.h"
#include "number.h"

// The first i with p[i] == '\n' and the bytes after it starting with prefix, the whole match
// inside [p, p + n); or n. Candidates are found sixteen positions at a time by their first two
// bytes, much faster than a general substring search, and rarely falsely: recordings have few
// lines whose first letter is a prefix's.
std::size_t findNewlineThen(const char* p, std::size_t n, std::string_view prefix);

// The start of the first line at or after from (a line start) that begins with prefix, or -1.
std::optional<Failure> findLineStartingWith(const InputFile& in, off_t from,
                                            std::string_view prefix, off_t& found);

// The end of the line starting at start: just past its newline, or the input's size.
std::optional<Failure> findLineEnd(const InputFile& in, off_t start, off_t& end);

// The number of newlines in [from, to).
std::optional<Failure> countNewlines(const InputFile& in, off_t from, off_t to, long long& count);

// The number of lines: newlines, and one more for a last line without one.
std::optional<Failure> countLines(const InputFile& in, long long& count);

// Reads a number "%d"-style at pos, which lies inside the line ending at lineEnd; the number
// cannot run past the line. Span receives the number's end (see NumberRead::End).
std::optional<Failure> readNumberAt(const InputFile& in, off_t pos, off_t lineEnd,
                                    NumberRead& number, off_t& numberEnd);

// Walks the lines of [low, high) from the last to the first; low must be a line start.
class ReverseLines {
 public:
  ReverseLines(const InputFile& in, off_t low, off_t high);

  // Steps to the previous line. False when no line is left; otherwise start and end hold it
  // (end just past its newline) and head its first bytes, at most kHeadBytes of them.
  std::optional<Failure> previous(bool& found, off_t& start, off_t& end, std::string_view& head);

  static constexpr std::size_t kHeadBytes = 64;

 private:
  std::optional<Failure> loadBlockBefore(off_t limit);

  const InputFile& in_;
  off_t low_;
  off_t next_;        // end of the line previous() returns next
  off_t blockStart_;  // block_ holds [blockStart_, blockStart_ + block_.size())
  std::vector<char> block_;
  std::size_t blockFill_ = 0;
  char head_[kHeadBytes];
};
