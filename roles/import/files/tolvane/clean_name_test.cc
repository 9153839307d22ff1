/*
 * Checks cleanName in two ways: against tables of literal inputs and results, and against a
 * reference that runs the same steps one at a time over whole strings. The tables share one loop
 * that reports every mismatch by its label and carries on. The randomised test has no expected
 * strings; it only requires both routes to agree byte for byte. The reference uses the same
 * decodeUtf8, charPropsOf and mark flag as cleanName, so a wrong result from those shows up only
 * in the tables.
 */
#include "clean_name.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "normalize.h"

namespace {

// Inputs are built from C strings, so a zero byte inside a literal would cut the case short there.
struct Case {
  const char* what;
  std::string input;
  std::string expected;
};

void expectCleaned(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(cleanName(c.input), c.expected) << c.what;
}

TEST(CleanName, NamesOfEveryKind) {
  // Kannada U+0CCB splits into U+0CC6, a nonspacing mark, and U+0CC2 and U+0CD5, which are
  // spacing; the two that stay do not compose, hence two underscores from one character. A name
  // made only of marks comes out empty, so a result may have no characters at all.
  expectCleaned({
      {"accents and a space", "Caf\u00E9 Cr\u00E8me.mp4", "Cafe_Creme.mp4"},
      {"accents", "r\u00E9sum\u00E9.doc", "resume.doc"},
      {"ring and diaeresis", "\u00C5ngstr\u00F6m.txt", "Angstrom.txt"},
      {"upper case accents", "na\u00EFve-\u00C9T\u00C9_2019.MOV", "naive-ETE_2019.MOV"},
      {"accents of the upload example", "\u00C9t\u00E9 1.mov", "Ete_1.mov"},
      {"sharp s has no decomposition", "Stra\u00DFe (1).pdf", "Stra_e__1_.pdf"},
      {"O with stroke has no decomposition", "\u00D8.txt", "_.txt"},
      {"compatibility ligature stays whole", "\uFB01le.txt", "_le.txt"},
      {"ideographs", "\u65E5\u672C.txt", "__.txt"},
      {"Hangul syllables", "\uD55C\uAE00.txt", "__.txt"},
      {"kana lose their voicing marks", "\u304C\u304E.txt", "__.txt"},
      {"Greek", "\u0395\u03BB\u03BB\u03AC\u03B4\u03B1.txt", "______.txt"},
      {"every nonspacing mark goes", "e\u0301\u0301.txt", "e.txt"},
      {"a lone mark", "\u0301", ""},
      {"empty name", "", ""},
      {"byte never in UTF-8",
       "\xFF"
       "a",
       "_a"},
      {"truncated three-byte sequence",
       "\xE3\x81"
       "a",
       "__a"},
      {"lead byte without its continuation", "\xC3\x28", "__"},
      {"truncated four-byte sequence", "\xF0\x9F\x98.txt", "___.txt"},
      {"vowel sign keeping two spacing parts", "\u0CCB.txt", "__.txt"},
      {"Kelvin sign", "\u212A.txt", "K.txt"},
      {"Angstrom sign", "\u212B.txt", "A.txt"},
      {"two dots", "..", ".."},
      {"dash", "-", "-"},
      {"leading dot", ".hidden", ".hidden"},
  });
}

// One underscore per byte wherever the bytes are not one complete, valid sequence.
TEST(CleanName, MalformedBytes) {
  // Literals are split after a hex escape when the next letter is a hex digit, since "\xBFb" would
  // read as one escape. U+FFFD typed in the input is one valid character of three bytes and gives
  // one underscore, while three malformed bytes give three.
  expectCleaned({
      {"overlong two-byte form", "\xC0\xAF", "__"},
      {"overlong three-byte form", "\xE0\x80\xAF", "___"},
      {"overlong four-byte form", "\xF0\x80\x80\xAF", "____"},
      {"encoded surrogate", "\xED\xA0\x80", "___"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "____"},
      {"lone continuation bytes",
       "a\x80\xBF"
       "b",
       "a__b"},
      {"sequence cut short at the end", "x\xE2\x82", "x__"},
      {"valid four-byte character", "\xF0\x9F\x98\x80.txt", "_.txt"},
      {"a mark after a malformed byte still goes", "\xFF\u0301z", "_z"},
      {"a malformed byte between letter and mark", "e\xFF\u0301", "e_"},
      {"U+FFFD itself", "\uFFFD", "_"},
  });
}

// Nonspacing marks are those of Unicode 11.0.0, and characters assigned later are unassigned
// (kept, one underscore each).
TEST(CleanName, MarksAfterUnicode11) {
  // These fail if the character tables move to a later Unicode version: with 13.0 data, for
  // instance, U+11935 and U+11930 would join and give one underscore instead of two.
  expectCleaned({
      {"U+1734 is Mn in 11.0.0 (Mc later)", "e\u1734", "e"},
      {"U+A9BD is Mc in 11.0.0 (Mn later)", "e\uA9BD", "e_"},
      {"U+0898 is unassigned in 11.0.0 (Mn since 14.0)", "a\u0898", "a_"},
      {"U+11938 decomposes only since 13.0", "\U00011938", "_"},
      {"U+11935 and U+11930 compose only since 13.0", "\U00011935\U00011930", "__"},
  });
}

// Composition runs on the name without its marks: a dropped mark no longer blocks a later
// character from composing with the starter before it.
TEST(CleanName, ComposesAfterDroppingMarks) {
  // The underscore count shows whether composition happened. Without the virama U+0BCD, U+0BC6 and
  // U+0BBE meet and become U+0BCA, so one underscore; composing before the filter would leave two.
  expectCleaned({
      {"Tamil vowel parts around a virama", "\u0BC6\u0BCD\u0BBE", "_"},
      {"Hangul jamo around a grapheme joiner", "\u1100\u034F\u1161", "_"},
      {"LV syllable, grave, final consonant", "\uAC00\u0300\u11A8", "_"},
      {"jamo that compose without a mark between", "\u1100\u1161\u11A8.txt", "_.txt"},
      {"precomposed two-part vowel", "\u0BCA", "_"},
      {"spacing parts that never compose stay apart", "\u0BC6\u0BBE\u0BBE", "__"},
  });
}

// The chain as separate stages, each over the whole text, for comparison with the single pass.
std::string stageByStage(std::string_view name) {
  using namespace normalization;
  std::string decomposed = decomposeNfd(name);
  std::string filtered;
  const auto* p = reinterpret_cast<const unsigned char*>(decomposed.data());
  const auto* end = p + decomposed.size();
  while (p < end) {
    Decoded d = decodeUtf8(p, end);
    p += d.Length;
    if (isMalformedByte(d.Cp)) {
      // Written as a real character so that composeNfc sees a starter here, as the composer in
      // cleanName does.
      appendUtf8(filtered, 0xFFFD);
    } else if (!(charPropsOf(d.Cp).Flags & unicode11::nonspacingMarkFlag)) {
      appendUtf8(filtered, d.Cp);
    }
  }
  std::string composed = composeNfc(filtered);
  std::string out;
  p = reinterpret_cast<const unsigned char*>(composed.data());
  end = p + composed.size();
  while (p < end) {
    Decoded d = decodeUtf8(p, end);
    p += d.Length;
    // The range test has to come before the cast: U+0141 narrowed to a char would be 0x41, "A",
    // and pass as allowed.
    bool allowed = d.Cp < 0x80 && allowedChars.find(static_cast<char>(d.Cp)) != std::string::npos;
    out.push_back(allowed ? static_cast<char>(d.Cp) : '_');
  }
  return out;
}

// Names assembled at random from pieces that meet at the interesting boundaries: ASCII next to
// marks, composable pairs split by marks, jamo, spacing vowel parts, non-starters that are not
// marks, and bytes of broken sequences.
TEST(CleanName, SinglePassEqualsStageByStage) {
  // Broken pieces can also join into valid characters: "\xC3" then "\x81" is U+00C1, which cleans
  // to "A".
  const std::vector<std::string> pieces = {
      "a",          "e",      "K",      " ",      ".",        "_",          "\u0301",
      "\u0316",     "\u031B", "\u0345", "\u034F", "\u00E9",   "\u1EA1",     "\u212B",
      "\u03B1",     "\u1F82", "\u0344", "\u0F73", "\u1100",   "\u1161",     "\u11A8",
      "\uAC00",     "\uAC01", "\u0BC6", "\u0BCD", "\u0BBE",   "\u0BD7",     "\u0B47",
      "\u0B3E",     "\u0CC6", "\u0CC2", "\u0CD5", "\u302E",   "\U0001D165", "\U0001D16D",
      "\U0001D15F", "\u304B", "\u3099", "\u1734", "\uA9BD",   "\U0001F600", "\u65E5",
      "\xFF",       "\xE3",   "\x81",   "\xC3",   "\xF0\x9F",
  };
  // The fixed seed makes a failure repeatable with the same standard library; the distributions
  // may give other names with another one.
  std::mt19937 random(20240611);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 12);
  for (int i = 0; i < 20000; ++i) {
    std::string name;
    for (int n = length(random); n > 0; --n) name += pieces[pick(random)];
    // Stops at the first mismatch, whose bytes are printed because many pieces are invisible or
    // not valid text.
    ASSERT_EQ(cleanName(name), stageByStage(name))
        << "name bytes: " << ::testing::PrintToString(name);
  }
}

}  // namespace
