#include "file_scan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_files.h"

namespace {

// Each way of the search this processor can run, the widest (the one the merge takes) last.
std::vector<ScanWidth> scanWidths() {
  std::vector<ScanWidth> widths = {ScanWidth::Bytes};
  if (widestScan() != ScanWidth::Bytes) widths.push_back(ScanWidth::Sse2);
  if (widestScan() == ScanWidth::Avx2) widths.push_back(ScanWidth::Avx2);
  return widths;
}

TEST(FindNewlineThen, FindsTheFirstMatchAtEveryPositionAndLength) {
  // The wide searches look 32 and 64 positions at a time; matches on both sides of every step,
  // and ones that would run past the end, must come out the same as a byte-by-byte search,
  // with a false start (a newline and the prefix's first letter) before them or not.
  const std::string_view prefix = "AAA,snapshots,";
  for (ScanWidth width : scanWidths()) {
    for (std::size_t length = 0; length < 160; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        for (bool falseStart : {false, true}) {
          std::string text(length, 'x');
          if (falseStart && at >= 3) text.replace(at - 3, 3, "\nAA");
          const std::string match = "\n" + std::string(prefix);
          for (std::size_t i = 0; i < match.size() && at + i < length; ++i) text[at + i] = match[i];
          std::size_t expected = at + prefix.size() + 1 <= length ? at : length;
          EXPECT_EQ(findNewlineThen(text.data(), text.size(), prefix, width), expected)
              << "length " << length << ", newline at " << at << ", width "
              << static_cast<int>(width);
        }
      }
    }
  }
}

TEST(FindNewlineThen, SkipsFalseStartsAndLinesOfOtherKinds) {
  const std::string text = "x\nA\nAAA,snap\nAAA,note,x\nAAA,snapshots,5\n";
  for (ScanWidth width : scanWidths()) {
    EXPECT_EQ(findNewlineThen(text.data(), text.size(), "AAA,snapshots,", width),
              text.find("\nAAA,snapshots"));
    EXPECT_EQ(findNewlineThen(text.data(), text.size(), "ZZZZ,T", width), text.size());
  }
}

// A file whose lines cross the windows of the views: a long line, then short ones.
std::string bigFile() {
  // These lines take 16 and 11 bytes, so the marker line starts at 16 and the long one at 27; the
  // tests use both offsets.
  std::string file = "AAA,snapshots,9\nZZZZ,T0001\n";
  file += std::string(70000, 'w') + "\n";
  for (int i = 0; i < 5000; ++i) file += "CPU_ALL,T0001,12.5\n";
  file += "AAA,snapshots,7\n" + std::string(65530, 'v') + "\nZZZZ,T0002\n";
  return file;
}

// Views with small windows, mapped and read, so that every search crosses many of them.
std::vector<std::unique_ptr<InputView>> smallViews(const InputFile& in) {
  std::vector<std::unique_ptr<InputView>> views;
  views.push_back(std::make_unique<InputView>(in));
  // A mapped window gives up one page to alignment: with pages of 4096 bytes, 8192 leave a
  // capacity of 4096.
  views.push_back(
      std::make_unique<InputView>(in, InputView::Order::Forward, InputView::Access::Map, 8192));
  // A window has to be wider than the prefix searched for: 17 bytes and a prefix of 14 move the
  // search on by just 3 at a time.
  for (std::size_t bytes : {std::size_t{17}, std::size_t{100}, std::size_t{4096}}) {
    views.push_back(
        std::make_unique<InputView>(in, InputView::Order::Forward, InputView::Access::Read, bytes));
  }
  return views;
}

TEST(FindLineStart, FindsLinesAcrossWindows) {
  const std::string file = bigFile();
  Result<InputFile> in = memoryInput(file);
  ASSERT_TRUE(in);
  const auto size = static_cast<off_t>(file.size());
  const auto second = static_cast<off_t>(file.find("AAA,snapshots,7"));
  const auto marker2 = static_cast<off_t>(file.find("ZZZZ,T0002"));
  struct Case {
    off_t From;
    off_t To;
    std::string_view Prefix;
    off_t Found;
  };
  // From 0 the first line itself matches, while from 1 it is passed over; likewise 16 finds the
  // marker starting there and 17 goes on to the next.
  const Case cases[] = {
      {0, size, "AAA,snapshots,", 0},
      {1, size, "AAA,snapshots,", second},
      {16, size, "ZZZZ,T", 16},
      {17, size, "ZZZZ,T", marker2},
      {17, marker2, "ZZZZ,T", -1},  // the line must start before to
      {17, marker2 + 1, "ZZZZ,T", marker2},
      {marker2 + 1, size, "ZZZZ,T", -1},
      {0, size, "ZZZZ,T0002\nX", -1},  // a match must lie whole inside the input
  };
  // One view serves all the cases in turn, so a small window also has to jump back to earlier
  // offsets.
  for (auto& view : smallViews(*in)) {
    for (const Case& c : cases) {
      Result<off_t> found = findLineStart(*view, c.From, c.To, c.Prefix);
      ASSERT_TRUE(found);
      EXPECT_EQ(*found, c.Found) << c.Prefix << " from " << c.From << " to " << c.To << ", window "
                                 << view->capacity();
    }
    // Byte 27 opens the line of 70000 letters, which its newline makes 70001 bytes long.
    Result<off_t> end = findLineEnd(*view, 27);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, 27 + 70001);
  }
}

