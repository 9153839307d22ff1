/*
 * Turns UTF-8 text into its decomposed or composed form in one pass. Both entry points run the
 * same loop, which decodes a character, looks up its properties and pushes the pieces into a
 * stage; the stage holds back marks until it can order them, then writes through a sink into the
 * result string. The stage must be finished before the string is returned, or the last held
 * characters are lost.
 */
#include "normalize.h"

#include <algorithm>

namespace normalization {

// Picks the length by range: U+00E9 is below 0x800, so it gives 0xC0 | 3 and 0x80 | 0x29, the
// bytes C3 A9.
void appendUtf8(std::string& out, char32_t cp) {
  auto byte = [&out](char32_t value) { out.push_back(static_cast<char>(value)); };
  if (cp < 0x80) {
    byte(cp);
  } else if (cp < 0x800) {
    byte(0xC0 | cp >> 6);
    byte(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    byte(0xE0 | cp >> 12);
    byte(0x80 | (cp >> 6 & 0x3F));
    byte(0x80 | (cp & 0x3F));
  } else if (cp < malformedByteBase) {
    byte(0xF0 | cp >> 18);
    byte(0x80 | (cp >> 12 & 0x3F));
    byte(0x80 | (cp >> 6 & 0x3F));
    byte(0x80 | (cp & 0x3F));
  } else {
    byte(cp - malformedByteBase);
  }
}

void CombiningRun::grow() {
  std::vector<Mark> bigger(capacity_ * 2);
  std::copy(data_, data_ + size_, bigger.begin());
  // The copy must come first: on a second growth data_ points into the old heap_ buffer, which
  // this assignment releases.
  heap_ = std::move(bigger);
  data_ = heap_.data();
  capacity_ = heap_.size();
}

void CombiningRun::sortByClass() {
  if (size_ > inlineCapacity) {
    std::stable_sort(data_, data_ + size_,
                     [](const Mark& a, const Mark& b) { return a.Ccc < b.Ccc; });
    return;
  }
  // Runs are short and nearly always in order already: insertion sort is linear then.
  for (size_t i = 1; i < size_; ++i) {
    Mark mark = data_[i];
    size_t j = i;
    // The strict comparison keeps marks of equal class in their order: classes 230, 220, 230
    // become 220, 230, 230 with the two 230s unswapped.
    for (; j > 0 && data_[j - 1].Ccc > mark.Ccc; --j) data_[j] = data_[j - 1];
    data_[j] = mark;
  }
}

namespace {

struct Utf8Sink {
  std::string& out;
  void put(char32_t cp) { appendUtf8(out, cp); }
};

template <class Stage>
void feedDecomposed(std::string_view text, Stage& stage, bool keepHangulSyllables) {
  auto put = [&stage](char32_t cp, const CharProps& props) { stage.put(cp, props); };
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    Decoded d = decodeUtf8(p, end);
    p += d.Length;
    const CharProps& props = charPropsOf(d.Cp);
    // A syllable is its own composition, so composing stages may take it whole.
    if (keepHangulSyllables && hangul::isSyllable(d.Cp)) {
      put(d.Cp, props);
    } else {
      decompose(d.Cp, props, put);
    }
  }
  stage.finish();
}

}  // namespace
}  // namespace normalization

std::string decomposeNfd(std::string_view text) {
  using namespace normalization;
  std::string out;
  out.reserve(text.size());
  Utf8Sink sink{out};
  Reorderer<Utf8Sink> reorderer(sink);
  // The reorderer passes starters on as they are, so syllables must be split before they reach it.
  feedDecomposed(text, reorderer, false);
  return out;
}

std::string composeNfc(std::string_view text) {
  using namespace normalization;
  std::string out;
  out.reserve(text.size());
  Utf8Sink sink{out};
  Composer<Utf8Sink> composer(sink);
  // A syllable kept whole can still take a following trailing consonant: U+AC00 and U+11A8 give
  // U+AC01.
  feedDecomposed(text, composer, true);
  return out;
}
