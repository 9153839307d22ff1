// Canonical normalization (forms D and C) of UTF-8 text after Unicode 11.0.0, built as streaming
// stages so that other transformations (the file-name cleaner) can sit between them.
//
// Bytes that are not valid UTF-8 (not the shortest form, a surrogate, above U+10FFFF, or cut
// short) pass through unchanged, one at a time, each as a character of combining class 0 with no
// decomposition that composes with nothing.
//
// Runs of more than 30 non-starters are reordered and composed whole; no U+034F is inserted
// (the stream-safe format is not applied). Names are short, so a long run costs little, and the
// result stays exactly the normalization form of the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "unicode_tables.h"

// The canonical decomposition (NFD) of text.
std::string decomposeNfd(std::string_view text);

// The canonical composition (NFC) of text: decomposition, canonical reordering, composition.
std::string composeNfc(std::string_view text);

namespace normalization {

using unicode11::CharProps;
using unicode11::charPropsOf;

// A byte that is not valid UTF-8 travels through the stages as this value above the Unicode
// range, so it keeps its identity and has the default properties.
inline constexpr char32_t malformedByteBase = 0x110000;
inline char32_t malformedByte(unsigned char byte) {
  return malformedByteBase + byte;
}
inline bool isMalformedByte(char32_t cp) {
  return cp >= malformedByteBase;
}

struct Decoded {
  char32_t Cp;  // the code point, or malformedByte() of the first byte
  int Length;   // bytes consumed: the whole sequence, or 1 for a malformed byte
};

// Decodes the character at p (p < end). Where the bytes at p are not one complete, valid UTF-8
// sequence, only the byte at p is consumed, so decoding resumes at the next byte.
inline Decoded decodeUtf8(const unsigned char* p, const unsigned char* end) {
  const unsigned lead = p[0];
  if (lead < 0x80) return {lead, 1};
  const ptrdiff_t available = end - p;
  auto in = [](unsigned byte, unsigned lo, unsigned hi) { return byte >= lo && byte <= hi; };
  if (in(lead, 0xC2, 0xDF)) {
    if (available >= 2 && in(p[1], 0x80, 0xBF)) return {((lead & 0x1Fu) << 6) | (p[1] & 0x3Fu), 2};
  } else if (in(lead, 0xE0, 0xEF)) {
    // E0 would be an overlong form below A0, ED a surrogate above 9F.
    const unsigned lo = lead == 0xE0 ? 0xA0 : 0x80, hi = lead == 0xED ? 0x9F : 0xBF;
    if (available >= 3 && in(p[1], lo, hi) && in(p[2], 0x80, 0xBF))
      return {((lead & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu), 3};
  } else if (in(lead, 0xF0, 0xF4)) {
    // F0 would be overlong below 90, F4 beyond U+10FFFF above 8F.
    const unsigned lo = lead == 0xF0 ? 0x90 : 0x80, hi = lead == 0xF4 ? 0x8F : 0xBF;
    if (available >= 4 && in(p[1], lo, hi) && in(p[2], 0x80, 0xBF) && in(p[3], 0x80, 0xBF))
      return {
          ((lead & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu),
          4};
  }
  return {malformedByte(static_cast<unsigned char>(lead)), 1};
}

// Appends the UTF-8 encoding of cp, or the original byte for malformedByte() values.
void appendUtf8(std::string& out, char32_t cp);

// Hangul syllables decompose into jamo and compose back by arithmetic, not by table.
namespace hangul {
inline constexpr char32_t sBase = 0xAC00, lBase = 0x1100, vBase = 0x1161, tBase = 0x11A7;
inline constexpr char32_t lCount = 19, vCount = 21, tCount = 28;
inline constexpr char32_t nCount = vCount * tCount, sCount = lCount * nCount;
inline bool isSyllable(char32_t cp) {
  return cp - sBase < sCount;
}
}  // namespace hangul

// Calls emit(cp, props) for each character of the full canonical decomposition of cp, in the
// mapping's order (not yet canonically reordered).
template <class Emit>
inline void decompose(char32_t cp, const CharProps& props, Emit&& emit) {
  if (hangul::isSyllable(cp)) {
    const char32_t s = cp - hangul::sBase;
    const char32_t l = hangul::lBase + s / hangul::nCount;
    const char32_t v = hangul::vBase + s % hangul::nCount / hangul::tCount;
    const char32_t t = hangul::tBase + s % hangul::tCount;
    emit(l, charPropsOf(l));
    emit(v, charPropsOf(v));
    if (t != hangul::tBase) emit(t, charPropsOf(t));
    return;
  }
  if (props.DecompositionLength == 0) {
    emit(cp, props);
    return;
  }
  const char32_t* part = unicode11::decompositionPool + props.DecompositionOffset;
  for (int i = 0; i < props.DecompositionLength; ++i) emit(part[i], charPropsOf(part[i]));
}

// The primary composite of first (a starter with properties firstProps) and second, or 0.
inline char32_t composePair(char32_t first, const CharProps& firstProps, char32_t second) {
  using namespace hangul;
  if (first - lBase < lCount) {
    if (second - vBase < vCount)
      return sBase + ((first - lBase) * vCount + second - vBase) * tCount;
    return 0;
  }
  if (isSyllable(first)) {
    // Only an LV syllable takes a trailing consonant; tBase itself is no consonant.
    if ((first - sBase) % tCount == 0 && second > tBase && second < tBase + tCount)
      return first + (second - tBase);
    return 0;
  }
  const unicode11::Composition* pair = unicode11::compositionPool + firstProps.CompositionOffset;
  for (int i = 0; i < firstProps.CompositionCount; ++i) {
    if (pair[i].Second == second) return pair[i].Composite;
  }
  return 0;
}

struct Mark {
  char32_t Cp;
  uint8_t Ccc;
};

// The non-starters that follow a starter, collected until the next starter. Holds short runs
// without allocating; longer ones move to the heap once.
class CombiningRun {
 public:
  CombiningRun() = default;
  CombiningRun(const CombiningRun&) = delete;
  CombiningRun& operator=(const CombiningRun&) = delete;

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  Mark* begin() { return data_; }
  Mark* end() { return data_ + size_; }
  void push(char32_t cp, uint8_t ccc) {
    if (size_ == capacity_) grow();
    data_[size_++] = Mark{cp, ccc};
  }
  void truncate(size_t size) { size_ = size; }
  // Canonical reordering: a stable sort by combining class.
  void sortByClass();

 private:
  void grow();

  static constexpr size_t inlineCapacity = 32;
  Mark inline_[inlineCapacity];
  std::vector<Mark> heap_;
  Mark* data_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = inlineCapacity;
};

// Canonical reordering of a decomposed stream; sink.put(cp) receives the result.
template <class Sink>
class Reorderer {
 public:
  explicit Reorderer(Sink& sink) : sink_(sink) {}

  void put(char32_t cp, const CharProps& props) {
    if (props.Ccc != 0) {
      run_.push(cp, props.Ccc);
      return;
    }
    flushRun();
    sink_.put(cp);
  }
  void finish() { flushRun(); }

 private:
  void flushRun() {
    if (run_.empty()) return;
    run_.sortByClass();
    for (const Mark& mark : run_) sink_.put(mark.Cp);
    run_.truncate(0);
  }

  Sink& sink_;
  CombiningRun run_;
};

// Canonical reordering and composition of a decomposed stream (in any order within runs of
// non-starters); sink.put(cp) receives the composed result. A segment (the last starter and
// the non-starters after it) is held until the next starter shows whether it composes further.
template <class Sink>
class Composer {
 public:
  explicit Composer(Sink& sink) : sink_(sink) {}

  void put(char32_t cp, const CharProps& props) {
    if (props.Ccc != 0) {
      run_.push(cp, props.Ccc);
      return;
    }
    foldRun();
    // A starter composes with the last starter only when nothing stands between them.
    if (hasStarter_ && run_.empty() && (props.Flags & unicode11::composesWithPreviousFlag)) {
      if (char32_t composite = composePair(starter_, *starterProps_, cp)) {
        setStarter(composite, charPropsOf(composite));
        return;
      }
    }
    emitSegment();
    setStarter(cp, props);
  }
  // Ends the text; the composer is then empty and can take another.
  void finish() {
    foldRun();
    emitSegment();
  }
  bool empty() const { return !hasStarter_ && run_.empty(); }

 private:
  void setStarter(char32_t cp, const CharProps& props) {
    starter_ = cp;
    starterProps_ = &props;
    hasStarter_ = true;
  }

  // Reorders the run and composes into the starter every mark not blocked from it; the marks
  // that remain keep their order.
  void foldRun() {
    if (run_.empty()) return;
    run_.sortByClass();
    if (!hasStarter_ || starterProps_->CompositionCount == 0) return;
    size_t kept = 0;
    for (Mark& mark : run_) {
      // Sorted by class, so the mark is blocked exactly when the last kept one has its class.
      bool blocked = kept > 0 && run_.begin()[kept - 1].Ccc >= mark.Ccc;
      char32_t composite = blocked ? 0 : composePair(starter_, *starterProps_, mark.Cp);
      if (composite) {
        setStarter(composite, charPropsOf(composite));
      } else {
        run_.begin()[kept++] = mark;
      }
    }
    run_.truncate(kept);
  }

  void emitSegment() {
    if (hasStarter_) sink_.put(starter_);
    for (const Mark& mark : run_) sink_.put(mark.Cp);
    run_.truncate(0);
    hasStarter_ = false;
  }

  Sink& sink_;
  CombiningRun run_;
  char32_t starter_ = 0;
  const CharProps* starterProps_ = nullptr;
  bool hasStarter_ = false;
};

}  // namespace normalization
