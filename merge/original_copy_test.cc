#include "original_copy.h"

#include <gtest/gtest.h>

#include <string>

#include "test_files.h"

namespace {

// Also checks that the layout announced before the copy ends is what the copy writes.
TEST(CopyOriginal, ReplacesEveryCountLineAndCopiesAllElse) {
  const std::string big(200000, 'b');  // beyond the scan's reads and the copy's steps
  struct Case {
    std::string Original;
    std::string Expected;
  };
  const Case cases[] = {
      {"AAA,snapshots,3\nZZZZ,T0001\n", "AAA,snapshots,180\nZZZZ,T0001\n"},
      {"AAA,x\nAAA,snapshots,3\nAAA,snapshots,\nZZZZ,T0001\n",
       "AAA,x\nAAA,snapshots,180\nAAA,snapshots,180\nZZZZ,T0001\n"},
      {"ZZZZ,T0001\n" + big + "\nAAA,snapshots,3 and more\n" + big,
       "ZZZZ,T0001\n" + big + "\nAAA,snapshots,180\n" + big},
      {"ZZZZ,T0001\nAAA,snapshots,3", "ZZZZ,T0001\nAAA,snapshots,180\n"},  // newline added
      {"ZZZZ,T0001\n AAA,snapshots,3\nXAAA,snapshots,3\n",
       "ZZZZ,T0001\n AAA,snapshots,3\nXAAA,snapshots,3\n"},
      {std::string("ZZZZ,T0001\n\0AAA,snapshots,1\n", 28),
       std::string("ZZZZ,T0001\n\0AAA,snapshots,1\n", 28)},
      {"ZZZZ,T0001\n" + big, "ZZZZ,T0001\n" + big},
  };
  for (const Case& c : cases) {
    InputFile in;
    ASSERT_TRUE(memoryInput(in, c.Original, "a.ivlo"));
    int outFd = memoryFile("");
    ASSERT_GE(outFd, 0);
    int announced = 0;
    OriginalLayout layout;
    {
      Output out(outFd, "memory");
      ASSERT_FALSE(copyOriginal(in, 180, out, [&](const OriginalLayout& found) {
        ++announced;
        layout = found;
      }));
      ASSERT_FALSE(out.flush());
      EXPECT_EQ(out.atLineStart(), c.Expected.back() == '\n');
    }
    EXPECT_EQ(announced, 1);
    EXPECT_EQ(layout.Length, static_cast<off_t>(c.Expected.size())) << c.Original.substr(0, 60);
    EXPECT_EQ(layout.EndsLine, c.Expected.back() == '\n') << c.Original.substr(0, 60);
    EXPECT_EQ(fileContent(outFd), c.Expected) << c.Original.substr(0, 60);
    ::close(outFd);
  }
}

}  // namespace