TEST(ReverseLines, WalksEveryLineBackwardsAcrossBlocks) {
  const std::string small = bigFile() + "\nlast line";
  const std::string large =
      bigFile() + std::string(InputView::kMapBytes + 100, 'z') + "\nlast line";
  struct Case {
    const std::string& File;
    std::size_t WindowBytes;  // 0: through a mapping
  };
  // Mapped, and read into windows smaller than a line's head (which the walk replaces by one of
  // its own), than most lines, and larger than many (small windows crawl through mebibytes: they
  // get the smaller file).
  const Case cases[] = {
      {large, 0}, {large, std::size_t{1} << 16}, {small, 7}, {small, 300}, {small, 1000}};
  for (const Case& c : cases) {
    const std::string& file = c.File;
    Result<InputFile> in = memoryInput(file);
    ASSERT_TRUE(in);
    std::vector<std::pair<off_t, off_t>> expected;
    for (std::size_t start = 0; start < file.size();) {
      std::size_t nl = file.find('\n', start);
      std::size_t end = nl == std::string::npos ? file.size() : nl + 1;
      expected.emplace_back(start, end);
      start = end;
    }
    std::optional<WindowBuffer> window;
    std::optional<ReverseLines> walk;
    if (c.WindowBytes == 0) {
      walk.emplace(*in, 0, static_cast<off_t>(file.size()));
    } else {
      window.emplace(c.WindowBytes);
      walk.emplace(*in, 0, static_cast<off_t>(file.size()), *window);
    }
    for (auto it = expected.rbegin(); it != expected.rend(); ++it) {
      Result<std::optional<Line>> line = walk->previous();
      ASSERT_TRUE(line);
      ASSERT_TRUE(*line) << "window " << c.WindowBytes;
      ASSERT_EQ((*line)->Start, it->first) << "window " << c.WindowBytes;
      ASSERT_EQ((*line)->End, it->second) << "window " << c.WindowBytes;
      EXPECT_EQ((*line)->Head, std::string_view(file).substr(
                                   it->first, std::min<off_t>(it->second - it->first, 64)));
    }
    Result<std::optional<Line>> none = walk->previous();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }
}

TEST(CountLines, CountsALastLineWithoutNewline) {
  struct Case {
    std::string_view Text;
    long long Lines;
  };
  // "a" and "a\nb" gain a line for their unterminated end; the empty text has no line at all.
  const Case cases[] = {{"", 0}, {"\n", 1}, {"a", 1}, {"a\nb", 2}, {"a\nb\n", 2}, {"\n\n\n", 3}};
  for (const Case& c : cases) {
    Result<InputFile> in = memoryInput(c.Text);
    ASSERT_TRUE(in);
    Result<long long> lines = countLines(*in);
    ASSERT_TRUE(lines);
    EXPECT_EQ(*lines, c.Lines) << c.Text;
  }
}

TEST(ReadNumberAt, ReadsANumberThatRunsAcrossWindowsButNotPastItsLine) {
  // Leading zeros that outrun a window must not count towards overflow or end the number early.
  const std::string zeros(InputView::kMapBytes + 10, '0');
  struct Case {
    std::string Text;
    off_t LineEnd;  // -1: the whole text
    NumberStatus Status;
    std::int32_t Value;
    off_t End;
  };
  // Offsets count from the text's start: the T, the zeros and "12" put the first End at
  // zeros.size() + 3. In the overflowing case all eleven nines are consumed, giving zeros.size() +
  // 12.
  const Case cases[] = {
      {"T" + zeros + "12,x", -1, NumberStatus::Read, 12, static_cast<off_t>(zeros.size()) + 3},
      {"T  -7\n8", -1, NumberStatus::Read, -7, 5},
      {"T12345", 3, NumberStatus::Read, 12, 3},    // stops at the line's end
      {"T \n12", 3, NumberStatus::Missing, 0, 3},  // the newline ends the line and the number
      {"T" + zeros + "99999999999", -1, NumberStatus::Overflow, 0,
       static_cast<off_t>(zeros.size()) + 12},
  };
  for (const Case& c : cases) {
    Result<InputFile> in = memoryInput(c.Text);
    ASSERT_TRUE(in);
    off_t lineEnd = c.LineEnd < 0 ? static_cast<off_t>(c.Text.size()) : c.LineEnd;
    Result<NumberSpan> number = readNumberAt(*in, 1, lineEnd);
    ASSERT_TRUE(number);
    EXPECT_EQ(number->Status, c.Status) << c.Text.substr(0, 20);
    if (c.Status == NumberStatus::Read) {
      EXPECT_EQ(number->Value, c.Value) << c.Text.substr(0, 20);
    }
    // An overflowing number still has a checked End, but no checked Value; for a missing one only
    // the status is compared.
    if (c.Status != NumberStatus::Missing) {
      EXPECT_EQ(number->End, c.End) << c.Text.substr(0, 20);
    }
  }
}

}  // namespace
