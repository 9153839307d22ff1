#include "line_kinds.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

constexpr std::size_t kNone = std::string_view::npos;

TEST(StampDigitsAt, FindsTheSmallestCommaFromThreeToEleven) {
  struct Case {
    std::string_view Line;
    std::size_t Digits;
  };
  const Case cases[] = {
      {"CPU_ALL,T0002,12.5,3.1", 9},
      {"MEM,T0002,7", 5},                      // comma at 3, the first position looked at
      {"TOP,0012345,T0002,1.0", 13},           // comma at 11, the last
      {"AB,T0002,7", kNone},                   // comma at 2
      {"ABCDEFGHIJKL,T0002,7", kNone},         // comma at 12
      {"ZZZZ,T0001,12:00:00,01-JAN-2026", 6},  // a marker line is stamped
      {"ZZZZ,T 12,12:00:00", kNone},           // no digit after the T
      {"ZZZZ,Tx,T0005,1", 9},                  // the next comma position that fits
      {"CPU,T0001,T0002", 5},                  // the smallest position wins
      {"BBBP,001,uname,x", kNone},
      {"MEM,t0002,7", kNone},  // lower-case t is not a stamp
      {"MEM,T", kNone},        // the digit would lie past the line
      {"MEM,T9", 5},           // all three inside the line, no newline
      {"", kNone},
      {"ABC", kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stampDigitsAt(c.Line), c.Digits) << c.Line;
  }
}

TEST(LineKinds, MarkerAndCountLinesAreRecognisedByTheirStart) {
  struct Case {
    std::string_view Line;
    bool Marker;
    bool Count;
  };
  const Case cases[] = {
      {"ZZZZ,T0001,12:00:00", true, false}, {"ZZZZ,T", true, false},
      {"ZZZZ,t0001", false, false},         {" ZZZZ,T0001", false, false},
      {"AAA,snapshots,120", false, true},   {"AAA,snapshots,", false, true},
      {"AAA,snapshot,120", false, false},   {"AAA,note,merged file a starts here", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isMarkerLine(c.Line), c.Marker) << c.Line;
    EXPECT_EQ(isCountLine(c.Line), c.Count) << c.Line;
  }
}

}  // namespace
