#include "file_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "test_files.h"

namespace {

TEST(FindNewlineThen, FindsTheFirstMatchAtEveryPositionAndLength) {
  // The wide search looks sixteen positions at a time; matches on both sides of every step,
  // and ones that would run past the end, must come out the same as a byte-by-byte search.
  const std::string_view prefix = "AAA,snapshots,";
  for (std::size_t length = 0; length < 60; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      std::string text(length, 'x');
      const std::string match = "\n" + std::string(prefix);
      for (std::size_t i = 0; i < match.size() && at + i < length; ++i) text[at + i] = match[i];
      std::size_t expected = at + prefix.size() + 1 <= length ? at : length;
      EXPECT_EQ(findNewlineThen(text.data(), text.size(), prefix), expected)
          << "length " << length << ", newline at " << at;
    }
  }
}

TEST(FindNewlineThen, SkipsFalseStartsAndLinesOfOtherKinds) {
  const std::string text = "x\nA\nAAA,snap\nAAA,note,x\nAAA,snapshots,5\n";
  EXPECT_EQ(findNewlineThen(text.data(), text.size(), "AAA,snapshots,"),
            text.find("\nAAA,snapshots"));
  EXPECT_EQ(findNewlineThen(text.data(), text.size(), "ZZZZ,T"), text.size());
}

// A file whose lines cross the 64 KiB reads of the scans: a long line, then short ones.
std::string bigFile() {
  std::string file = "AAA,snapshots,9\nZZZZ,T0001\n";
  file += std::string(70000, 'w') + "\n";
  for (int i = 0; i < 5000; ++i) file += "CPU_ALL,T0001,12.5\n";
  file += "AAA,snapshots,7\n" + std::string(65530, 'v') + "\nZZZZ,T0002\n";
  return file;
}

TEST(FindLineStartingWith, FindsLinesAcrossReadBoundaries) {
  std::string file = bigFile();
  InputFile in;
  ASSERT_TRUE(memoryInput(in, file));
  off_t found = -1;
  ASSERT_FALSE(findLineStartingWith(in, 0, "AAA,snapshots,", found));
  EXPECT_EQ(found, 0);
  ASSERT_FALSE(findLineStartingWith(in, 16, "AAA,snapshots,", found));
  EXPECT_EQ(found, static_cast<off_t>(file.find("AAA,snapshots,7")));
  ASSERT_FALSE(findLineStartingWith(in, 16, "ZZZZ,T", found));
  EXPECT_EQ(found, 16);
  ASSERT_FALSE(findLineStartingWith(in, 17, "ZZZZ,T", found));
  EXPECT_EQ(found, static_cast<off_t>(file.find("ZZZZ,T0002")));
  ASSERT_FALSE(findLineStartingWith(in, found + 1, "ZZZZ,T", found));
  EXPECT_EQ(found, -1);
  off_t end = 0;
  ASSERT_FALSE(findLineEnd(in, 27, end));
  EXPECT_EQ(end, 27 + 70001);
}

TEST(ReverseLines, WalksEveryLineBackwardsAcrossBlocks) {
  std::string file = bigFile() + "last line without newline";
  InputFile in;
  ASSERT_TRUE(memoryInput(in, file));
  std::vector<std::pair<off_t, off_t>> expected;
  for (std::size_t start = 0; start < file.size();) {
    std::size_t nl = file.find('\n', start);
    std::size_t end = nl == std::string::npos ? file.size() : nl + 1;
    expected.emplace_back(start, end);
    start = end;
  }
  ReverseLines lines(in, 0, static_cast<off_t>(file.size()));
  for (auto it = expected.rbegin(); it != expected.rend(); ++it) {
    bool found = false;
    off_t start = 0, end = 0;
    std::string_view head;
    ASSERT_FALSE(lines.previous(found, start, end, head));
    ASSERT_TRUE(found);
    ASSERT_EQ(start, it->first);
    ASSERT_EQ(end, it->second);
    EXPECT_EQ(head, std::string_view(file).substr(start, std::min<off_t>(end - start, 64)));
  }
  bool found = true;
  off_t start = 0, end = 0;
  std::string_view head;
  ASSERT_FALSE(lines.previous(found, start, end, head));
  EXPECT_FALSE(found);
}

TEST(CountLines, CountsALastLineWithoutNewline) {
  struct Case {
    std::string_view Text;
    long long Lines;
  };
  const Case cases[] = {{"", 0}, {"\n", 1}, {"a", 1}, {"a\nb", 2}, {"a\nb\n", 2}, {"\n\n\n", 3}};
  for (const Case& c : cases) {
    InputFile in;
    ASSERT_TRUE(memoryInput(in, c.Text));
    long long lines = -1;
    ASSERT_FALSE(countLines(in, lines));
    EXPECT_EQ(lines, c.Lines) << c.Text;
  }
}

}  // namespace
