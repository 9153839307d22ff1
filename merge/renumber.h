// Renumbering a snapshot stamp: the new number's text, written the way "%04d" writes it. The
// number's bytes in the line are replaced by it, however wide either is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

// number + offset, or nothing when the sum does not fit in 32 bits.
inline std::optional<std::int32_t> addOffset(std::int32_t number, std::int32_t offset) {
  std::int64_t sum = std::int64_t{number} + offset;
  if (sum < INT32_MIN || sum > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(sum);
}

// The longest text formatSnapshotNumber writes: "-2147483648".
inline constexpr std::size_t kMaxNumberText = 11;

// Writes value as "%04d" does, zero-padded to at least four characters, a minus sign counting
// as one of them ("0132", "10000", "-007", "-1234"), to out (room for kMaxNumberText bytes) and
// returns the length.
std::size_t formatSnapshotNumber(std::int32_t value, char* out);
