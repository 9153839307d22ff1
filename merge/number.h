// Snapshot numbers are read the way a "%d" conversion of formatted input reads them: optional
// leading white space, an optional sign, then one or more decimal digits, up to the first byte
// that is not a digit. When no digit follows, no number is read and the caller keeps the value
// it had. Unlike "%d", a value outside the 32-bit range is reported rather than wrapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

enum class NumberStatus {
  Missing,   // no number: the bytes do not start with white space, sign and a digit
  Read,      // Value holds the number
  Overflow,  // digits were read, but their value does not fit in 32 bits
};

struct NumberRead {
  NumberStatus Status = NumberStatus::Missing;
  std::int32_t Value = 0;
  // Where reading stopped: the first byte that is not part of the number, or the text's end.
  // With Read or Overflow, [start, End) is the number's whole span, white space and sign included.
  std::size_t End = 0;
  // Reading stopped at the text's end, so more bytes could still have belonged to the number.
  bool AtEnd = false;
};

// The white space of the C locale, which is what "%d" skips.
inline bool isNumberSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads a number from text at pos (pos <= text.size()); the text's end ends the number.
inline NumberRead readNumber(std::string_view text, std::size_t pos) {
  std::size_t i = pos;
  std::size_t n = text.size();
  while (i < n && isNumberSpace(text[i])) ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::size_t digits = i;
  // Past 2^31 only the fact of the overflow matters; stopping the sum there keeps it exact
  // however many digits follow.
  std::uint64_t magnitude = 0;
  const std::uint64_t limit = negative ? 0x80000000u : 0x7fffffffu;
  while (i < n && isDigit(text[i])) {
    if (magnitude <= limit) magnitude = magnitude * 10 + static_cast<unsigned>(text[i] - '0');
    ++i;
  }
  NumberRead result;
  result.End = i;
  result.AtEnd = i == n;
  if (i == digits) return result;
  if (magnitude > limit) {
    result.Status = NumberStatus::Overflow;
    return result;
  }
  result.Status = NumberStatus::Read;
  auto value = static_cast<std::int64_t>(magnitude);
  result.Value = static_cast<std::int32_t>(negative ? -value : value);
  return result;
}

// The same reading, fed in pieces, for a number that may run past the bytes at hand.
class NumberScanner {
 public:
  // Consumes the leading bytes of piece that belong to the number and returns how many. When
  // fewer than piece.size() are consumed, the number has ended and done() is true.
  std::size_t feed(std::string_view piece);
  // The input has ended (at the end of the line or file): the number ends too.
  void finish() { phase_ = Phase::Done; }
  bool done() const { return phase_ == Phase::Done; }
  NumberStatus status() const;
  std::int32_t value() const;
  // Bytes consumed so far, white space and sign included.
  std::size_t consumed() const { return consumed_; }

 private:
  enum class Phase { Space, Digits, Done };
  Phase phase_ = Phase::Space;
  bool negative_ = false;
  bool sawDigit_ = false;
  bool overflow_ = false;
  std::uint64_t magnitude_ = 0;
  std::size_t consumed_ = 0;
};
