// Characters of UTF-8 text as the command line reads them.
#pragma once

#include <cstddef>
#include <string_view>

// The bytes of the character starting at text[at] (at < text.size()): a whole, valid UTF-8
// sequence, or a lone byte where the sequence is malformed, so that a malformed byte counts as a
// character of its own, as the name cleaning counts them. Valid means complete, in its shortest
// form, no surrogate and nothing above U+10FFFF: the second byte's range depends on the first.
inline std::size_t characterLength(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 1;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // shorter forms exist
    if (lead == 0xED) high = 0x9F;  // U+D800 and above are surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  }
  if (length == 1 || at + length > text.size()) return 1;
  if (byte(1) < low || byte(1) > high) return 1;
  for (std::size_t i = 2; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 1;
  }
  return length;
}
