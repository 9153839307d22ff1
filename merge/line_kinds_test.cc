#include "line_kinds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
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

// The wide form must agree with the plain one on every line, whatever follows it in memory.
TEST(StampDigitsAtWide, AgreesWithStampDigitsAt) {
  const std::string_view alphabet(",T09x\n\0/:", 10);
  std::uint64_t state = 12345;
  auto next = [&] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<std::size_t>(state >> 33);
  };
  char bytes[kStampReadBytes];
  for (int round = 0; round < 200000; ++round) {
    for (char& c : bytes) c = alphabet[next() % alphabet.size()];
    // Lines of every length up to the bytes read and beyond, stamps often.
    std::size_t length = next() % (kStampReadBytes + 4);
    if (round % 3 == 0) {
      std::size_t comma = 3 + next() % 9;
      if (comma + 2 < kStampReadBytes) {
        bytes[comma] = ',';
        bytes[comma + 1] = 'T';
        bytes[comma + 2] = static_cast<char>('0' + next() % 10);
      }
    }
    std::string_view line(bytes, std::min(length, kStampReadBytes));
    ASSERT_EQ(stampDigitsAtWide(bytes, length), stampDigitsAt(line))
        << std::string(bytes, kStampReadBytes) << " length " << length;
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
