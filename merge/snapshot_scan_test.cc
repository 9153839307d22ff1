/*
 * Checks the three searches for snapshot numbers against inputs held in anonymous memory files.
 * Each table-driven test crosses its cases with the window sizes from windowsToTry, so the answer
 * has to be the same wherever a window happens to cut a line. The overflow test stands apart and
 * runs through a mapping only. An ASSERT guards each Result before it is dereferenced and ends its
 * whole test, while an EXPECT lets the remaining cases run.
 */
#include "snapshot_scan.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "input_view.h"
#include "test_files.h"

namespace {

// Every search runs through a mapping (no window) and through windows smaller than a line's head,
// than the long lines and than the files, and the merge's own.
std::vector<std::size_t> windowsToTry() {
  // 0 is no size: windowOf turns it into a null window, which makes the searches use a mapping.
  return {0, 7, 300, 4096, std::size_t{1} << 16};
}

std::unique_ptr<WindowBuffer> windowOf(std::size_t bytes) {
  return bytes == 0 ? nullptr : std::make_unique<WindowBuffer>(bytes);
}

std::string described(const std::string& file, std::size_t window) {
  // Cut to 40 characters, so a failing case with a line of 70000 bytes does not flood the output.
  return file.substr(0, 40) + ", window " + std::to_string(window);
}

TEST(FindSnapshotOffset, IsTheLastMarkerWhoseNumberCanBeRead) {
  struct Case {
    std::string File;
    bool Found;
    std::int32_t Offset;
  };
  // Longer than the largest window, 65536 bytes, so the search has to carry a line start across
  // window borders.
  const std::string longLine(70000, 'x');
  const std::string longerThanAWindow(InputView::kMapBytes + 5000, 'y');
  // Rows without a marker expect 0 because the search then returns a default SnapshotNumber. The
  // row with two long lines is 140012 bytes, under the 200000 limit below, so even the 7-byte
  // window runs it.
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
  for (std::size_t bytes : windowsToTry()) {
    for (const Case& c : cases) {
      // Tiny windows crawl through mebibytes: they get the small cases only.
      if (bytes != 0 && bytes < 4096 && c.File.size() > 200000) continue;
      Result<InputFile> in = memoryInput(c.File, "a.ivlo");
      ASSERT_TRUE(in);
      std::unique_ptr<WindowBuffer> window = windowOf(bytes);
      Result<SnapshotNumber> offset = findSnapshotOffset(*in, window.get());
      ASSERT_TRUE(offset) << described(c.File, bytes);
      EXPECT_EQ(offset->Found, c.Found) << described(c.File, bytes);
      EXPECT_EQ(offset->Value, c.Offset) << described(c.File, bytes);
    }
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
  // In the first row the marker starts at 6 + 13 = 19, after two header lines, and its 12 bytes
  // end at 31. ZZZZ in the middle of a line does not count. Without a final newline, End is the
  // file's size, as in the 7-byte row.
  const Case cases[] = {
      {"AAA,a\nBBBP,ZZZZ,T1\nZZZZ,T 12,x\nZZZZ,T0002\n", true, 19, 31, true, 12},
      {"ZZZZ,T7", true, 0, 7, true, 7},
      {"AAA,a\nCPU,T0001\n", false, 0, 0, false, 0},
      {"ZZZZ,Tx\nCPU,T0001\n", true, 0, 8, false, 0},
      {"", false, 0, 0, false, 0},
  };
  for (std::size_t bytes : windowsToTry()) {
    for (const Case& c : cases) {
      Result<InputFile> in = memoryInput(c.File);
      ASSERT_TRUE(in);
      std::unique_ptr<WindowBuffer> window = windowOf(bytes);
      Result<FirstMarker> marker = findFirstMarker(*in, window.get());
      const std::string what = described(c.File, bytes);
      ASSERT_TRUE(marker) << what;
      EXPECT_EQ(marker->Found, c.Found) << what;
      // Only Found matters when there is no marker.
      if (!c.Found) continue;
      EXPECT_EQ(marker->Start, c.Start) << what;
      EXPECT_EQ(marker->End, c.End) << what;
      EXPECT_EQ(marker->HasNumber, c.HasNumber) << what;
      EXPECT_EQ(marker->Number, c.Number) << what;
    }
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
  for (std::size_t bytes : windowsToTry()) {
    for (const Case& c : cases) {
      Result<InputFile> in = memoryInput("ZZZZ,T0009\n" + c.Snapshots);
      ASSERT_TRUE(in);
      std::unique_ptr<WindowBuffer> window = windowOf(bytes);
      // 11 is the length of "ZZZZ,T0009" and its newline. A search that ignored it would find 9 in
      // the rows that expect no stamp.
      Result<SnapshotNumber> stamp = findLastStamp(*in, 11, window.get());
      ASSERT_TRUE(stamp) << described(c.Snapshots, bytes);
      EXPECT_EQ(stamp->Found, c.Found) << described(c.Snapshots, bytes);
      EXPECT_EQ(stamp->Value, c.Stamp) << described(c.Snapshots, bytes);
    }
  }
}

}  // namespace
