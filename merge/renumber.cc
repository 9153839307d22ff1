#include "renumber.h"

namespace {

constexpr std::size_t kWidth = 4;

}  // namespace

std::size_t formatSnapshotNumber(std::int32_t value, char* out) {
  // Nearly every stamp of a recording is four digits.
  if (value >= 0 && value <= 9999) {
    auto v = static_cast<unsigned>(value);
    out[0] = static_cast<char>('0' + v / 1000);
    out[1] = static_cast<char>('0' + v / 100 % 10);
    out[2] = static_cast<char>('0' + v / 10 % 10);
    out[3] = static_cast<char>('0' + v % 10);
    return 4;
  }
  char digits[10];
  std::size_t count = 0;
  // Negated in 64 bits: the 32-bit minimum has no positive counterpart.
  std::int64_t magnitude = value < 0 ? -std::int64_t{value} : value;
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  std::size_t sign = value < 0 ? 1 : 0;
  while (sign + count < kWidth) digits[count++] = '0';
  std::size_t length = 0;
  if (sign != 0) out[length++] = '-';
  while (count > 0) out[length++] = digits[--count];
  return length;
}
