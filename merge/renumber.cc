#include "renumber.h"

#include <cstring>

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
  while (count < 4) digits[count++] = '0';
  std::size_t length = 0;
  if (value < 0) out[length++] = '-';
  while (count > 0) out[length++] = digits[--count];
  return length;
}

std::size_t rewriteNumber(std::string_view line, std::size_t begin, std::size_t end,
                          std::int32_t value, char* dst) {
  char text[kMaxNumberText];
  std::size_t width = formatSnapshotNumber(value, text);
  const char* src = line.data();
  // Order matters when dst overlaps line: the prefix first, then the new digits, which by the
  // contract end no later than the old number's end, then the suffix; each move reads bytes no
  // earlier step has overwritten.
  if (dst != src) std::memmove(dst, src, begin);
  std::memcpy(dst + begin, text, width);
  char* suffix = dst + begin + width;
  if (suffix != src + end) std::memmove(suffix, src + end, line.size() - end);
  return begin + width + line.size() - end;
}
