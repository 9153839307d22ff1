#include "number.h"

#include <limits>

namespace {

// The white space of the C locale, which is what "%d" skips.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

constexpr std::uint64_t kMaxMagnitude =
    static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) + 1;

}  // namespace

std::size_t NumberScanner::feed(std::string_view piece) {
  std::size_t i = 0;
  while (i < piece.size() && phase_ != Phase::Done) {
    char c = piece[i];
    if (phase_ == Phase::Space) {
      if (isSpace(c)) {
        ++i;
        continue;
      }
      phase_ = Phase::Digits;
      if (c == '+' || c == '-') {
        negative_ = c == '-';
        ++i;
        continue;
      }
    }
    if (!isDigit(c)) {
      phase_ = Phase::Done;
      break;
    }
    sawDigit_ = true;
    // Past kMaxMagnitude the value no longer matters, only that it overflowed; capping keeps
    // the arithmetic exact however many digits follow.
    if (!overflow_) {
      magnitude_ = magnitude_ * 10 + static_cast<std::uint64_t>(c - '0');
      overflow_ = magnitude_ > (negative_ ? kMaxMagnitude : kMaxMagnitude - 1);
    }
    ++i;
  }
  consumed_ += i;
  return i;
}

NumberStatus NumberScanner::status() const {
  if (!sawDigit_) return NumberStatus::Missing;
  return overflow_ ? NumberStatus::Overflow : NumberStatus::Read;
}

std::int32_t NumberScanner::value() const {
  if (status() != NumberStatus::Read) return 0;
  auto v = static_cast<std::int64_t>(magnitude_);
  return static_cast<std::int32_t>(negative_ ? -v : v);
}

NumberRead readNumber(std::string_view text, std::size_t pos) {
  NumberScanner scanner;
  std::size_t used = scanner.feed(text.substr(pos));
  NumberRead result;
  result.Status = scanner.status();
  result.Value = scanner.value();
  result.End = pos + used;
  result.AtEnd = !scanner.done();
  return result;
}
