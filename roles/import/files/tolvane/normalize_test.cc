/*
 * Checks decomposeNfd and composeNfc on UTF-8 strings, first against Unicode's own data files and
 * then against short hand-written cases. The conformance test loads the character ages before the
 * test lines, because the ages decide which lines are compared and which characters are swept
 * afterwards. Lines from Part 1 mark their character as listed, and the sweep then covers the
 * assigned characters left unmarked. Mismatches from both stages go into one capped list that is
 * reported at the end. The other tests read no files.
 */
#include "normalize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

const std::string unicodeDataDir = UNICODE_DATA_DIR;

std::string utf8(const std::vector<char32_t>& cps) {
  std::string out;
  for (char32_t cp : cps) normalization::appendUtf8(out, cp);
  return out;
}

// Reads hex numbers separated by spaces, so "0044 0307" gives {0x44, 0x307}. An empty field gives
// an empty list, and std::stoul throws on a word that does not start with a number.
std::vector<char32_t> parseCodePoints(const std::string& field) {
  std::vector<char32_t> cps;
  std::istringstream in(field);
  std::string hex;
  while (in >> hex) cps.push_back(static_cast<char32_t>(std::stoul(hex, nullptr, 16)));
  return cps;
}

// The code points DerivedAge.txt gives an age of 11.0 or older, as sorted, disjoint ranges.
class AssignedIn11 {
 public:
  explicit AssignedIn11(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      // Without a '#', find gives npos and substr keeps the whole line.
      line = line.substr(0, line.find('#'));
      size_t semicolon = line.find(';');
      // Blank lines and lines that were only a comment have no semicolon left.
      if (semicolon == std::string::npos) continue;
      std::istringstream age(line.substr(semicolon + 1));
      int major = 0, minor = 0;
      char dot = 0;
      age >> major >> dot >> minor;
      // Compares major first, so 12.1 is dropped by its major number, 11.0 stays, and 10.0 stays
      // whatever its minor number is.
      if (major > 11 || (major == 11 && minor > 0)) continue;
      std::string range = line.substr(0, semicolon);
      size_t dots = range.find("..");
      // std::stoul stops at the first character that is not a hex digit, so "0041..005A" gives
      // 0x41 here and the text after the dots gives 0x5A. A line with a single code point becomes
      // a range of one.
      char32_t first = static_cast<char32_t>(std::stoul(range, nullptr, 16));
      char32_t last = dots == std::string::npos
                          ? first
                          : static_cast<char32_t>(std::stoul(range.substr(dots + 2), nullptr, 16));
      ranges_.emplace_back(first, last);
    }
    // The file is grouped by age, not by code point, while the binary search in contains needs
    // ascending order.
    std::sort(ranges_.begin(), ranges_.end());
  }
  bool loaded() const { return !ranges_.empty(); }
  bool contains(char32_t cp) const {
    // The second member of the search key is larger than any code point, so a range that starts
    // exactly at cp sorts before the key and is the one std::prev finds. With the range 0x41 to
    // 0x5A, both 0x41 and 0x5B land on it, and the comparison with its end accepts the first and
    // refuses the second.
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(),
                               std::pair<char32_t, char32_t>(cp, 0x7FFFFFFF));
    return it != ranges_.begin() && cp <= std::prev(it)->second;
  }

 private:
  std::vector<std::pair<char32_t, char32_t>> ranges_;
};

// One data line. Columns[0] to Columns[4] are the fields that the test data calls c1 to c5, and
// Number is the line's position in the unpacked file, counted from 1, for failure messages.
struct TestLine {
  int Number;
  std::vector<char32_t> Columns[5];
  bool InPart1;
};

// Every data line of the bz2-compressed NormalizationTest.txt, through bzip2 -dc.
std::vector<TestLine> readNormalizationTest(const std::string& path, std::string& error) {
  std::vector<TestLine> lines;
  // popen starts a shell and can succeed even when the file is missing, so the file is tried first
  // to give an error that names the cause.
  if (!std::ifstream(path)) {
    error = "cannot open " + path + " (Debian package unicode-data)";
    return lines;
  }
  FILE* pipe = popen(("bzip2 -dc '" + path + "'").c_str(), "r");
  if (!pipe) {
    error = "cannot run bzip2";
    return lines;
  }
  std::string text;
  char buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  // The exit status is known only after all output was read. A nonzero status discards the text,
  // so a partly unpacked file is never taken for a complete one.
  if (pclose(pipe) != 0) {
    error = "bzip2 -dc " + path + " failed";
    return lines;
  }
  std::istringstream in(text);
  std::string line;
  bool inPart1 = false;
  for (int number = 1; std::getline(in, line); ++number) {
    // The flag stays set from the "@Part1" heading until the next "@Part" heading, so it must be
    // updated before headings are skipped below.
    if (line.rfind("@Part", 0) == 0) inPart1 = line.rfind("@Part1", 0) == 0;
    line = line.substr(0, line.find('#'));
    if (line.empty() || line[0] == '@') continue;
    TestLine parsed{number, {}, inPart1};
    std::istringstream fields(line);
    std::string field;
    // Takes the first five fields and ignores whatever follows the fifth semicolon.
    for (auto& column : parsed.Columns) {
      std::getline(fields, field, ';');
      column = parseCodePoints(field);
    }
    lines.push_back(std::move(parsed));
  }
  return lines;
}

