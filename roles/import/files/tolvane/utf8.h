// Characters of UTF-8 text as the command line reads them.
#pragma once

#include <cstddef>
#include <string_view>

// The bytes of the character starting at text[at] (at < text.size()): a whole UTF-8 sequence, or
// a lone byte where the sequence is malformed, so that a malformed byte counts as a character
// of its own.
inline std::size_t characterLength(std::string_view text, std::size_t at) {
  unsigned char lead = static_cast<unsigned char>(text[at]);
  std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 1;
  if (lead >= 0xF5 || at + length > text.size()) return 1;
  for (std::size_t i = 1; i < length; ++i)
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 1;
  return length;
}
