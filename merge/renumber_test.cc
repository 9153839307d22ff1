#include "renumber.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

TEST(FormatSnapshotNumber, WritesAtLeastFourDigits) {
  struct Case {
    std::int32_t Value;
    std::string_view Text;
  };
  const Case cases[] = {
      {0, "0000"},    {7, "0007"},        {132, "0132"},
      {9999, "9999"}, {10000, "10000"},   {2147483647, "2147483647"},
      {-5, "-0005"},  {-12345, "-12345"}, {-2147483647 - 1, "-2147483648"},
  };
  for (const Case& c : cases) {
    char out[kMaxNumberText];
    std::size_t n = formatSnapshotNumber(c.Value, out);
    EXPECT_EQ(std::string_view(out, n), c.Text) << c.Value;
  }
}

TEST(AddOffset, FailsOutside32Bits) {
  EXPECT_EQ(addOffset(12, 120), 132);
  EXPECT_EQ(addOffset(2147483547, 100), 2147483647);
  EXPECT_EQ(addOffset(2147483548, 100), std::nullopt);
  EXPECT_EQ(addOffset(-2147483647 - 1, -1), std::nullopt);
  EXPECT_EQ(addOffset(-3, 120), 117);
}

struct RewriteCase {
  std::string_view Line;
  std::size_t Begin;
  std::size_t End;
  std::int32_t Value;
  std::string_view Expected;
};

const RewriteCase kRewrites[] = {
    {"CPU_ALL,T0002,12.5,3.1\n", 9, 13, 122, "CPU_ALL,T0122,12.5,3.1\n"},
    {"CPU_ALL,T9999,1\n", 9, 13, 10000, "CPU_ALL,T10000,1\n"},  // wider: the rest moves on
    {"CPU_ALL,T12,1\n", 9, 11, 132, "CPU_ALL,T0132,1\n"},       // narrow number, padded
    {"CPU_ALL,T123456,1\n", 9, 15, 123576, "CPU_ALL,T123576,1\n"},
    {"CPU_ALL,T0000000012,1\n", 9, 19, 132, "CPU_ALL,T0132,1\n"},  // narrower: moves back
    {"ZZZZ,T 12,12:00:00\n", 6, 9, 132, "ZZZZ,T0132,12:00:00\n"},  // white space is replaced
    {"ZZZZ,T-3,12:00:00\n", 6, 8, 117, "ZZZZ,T0117,12:00:00\n"},
    {"MEM,T5", 5, 6, 125, "MEM,T0125"},  // no newline, number at the end
};

TEST(RewriteNumber, ReplacesTheWholeNumberAndKeepsEveryOtherByte) {
  for (const RewriteCase& c : kRewrites) {
    std::vector<char> out(c.Line.size() + kMaxNumberText);
    std::size_t n = rewriteNumber(c.Line, c.Begin, c.End, c.Value, out.data());
    EXPECT_EQ(std::string_view(out.data(), n), c.Expected) << c.Line;
  }
}

// The converter rewrites inside its read buffer: the new line starts on the old one or before
// it, by at least as much as it grew.
TEST(RewriteNumber, WorksInPlaceAndIntoTheRoomBeforeTheLine) {
  for (const RewriteCase& c : kRewrites) {
    std::ptrdiff_t growth =
        static_cast<std::ptrdiff_t>(c.Expected.size()) - static_cast<std::ptrdiff_t>(c.Line.size());
    std::size_t least = growth > 0 ? static_cast<std::size_t>(growth) : 0;
    std::size_t room = least + 3;
    for (std::size_t back = least; back <= room; ++back) {
      std::vector<char> buf(room + c.Line.size(), '#');
      std::memcpy(buf.data() + room, c.Line.data(), c.Line.size());
      std::string_view line(buf.data() + room, c.Line.size());
      char* dst = buf.data() + room - back;
      std::size_t n = rewriteNumber(line, c.Begin, c.End, c.Value, dst);
      EXPECT_EQ(std::string_view(dst, n), c.Expected)
          << c.Line << " written " << back << " bytes before";
    }
  }
}

}  // namespace