// The NFD and NFC invariants of Unicode's normalization test data, for every line made only of
// characters assigned in 11.0.0; and for every other assigned character, that both forms leave
// it alone.
TEST(Normalize, ConformsToUnicodeNormalizationTest) {
  AssignedIn11 assigned(unicodeDataDir + "/DerivedAge.txt");
  ASSERT_TRUE(assigned.loaded()) << "cannot read " << unicodeDataDir << "/DerivedAge.txt";
  std::string error;
  std::vector<TestLine> lines =
      readNormalizationTest(unicodeDataDir + "/NormalizationTest.txt.bz2", error);
  ASSERT_TRUE(error.empty()) << error;

  std::vector<std::string> failures;
  // Stores at most 20 messages, a limit shared with the sweep further down, so that a broad
  // breakage does not flood the output. Later mismatches are dropped, but one stored message is
  // enough to fail the test.
  auto expect = [&failures](const TestLine& line, const char* what, const std::string& expected,
                            const std::string& actual) {
    if (expected != actual && failures.size() < 20)
      failures.push_back("line " + std::to_string(line.Number) + ": " + what);
  };
  // One flag for each code point from 0 to 0x10FFFF.
  std::vector<bool> listed(0x110000);
  int checked = 0, skipped = 0;
  for (const TestLine& line : lines) {
    bool all11 = true;
    for (const auto& column : line.Columns) {
      for (char32_t cp : column) all11 = all11 && assigned.contains(cp);
    }
    // Set before the age check, so that a character whose line is skipped still counts as listed
    // and is not expected to be invariant in the sweep. A Part 1 line has a single character in
    // its first column.
    if (line.InPart1) listed[line.Columns[0][0]] = true;
    if (!all11) {
      ++skipped;
      continue;
    }
    ++checked;
    std::string c[5];
    // The array counts from 0 and the messages from 1: c[2] is c3, the NFD form of c1 to c3, and
    // c[4] is c5, the NFD form of c4 and c5.
    for (int i = 0; i < 5; ++i) c[i] = utf8(line.Columns[i]);
    expect(line, "c3 == NFD(c1)", c[2], decomposeNfd(c[0]));
    expect(line, "c3 == NFD(c2)", c[2], decomposeNfd(c[1]));
    expect(line, "c3 == NFD(c3)", c[2], decomposeNfd(c[2]));
    expect(line, "c5 == NFD(c4)", c[4], decomposeNfd(c[3]));
    expect(line, "c5 == NFD(c5)", c[4], decomposeNfd(c[4]));
    expect(line, "c2 == NFC(c1)", c[1], composeNfc(c[0]));
    expect(line, "c2 == NFC(c2)", c[1], composeNfc(c[1]));
    expect(line, "c2 == NFC(c3)", c[1], composeNfc(c[2]));
    expect(line, "c4 == NFC(c4)", c[3], composeNfc(c[3]));
    expect(line, "c4 == NFC(c5)", c[3], composeNfc(c[4]));
  }

  int invariant = 0;
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    // Surrogates are left out because UTF-8 has no valid encoding for them.
    if (listed[cp] || !assigned.contains(cp) || (cp >= 0xD800 && cp <= 0xDFFF)) continue;
    ++invariant;
    std::string x = utf8({cp});
    if ((decomposeNfd(x) != x || composeNfc(x) != x) && failures.size() < 20) {
      char name[16];
      std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(cp));
      failures.push_back(std::string("unlisted ") + name + " is not left alone");
    }
  }

  std::cout << "NormalizationTest.txt: " << checked << " lines checked, " << skipped
            << " skipped for characters assigned after 11.0.0; " << invariant
            << " unlisted characters checked to be invariant\n";
  RecordProperty("lines_checked", checked);
  // Without this, data with no usable line would let the test pass with nothing compared.
  EXPECT_GT(checked, 0) << "no line of the test data was checked";
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
}

