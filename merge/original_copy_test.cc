#include "original_copy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <iterator>
#include <string>
#include <vector>

#include "merge.h"
#include "test_files.h"

namespace {

struct CopyCase {
  std::string Original;
  std::string Expected;
};

// Count lines at the start, in the middle, at the end without a newline, lookalikes, and more
// count lines than wait at a time.
std::vector<CopyCase> copyCases() {
  const std::string big(5 << 20, 'b');  // beyond the search's steps and the copy's
  using Case = CopyCase;
  std::string many, manyExpected;
  for (int i = 0; i < 3000; ++i) {
    many += "AAA,snapshots," + std::to_string(i) + "\nCPU,T0001\n";
    manyExpected += "AAA,snapshots,180\nCPU,T0001\n";
  }
  const Case cases[] = {
      {"AAA,snapshots,3\nZZZZ,T0001\n", "AAA,snapshots,180\nZZZZ,T0001\n"},
      {"AAA,x\nAAA,snapshots,3\nAAA,snapshots,\nZZZZ,T0001\n",
       "AAA,x\nAAA,snapshots,180\nAAA,snapshots,180\nZZZZ,T0001\n"},
      {"ZZZZ,T0001\n" + big + "\nAAA,snapshots,3 and more\n" + big,
       "ZZZZ,T0001\n" + big + "\nAAA,snapshots,180\n" + big},
      {"ZZZZ,T0001\nAAA,snapshots,3", "ZZZZ,T0001\nAAA,snapshots,180\n"},  // brings its newline
      {"ZZZZ,T0001\n AAA,snapshots,3\nXAAA,snapshots,3\n",
       "ZZZZ,T0001\n AAA,snapshots,3\nXAAA,snapshots,3\n"},
      {std::string("ZZZZ,T0001\n\0AAA,snapshots,1\n", 28),
       std::string("ZZZZ,T0001\n\0AAA,snapshots,1\n", 28)},
      {"ZZZZ,T0001\n" + big, "ZZZZ,T0001\n" + big},
      {many, manyExpected},  // more count lines than wait at a time
      {"", ""},
  };
  return std::vector<CopyCase>(std::begin(cases), std::end(cases));
}

TEST(CopyOriginal, ReplacesEveryCountLineAndCopiesAllElse) {
  for (const CopyCase& c : copyCases()) {
    Result<InputFile> in = memoryInput(c.Original, "a.ivlo");
    ASSERT_TRUE(in);
    int outFd = memoryFile("");
    ASSERT_GE(outFd, 0);
    const std::string replacement = countLine(180);
    Result<std::unique_ptr<ReadingThread>> reading =
        ReadingThread::start(*in, replacement.size(), std::nullopt);
    ASSERT_TRUE(reading);
    int steps = 0;
    Output out(outFd, "memory");
    Result<OriginalLayout> layout =
        copyOriginal(*in, replacement, **reading, out, [&] { ++steps; });
    ASSERT_TRUE(layout) << layout.failure().Message;
    ASSERT_TRUE(out.flush());
    EXPECT_EQ(out.atLineStart(), c.Expected.empty() || c.Expected.back() == '\n');
    EXPECT_GT(steps, 0);
    const std::string what = c.Original.substr(0, 60);
    EXPECT_EQ(layout->Length, static_cast<off_t>(c.Expected.size())) << what;
    EXPECT_EQ(layout->EndsLine, c.Expected.empty() || c.Expected.back() == '\n') << what;
    EXPECT_TRUE(fileContent(outFd) == c.Expected) << what;
    ::close(outFd);
  }
}

// The same cases on this thread alone, with windows that cut count lines and their prefixes
// anywhere (the smallest just wider than the prefix and the newline before it).
TEST(CopyOriginalInTurn, ReplacesEveryCountLineAndCopiesAllElse) {
  const std::string replacement = countLine(180);
  for (const CopyCase& c : copyCases()) {
    for (std::size_t window :
         {std::size_t{16}, std::size_t{17}, std::size_t{100}, std::size_t{0}}) {
      // Narrow windows crawl through mebibytes: they get the small cases only.
      if (window != 0 && window < 100 && c.Original.size() > 100000) continue;
      Result<InputFile> in = memoryInput(c.Original, "a.ivlo");
      ASSERT_TRUE(in);
      int outFd = memoryFile("");
      ASSERT_GE(outFd, 0);
      Output out(outFd, "memory");
      WindowBuffer buffer(window == 0 ? kInTurnPieceBytes : window);
      Result<> copied = copyOriginalInTurn(*in, replacement, out, buffer);
      ASSERT_TRUE(copied) << copied.failure().Message;
      ASSERT_TRUE(out.flush());
      const std::string what = c.Original.substr(0, 60) + ", window " + std::to_string(window);
      EXPECT_EQ(out.atLineStart(), c.Expected.empty() || c.Expected.back() == '\n') << what;
      EXPECT_TRUE(fileContent(outFd) == c.Expected) << what;
      ::close(outFd);
    }
  }
}

TEST(CountLine, IsThePrefixAndTheNumber) {
  EXPECT_EQ(countLine(180), "AAA,snapshots,180\n");
  EXPECT_EQ(countLine(-9), "AAA,snapshots,-9\n");
}

}  // namespace
