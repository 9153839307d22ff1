// The three kinds of recording line the merge recognises. A recording is text made of lines,
// each ended by a newline (the last may lack it); positions count bytes from 0 at a line's start.
#pragma once

#include <cstddef>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// A snapshot marker line opens a snapshot: "ZZZZ,T0001,12:00:00,01-JAN-2026".
inline constexpr std::string_view kMarkerPrefix = "ZZZZ,T";
// A marker's snapshot number starts right after the prefix.
inline constexpr std::size_t kMarkerNumberAt = kMarkerPrefix.size();
// The snapshot count line holds the number of the last snapshot: "AAA,snapshots,120".
inline constexpr std::string_view kCountPrefix = "AAA,snapshots,";

// A stamped line carries ",T" and a digit with the comma at one of these positions.
inline constexpr std::size_t kFirstStampComma = 3;
inline constexpr std::size_t kLastStampComma = 11;
// Recognising a stamp never needs more than this many bytes of a line.
inline constexpr std::size_t kStampHeadBytes = kLastStampComma + 3;

inline bool isMarkerLine(std::string_view line) {
  return line.starts_with(kMarkerPrefix);
}
inline bool isCountLine(std::string_view line) {
  return line.starts_with(kCountPrefix);
}

// Position of the first digit of the line's snapshot stamp: i + 2 for the smallest comma
// position i from 3 to 11 with "," at i, "T" at i + 1 and a decimal digit at i + 2, all three
// inside the line; npos when the line carries no stamp. A marker line with a digit at position 6
// is a stamped line too (comma at 4).
inline std::size_t stampDigitsAt(std::string_view line) {
  for (std::size_t i = kFirstStampComma; i <= kLastStampComma && i + 2 < line.size(); ++i) {
    if (line[i] == ',' && line[i + 1] == 'T' && line[i + 2] >= '0' && line[i + 2] <= '9') {
      return i + 2;
    }
  }
  return std::string_view::npos;
}

// The same as stampDigitsAt(std::string_view(p, length)), looking at all the candidate positions
// at once. It reads kStampReadBytes bytes at p, which must be readable even where the line is
// shorter.
inline constexpr std::size_t kStampReadBytes = 16;
inline std::size_t stampDigitsAtWide(const char* p, std::size_t length) {
#if defined(__SSE2__)
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i sinceZero = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
  auto bits = [](__m128i matches) { return static_cast<unsigned>(_mm_movemask_epi8(matches)); };
  const unsigned commas = bits(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(',')));
  const unsigned tees = bits(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('T')));
  const unsigned digits =
      bits(_mm_cmpeq_epi8(_mm_min_epu8(sinceZero, _mm_set1_epi8(9)), sinceZero));
  // Bit i: "," at i, "T" at i + 1, a digit at i + 2, for i from 3 to 11 with i + 2 in the line.
  unsigned candidates = commas & (tees >> 1) & (digits >> 2) & 0xff8u;
  if (length < kStampReadBytes) candidates &= length > 2 ? (1u << (length - 2)) - 1 : 0u;
  if (candidates == 0) return std::string_view::npos;
  return static_cast<std::size_t>(__builtin_ctz(candidates)) + 2;
#else
  return stampDigitsAt(std::string_view(p, length));
#endif
}
