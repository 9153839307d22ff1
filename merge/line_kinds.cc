/*
 * Locates a line's snapshot stamp by a left-to-right scan.
 */
#include "line_kinds.h"

std::size_t stampDigitsAt(std::string_view line) {
  // With "MEM,T", 3 + 2 < 5 fails, so line[5] is never read.
  for (std::size_t i = kFirstStampComma; i <= kLastStampComma && i + 2 < line.size(); ++i) {
    if (line[i] == ',' && line[i + 1] == 'T' && line[i + 2] >= '0' && line[i + 2] <= '9') {
      return i + 2;
    }
  }
  return std::string_view::npos;
}
