/*
 * Feeds small and very long inputs, held in memory files, to the three searches for snapshot
 * numbers: the last readable marker, the first marker, and the last stamp from a given byte on.
 * Tables pair each input with the expected result, and a separate test covers a number too large
 * to hold. The long inputs make the searches work on lines far larger than the few bytes that
 * identify them.
 */
#include "snapshot_scan.h"

#include <gtest/gtest.h>

#include <string>

#include "input_view.h"
#include "test_files.h"

namespace {

TEST(FindSnapshotOffset, IsTheLastMarkerWhoseNumberCanBeRead) {
  struct Case {
    std::string File;
    bool Found;
    std::int32_t Offset;
  };
  const std::string longLine(70000, 'x');
  // More than kMapBytes long, so no single stretch of that size holds the whole line. The search
  // has to cross two such lines backwards to reach the marker.
  const std::string longerThanAWindow(InputView::kMapBytes + 5000, 'y');
  // A row without a marker expects 0, the default Value, and so does T0000; only Found tells them
  // apart. The 100000 zeros put 42 far behind the line's start, and leading zeros must not count
  // as overflow.
  const Case cases[] = {
      {"ZZZZ,T0001,a\nCPU,T0001\nZZZZ,T0120,b\nCPU,T0120,1\n", true, 120},
      {"ZZZZ,T0120\nZZZZ,T0005\n", true, 5},       // out of order: the last one counts
      {"ZZZZ,T0007\nZZZZ,Tx\nZZZZ,T\n", true, 7},  // unreadable ones change nothing
      {"ZZZZ,T 12,a\n", true, 12},
      {"ZZZZ,T-3,a\n", true, -3},
      {"ZZZZ,T0000,a\n", true, 0},  // found, and 0: the merge refuses it
      {"ZZZZ,T0009\n" + longLine + "\n" + longLine, true, 9},
      {"ZZZZ,T0011\n" + longerThanAWindow + "\n" + longerThanAWindow, true, 11},
      {"ZZZZ,T" + std::string(100000, '0') + "42,x\n", true, 42},  // the number runs on
      {"ZZZZ,T0042", true, 42},                                    // no final newline
      {"AAA,snapshots,3\nCPU,T0001\n ZZZZ,T0001\n", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    Result<InputFile> in = memoryInput(c.File, "a.ivlo");
    ASSERT_TRUE(in);
    Result<SnapshotNumber> offset = findSnapshotOffset(*in);
    ASSERT_TRUE(offset) << c.File.substr(0, 40);
    // Cut to 40 characters because some of these files are over 100000 bytes long.
    EXPECT_EQ(offset->Found, c.Found) << c.File.substr(0, 40);
    EXPECT_EQ(offset->Value, c.Offset) << c.File.substr(0, 40);
  }
}

TEST(FindSnapshotOffset, AnOverflowingLastMarkerFailsWithItsLine) {
  Result<InputFile> in =
      memoryInput("AAA,x\nZZZZ,T0001\nZZZZ,T2147483648,a\nCPU,T0001\n", "a.ivlo");
  ASSERT_TRUE(in);
  Result<SnapshotNumber> offset = findSnapshotOffset(*in);
  ASSERT_FALSE(offset);
  EXPECT_EQ(offset.failure().Status, kExitData);
  EXPECT_EQ(offset.failure().Message,
            "ivlomerge: a.ivlo:3: snapshot number does not fit in 32 bits\n");
}

TEST(FindFirstMarker, FindsTheFirstMarkerAndItsNumber) {
  struct Case {
    std::string File;
    bool Found;
    off_t Start;
    off_t End;
    bool HasNumber;
    std::int32_t Number;
  };
  // In the first row the lines before the marker take 6 and 13 bytes, so it starts at 19, and its
  // own 12 bytes end at 31. The ZZZZ within the BBBP line does not count, as it does not open the
  // line. With no final newline, End is the file's size, 7.
  const Case cases[] = {
      {"AAA,a\nBBBP,ZZZZ,T1\nZZZZ,T 12,x\nZZZZ,T0002\n", true, 19, 31, true, 12},
      {"ZZZZ,T7", true, 0, 7, true, 7},
      {"AAA,a\nCPU,T0001\n", false, 0, 0, false, 0},
      {"ZZZZ,Tx\nCPU,T0001\n", true, 0, 8, false, 0},
      {"", false, 0, 0, false, 0},
  };
  for (const Case& c : cases) {
    Result<InputFile> in = memoryInput(c.File);
    ASSERT_TRUE(in);
    Result<FirstMarker> marker = findFirstMarker(*in);
    ASSERT_TRUE(marker) << c.File;
    EXPECT_EQ(marker->Found, c.Found) << c.File;
    // Without a marker the search returns before it sets the other fields.
    if (!c.Found) continue;
    EXPECT_EQ(marker->Start, c.Start) << c.File;
    EXPECT_EQ(marker->End, c.End) << c.File;
    EXPECT_EQ(marker->HasNumber, c.HasNumber) << c.File;
    EXPECT_EQ(marker->Number, c.Number) << c.File;
  }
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
    Result<InputFile> in = memoryInput("ZZZZ,T0009\n" + c.Snapshots);
    ASSERT_TRUE(in);
    // The leading marker line fills bytes 0 to 10, so 11 is the start of the next line. Its own
    // T0009 must stay out of the search: the rows without a later stamp expect nothing found, not
    // 9.
    Result<SnapshotNumber> stamp = findLastStamp(*in, 11);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->Found, c.Found) << c.Snapshots.substr(0, 40);
    EXPECT_EQ(stamp->Value, c.Stamp) << c.Snapshots.substr(0, 40);
  }
}

}  // namespace
