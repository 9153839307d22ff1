#include "clean_name.h"

#include <array>

#include "normalize.h"

namespace {

using normalization::CharProps;
using normalization::charPropsOf;

constexpr std::array<char, 128> asciiReplacements() {
  std::array<char, 128> table{};
  table.fill('_');
  for (char c : allowedChars) table[static_cast<unsigned char>(c)] = c;
  return table;
}
constexpr std::array<char, 128> asciiReplacement = asciiReplacements();

// The last step: every composed character outside allowedChars becomes one "_".
struct ReplacingSink {
  std::string& out;
  void put(char32_t cp) { out.push_back(cp < 0x80 ? asciiReplacement[cp] : '_'); }
};

constexpr char32_t replacementCharacter = 0xFFFD;

}  // namespace

// The chain runs as one pass over the name:
//   1. canonical decomposition; malformed bytes pass as starters without decomposition;
//   2. nonspacing marks are dropped and each malformed byte becomes U+FFFD;
//   3. canonical composition of what remains;
//   4. replacement of the characters outside allowedChars.
// Canonical reordering is done once, in step 3: dropping characters keeps each run of
// non-starters between the same starters and keeps equal classes in input order, so sorting
// the filtered runs gives what sorting before the filter and again after it would give.
// Composition must see the filtered stream: a dropped mark can no longer block a later
// character from composing with its starter.
std::string cleanName(std::string_view filename) {
  std::string out;
  // Each input byte yields at most one output byte (the table generator checks this).
  out.reserve(filename.size());
  ReplacingSink sink{out};
  normalization::Composer<ReplacingSink> composer(sink);
  auto keepUnlessMark = [&composer](char32_t cp, const CharProps& props) {
    if (!(props.Flags & unicode11::nonspacingMarkFlag)) composer.put(cp, props);
  };

  const auto* p = reinterpret_cast<const unsigned char*>(filename.data());
  const auto* end = p + filename.size();
  while (p < end) {
    if (*p < 0x80) {
      // No ASCII character composes with the previous one, and none composes with a following
      // character that is not a nonspacing mark (the table generator checks both), so ASCII
      // goes straight to the output.
      if (!composer.empty()) composer.finish();
      do {
        out.push_back(asciiReplacement[*p]);
      } while (++p < end && *p < 0x80);
      continue;
    }
    normalization::Decoded d = normalization::decodeUtf8(p, end);
    p += d.Length;
    if (normalization::isMalformedByte(d.Cp)) {
      composer.put(replacementCharacter, charPropsOf(replacementCharacter));
    } else if (normalization::hangul::isSyllable(d.Cp)) {
      // A syllable is its own composition; decomposing it would only compose it back.
      composer.put(d.Cp, charPropsOf(d.Cp));
    } else {
      normalization::decompose(d.Cp, charPropsOf(d.Cp), keepUnlessMark);
    }
  }
  composer.finish();
  return out;
}
