/*
 * Checks the threaded conversion against text built independently by raised(), which says what
 * snapshots() must turn into for a given offset. The tests vary the worker count and the segment
 * size, so that segment borders fall in many places, and compare the whole output, the counts, and
 * what is left in the file after a line that cannot be converted.
 */
#include "parallel_conversion.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <string>

#include "test_files.h"

namespace {

// Snapshots of varied lines: long and short, dropped and kept, stamps that grow.
std::string snapshots(int count) {
  std::string text;
  // Stamps are written without padding, T1 and not T0001, and each third snapshot ends with a BBBP
  // line that the conversion drops. The TOP lines carry 0 to 240 extra characters.
  for (int i = 1; i <= count; ++i) {
    std::string n = std::to_string(i);
    text += "ZZZZ,T" + n + ",12:00:00\n";
    text += "CPU_ALL,T" + n + ",12.5,3.1\n";
    text +=
        "TOP,0012345,T" + n + "," + std::string(static_cast<std::size_t>(i % 7) * 40, '1') + "\n";
    if (i % 3 == 0) text += "BBBP,001,dropped\n";
  }
  return text;
}

// The expected text for snapshots(count): no BBBP lines, and stamps raised by offset and padded to
// four digits. With offset 7, T1 becomes T0008; with 9990, T9 becomes T9999 and T10 becomes
// T10000, so lines also grow past four digits.
std::string raised(int count, int offset) {
  std::string text;
  auto stamp = [&](int i) {
    std::string n = std::to_string(i + offset);
    return std::string(n.size() < 4 ? 4 - n.size() : 0, '0') + n;
  };
  for (int i = 1; i <= count; ++i) {
    text += "ZZZZ,T" + stamp(i) + ",12:00:00\n";
    text += "CPU_ALL,T" + stamp(i) + ",12.5,3.1\n";
    text += "TOP,0012345,T" + stamp(i) + "," +
            std::string(static_cast<std::size_t>(i % 7) * 40, '1') + "\n";
  }
  return text;
}

TEST(ParallelConversion, WritesWhatOneConversionWritesInFileOrder) {
  const std::string header = "AAA,progname,ivlo\nCPU_ALL,CPU Total\n";
  const std::string file = header + snapshots(300);
  const std::string expected = raised(300, 9990);
  for (unsigned workers : {1u, 2u, 4u}) {
    // Segments of 7 bytes are shorter than any line, so many own no line start and give empty
    // results. One of 1 MiB holds the whole input, which also cuts the workers to one.
    for (off_t segment : {off_t{7}, off_t{100}, off_t{4096}, off_t{1} << 20}) {
      InputFile in;
      ASSERT_TRUE(memoryInput(in, file));
      int outFd = memoryFile("");
      ASSERT_GE(outFd, 0);
      ExtraCounts counts;
      {
        ParallelConversion conversion(in, static_cast<off_t>(header.size()), 9990, workers,
                                      segment);
        Output out(outFd, "memory");
        ASSERT_FALSE(conversion.drainTo(out));
        ASSERT_FALSE(out.flush());
        // Copied out because the conversion is destroyed at the end of this scope, before the
        // checks.
        counts = conversion.counts();
      }
      EXPECT_EQ(fileContent(outFd), expected) << workers << " workers, segments of " << segment;
      // 300 snapshots have 900 kept lines and 100 dropped ones. The marker line where the
      // conversion starts is in neither count, which leaves 999 and 899.
      EXPECT_EQ(counts.LaterLines, 300 * 3 + 100 - 1);
      EXPECT_EQ(counts.Converted, 300 * 3 - 1);
      ::close(outFd);
    }
  }
}

// Results of several mebibytes, after bytes already in the output: a positioned output gets
// them in pieces cut at aligned offsets, an appending one as they come; both the same bytes.
TEST(ParallelConversion, CutsItsWritesAnywhereWithoutChangingWhatIsWritten) {
  const std::string header = "AAA,progname,ivlo\n";
  const std::string file = header + snapshots(20000);
  const std::string expected = raised(20000, 7);
  // An odd length, so the converted data does not start at a round offset.
  const std::string before(12345, '#');
  // Guards the test itself: shorter output might not reach the cuts between writes.
  ASSERT_GT(expected.size(), std::size_t{3} << 20);
  for (bool append : {false, true}) {
    for (unsigned workers : {1u, 4u}) {
      for (off_t segment : {off_t{4096}, off_t{333333}, off_t{1} << 20}) {
        InputFile in;
        ASSERT_TRUE(memoryInput(in, file));
        int fd = memoryFile(before);
        ASSERT_GE(fd, 0);
        // Opening through /proc gives a second open file description, with its own offset and
        // O_APPEND, on the same memory file; fd itself stays without the flag.
        int outFd = append ? ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(),
                                    O_WRONLY | O_APPEND | O_CLOEXEC)
                           : fd;
        ASSERT_GE(outFd, 0);
        {
          ParallelConversion conversion(in, static_cast<off_t>(header.size()), 7, workers, segment);
          Output out(outFd, "memory");
          EXPECT_EQ(out.positioned(), !append);
          ASSERT_FALSE(conversion.drainTo(out));
          ASSERT_FALSE(out.finish());
        }
        EXPECT_TRUE(fileContent(fd) == before + expected)
            << (append ? "appending, " : "positioned, ") << workers << " workers, segments of "
            << segment;
        // The descriptor must end up after the data, so that whoever writes to it next continues
        // there.
        EXPECT_EQ(::lseek(outFd, 0, SEEK_CUR), static_cast<off_t>(before.size() + expected.size()));
        if (outFd != fd) ::close(outFd);
        ::close(fd);
      }
    }
  }
}

TEST(ParallelConversion, StopsAtTheFirstBadLineHavingWrittenTheLinesBefore) {
  // Before the bad line: less than a mebibyte of output, and several.
  for (int goodSnapshots : {50, 12000}) {
    const std::string good = snapshots(goodSnapshots);
    // 2147483647 is the largest 32-bit signed value, so adding the offset of 9990 overflows. Good
    // snapshots follow the bad line; other workers may already have converted them, yet none may
    // reach the output.
    const std::string file = good + "CPU,T2147483647,1\n" + snapshots(50);
    const std::string badLine =
        "b.ivlo:" + std::to_string(std::count(good.begin(), good.end(), '\n') + 1) + ":";
    for (unsigned workers : {1u, 3u}) {
      InputFile in;
      ASSERT_TRUE(memoryInput(in, file));
      int outFd = memoryFile("");
      ASSERT_GE(outFd, 0);
      std::optional<Failure> failure;
      {
        ParallelConversion conversion(in, 0, 9990, workers, goodSnapshots > 50 ? 100000 : 64);
        Output out(outFd, "memory");
        failure = conversion.drainTo(out);
        // Even after a failure, the Output may still hold gathered small pieces, which have to be
        // in the file before it is compared.
        ASSERT_FALSE(out.flush());
      }
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->Status, kExitData);
      EXPECT_NE(failure->Message.find(badLine), std::string::npos) << failure->Message;
      EXPECT_TRUE(fileContent(outFd) == raised(goodSnapshots, 9990)) << workers;
      ::close(outFd);
    }
  }
}

}  // namespace
