/*
 * Reads a decimal number that arrives in pieces: phase, sign and magnitude persist between feed
 * calls, so a cut may fall anywhere, and status and value interpret what has been gathered.
 */
#include "number.h"

#include <limits>

namespace {

// 2^31, the magnitude of the lowest 32-bit value; a positive number may reach only one less.
constexpr std::uint64_t kMaxMagnitude =
    static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) + 1;

}  // namespace

std::size_t NumberScanner::feed(std::string_view piece) {
  std::size_t i = 0;
  while (i < piece.size() && phase_ != Phase::Done) {
    char c = piece[i];
    if (phase_ == Phase::Space) {
      if (isNumberSpace(c)) {
        ++i;
        continue;
      }
      // Left before the sign is examined, so a second sign, as in "+-3", fails the digit test and
      // ends the number.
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
  // Negated in 64 bits, because 2147483648 has no positive 32-bit form although -2147483648 fits.
  auto v = static_cast<std::int64_t>(magnitude_);
  return static_cast<std::int32_t>(negative_ ? -v : v);
}