struct Case {
  const char* what;
  std::string input;
  std::string expected;
};

// Bytes that are not UTF-8 pass through unchanged, each as a starter that composes with
// nothing, so they also block composition and reordering across them.
TEST(Normalize, MalformedBytesPassThroughAsStarters) {
  // The literal for the precomposed letter is split after "\xFF" because a following "e" would be
  // read as one more hex digit of the escape. In the reordering cases U+0301 has class 230 and
  // U+0316 class 220, so they swap when adjacent and stay put when 0xFF stands between them.
  const Case nfd[] = {
      {"lone continuation byte", "a\x80z", "a\x80z"},
      {"byte never in UTF-8", "\xFF", "\xFF"},
      {"truncated sequence at the end", "\xC3", "\xC3"},
      {"overlong form", "\xC0\xAF", "\xC0\xAF"},
      {"encoded surrogate", "\xED\xA0\x80", "\xED\xA0\x80"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\xF4\x90\x80\x80"},
      {"precomposed letter after a malformed byte", "\xFF\u00E9",
       "\xFF"
       "e\u0301"},
      {"no reordering across a malformed byte", "a\u0301\xFF\u0316", "a\u0301\xFF\u0316"},
      {"reordering on both sides of it", "\u0301\u0316\xFF\u0301\u0316",
       "\u0316\u0301\xFF\u0316\u0301"},
  };
  for (const Case& c : nfd) EXPECT_EQ(decomposeNfd(c.input), c.expected) << c.what;

  // U+0301 is itself encoded as CC 81, so the second case holds the bytes CC CC 81 after the "e".
  // The first CC has to be taken alone and the mark still decoded from the next two bytes, and the
  // stray byte then keeps the mark from joining the "e".
  const Case nfc[] = {
      {"malformed byte blocks composition", "e\xFF\u0301", "e\xFF\u0301"},
      {"lead byte cut short before a mark", "e\xCC\u0301", "e\xCC\u0301"},
      {"composition on both sides of it", "e\u0301\x80o\u0308", "\u00E9\x80\u00F6"},
      {"truncated three-byte sequence", "\xE3\x81", "\xE3\x81"},
  };
  for (const Case& c : nfc) EXPECT_EQ(composeNfc(c.input), c.expected) << c.what;
}

// Characters assigned after 11.0.0 are unassigned here: class 0, no decomposition, and they
// compose with nothing, although later versions give them all three.
TEST(Normalize, LaterCharactersAreInert) {
  // If U+0898 had class 230 here, U+0316 with its class 220 would move in front of both other
  // marks. As a starter it holds the order as given.
  const Case nfd[] = {
      {"U+11938 decomposes only since 13.0", "\U00011938", "\U00011938"},
      {"U+0898 (class 230 since 14.0) is a starter", "\u0301\u0898\u0316", "\u0301\u0898\u0316"},
  };
  for (const Case& c : nfd) EXPECT_EQ(decomposeNfd(c.input), c.expected) << c.what;
  // Since 13.0 this pair composes to U+11938, the character of the first case above.
  EXPECT_EQ(composeNfc("\U00011935\U00011930"), "\U00011935\U00011930");
}

std::string repeated(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// Runs of non-starters longer than any usual one are reordered stably and composed whole.
TEST(Normalize, LongRunsOfNonStarters) {
  // Classes: U+0300 and U+0301 230, U+0316 and U+0317 220, U+031B 216.
  EXPECT_EQ(
      decomposeNfd("a" + repeated("\u0301\u0316\u0300\u0317\u031B", 20)),
      "a" + repeated("\u031B", 20) + repeated("\u0316\u0317", 20) + repeated("\u0301\u0300", 20));
  // The marks of class 220 do not block U+0301, which has the higher class 230, so it reaches the
  // "a" across all 40 of them. U+0300 stays because U+00E1 has no composed form with it.
  EXPECT_EQ(composeNfc("a" + repeated("\u0316", 40) + "\u0301\u0300"),
            "\u00E1" + repeated("\u0316", 40) + "\u0300");
  // With no starter in front there is nothing to compose with, so only the reordering shows.
  EXPECT_EQ(composeNfc(repeated("\u0301\u0316", 25)),
            repeated("\u0316", 25) + repeated("\u0301", 25));
}

}  // namespace
