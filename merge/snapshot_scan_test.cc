#include "snapshot_scan.h"

#include <gtest/gtest.h>

#include <string>

#include "test_files.h"

namespace {

TEST(FindSnapshotOffset, IsTheLastMarkerWhoseNumberCanBeRead) {
  struct Case {
    std::string File;
    bool Found;
    std::int32_t Offset;
  };
  const std::string longLine(70000, 'x');  // longer than a block of the backward walk
  const Case cases[] = {
      {"ZZZZ,T0001,a\nCPU,T0001\nZZZZ,T0120,b\nCPU,T0120,1\n", true, 120},
      {"ZZZZ,T0120\nZZZZ,T0005\n", true, 5},       // out of order: the last one counts
      {"ZZZZ,T0007\nZZZZ,Tx\nZZZZ,T\n", true, 7},  // unreadable ones change nothing
      {"ZZZZ,T 12,a\n", true, 12},
      {"ZZZZ,T-3,a\n", true, -3},
      {"ZZZZ,T0000,a\n", true, 0},  // found, and 0: the merge refuses it
      {"ZZZZ,T0009\n" + longLine + "\n" + longLine, true, 9},
      {"ZZZZ,T0042", true, 42},  // no final newline
      {"AAA,snapshots,3\nCPU,T0001\n ZZZZ,T0001\n", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    InputFile in;
    ASSERT_TRUE(memoryInput(in, c.File, "a.ivlo"));
    SnapshotNumber offset;
    ASSERT_FALSE(findSnapshotOffset(in, offset)) << c.File.substr(0, 40);
    EXPECT_EQ(offset.Found, c.Found) << c.File.substr(0, 40);
    EXPECT_EQ(offset.Value, c.Offset) << c.File.substr(0, 40);
  }
}

TEST(FindSnapshotOffset, AnOverflowingLastMarkerFailsWithItsLine) {
  InputFile in;
  ASSERT_TRUE(memoryInput(in, "AAA,x\nZZZZ,T0001\nZZZZ,T2147483648,a\nCPU,T0001\n", "a.ivlo"));
  SnapshotNumber offset;
  auto failure = findSnapshotOffset(in, offset);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->Status, kExitData);
  EXPECT_EQ(failure->Message, "ivlomerge: a.ivlo:3: snapshot number does not fit in 32 bits\n");
}

TEST(FindFirstMarker, FindsTheFirstMarkerAndTheSpanOfItsNumber) {
  InputFile in;
  std::string file = "AAA,a\nBBBP,ZZZZ,T1\nZZZZ,T 12,x\nZZZZ,T0002\n";
  ASSERT_TRUE(memoryInput(in, file));
  FirstMarker marker;
  ASSERT_FALSE(findFirstMarker(in, marker));
  ASSERT_TRUE(marker.Found);
  EXPECT_EQ(marker.Start, 19);
  EXPECT_EQ(marker.End, 31);
  EXPECT_TRUE(marker.HasNumber);
  EXPECT_EQ(marker.Number, 12);
  EXPECT_EQ(marker.NumberEnd, 19 + 9);

  InputFile none;
  ASSERT_TRUE(memoryInput(none, "AAA,a\nCPU,T0001\n"));
  ASSERT_FALSE(findFirstMarker(none, marker));
  EXPECT_FALSE(marker.Found);

  InputFile unreadable;
  ASSERT_TRUE(memoryInput(unreadable, "ZZZZ,Tx\nCPU,T0001\n"));
  ASSERT_FALSE(findFirstMarker(unreadable, marker));
  EXPECT_TRUE(marker.Found);
  EXPECT_FALSE(marker.HasNumber);
}

TEST(FindLastStamp, IsTheLastStampedLineAfterTheGivenStart) {
  struct Case {
    std::string Snapshots;  // follows a first marker line of 11 bytes
    bool Found;
    std::int32_t Stamp;
  };
  const Case cases[] = {
      {"CPU,T0001\nCPU,T0060,1\nBBBP,002,x\n\n", true, 60},
      {"CPU,T0060\nZZZZ,T0061,x\nAB,T0099\n", true, 61},  // a marker is stamped; comma at 2 is not
      {"BBBP,1\n", false, 0},
      {"", false, 0},
      {"CPU,T0005\n" + std::string(70000, 'y') + "\n", true, 5},
  };
  for (const Case& c : cases) {
    InputFile in;
    ASSERT_TRUE(memoryInput(in, "ZZZZ,T0009\n" + c.Snapshots));
    SnapshotNumber stamp;
    ASSERT_FALSE(findLastStamp(in, 11, stamp));
    EXPECT_EQ(stamp.Found, c.Found) << c.Snapshots.substr(0, 40);
    EXPECT_EQ(stamp.Value, c.Stamp) << c.Snapshots.substr(0, 40);
  }
}

}  // namespace
