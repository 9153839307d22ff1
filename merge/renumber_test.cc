/*
 * Checks the number text against both fixed strings and the C library's own "%04d", and the offset
 * sum at both ends of the 32-bit range.
 */
#include "renumber.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

TEST(FormatSnapshotNumber, WritesWhatPercentZeroFourDWrites) {
  struct Case {
    std::int32_t Value;
    std::string_view Text;
  };
  const Case cases[] = {
      {0, "0000"},
      {7, "0007"},
      {132, "0132"},
      {9999, "9999"},
      {10000, "10000"},
      {2147483647, "2147483647"},
      // The sign counts towards the width of four.
      {-5, "-005"},
      {-7, "-007"},
      {-99, "-099"},
      {-123, "-123"},
      {-1234, "-1234"},
      {-12345, "-12345"},
      {-2147483647 - 1, "-2147483648"},
  };
  for (const Case& c : cases) {
    // Exactly as long as the longest case, "-2147483648". No terminating null is written, so the
    // comparisons go by the returned length.
    char out[kMaxNumberText];
    std::size_t n = formatSnapshotNumber(c.Value, out);
    EXPECT_EQ(std::string_view(out, n), c.Text) << c.Value;
    char printed[16];
    std::snprintf(printed, sizeof printed, "%04d", c.Value);
    EXPECT_EQ(std::string_view(out, n), printed) << c.Value;
  }
}

TEST(AddOffset, FailsOutside32Bits) {
  EXPECT_EQ(addOffset(12, 120), 132);
  // The sum is exactly the 32-bit maximum; starting one higher, below, gives nothing.
  EXPECT_EQ(addOffset(2147483547, 100), 2147483647);
  EXPECT_EQ(addOffset(2147483548, 100), std::nullopt);
  EXPECT_EQ(addOffset(-2147483647 - 1, -1), std::nullopt);
  EXPECT_EQ(addOffset(-3, 120), 117);
  EXPECT_EQ(addOffset(1, -10), -9);
}

}  // namespace
