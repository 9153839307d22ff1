// Renumbering a snapshot stamp: the number's bytes are replaced by the new value's decimal text,
// however wide either is; every other byte of the line is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// number + offset, or nothing when the sum does not fit in 32 bits.
inline std::optional<std::int32_t> addOffset(std::int32_t number, std::int32_t offset) {
  std::int64_t sum = std::int64_t{number} + offset;
  if (sum < INT32_MIN || sum > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(sum);
}

// The longest text formatSnapshotNumber writes: "-2147483648".
inline constexpr std::size_t kMaxNumberText = 11;

// Writes value in decimal with at least four digits, zero-padded ("0132", "10000", "-0005"), to
// out (room for kMaxNumberText bytes) and returns the length.
std::size_t formatSnapshotNumber(std::int32_t value, char* out);

// Writes line, with its bytes [begin, end) replaced by value's text, to dst and returns the new
// line's length. dst may overlap line only when the new line ends no later than line does
// (dst + result <= line.data() + line.size()); dst == line.data() rewrites in place.
std::size_t rewriteNumber(std::string_view line, std::size_t begin, std::size_t end,
                          std::int32_t value, char* dst);
