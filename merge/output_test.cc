#include "output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "test_files.h"

namespace {

// Bytes that show where every piece of them went.
std::string pattern(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; text.size() < n; ++i) text += std::to_string(i) + (i % 17 ? "," : "\n");
  text.resize(n);
  return text;
}

// Appends a short write, a large copied span (crossing several of the pipe's mebibytes from an
// odd offset), spans, and a copy too small to matter, the way the merge does.
std::string writeSample(Output& out, const InputFile& in, const std::string& content) {
  std::string expected;
  EXPECT_TRUE(out.write("AAA,note\n"));
  expected += "AAA,note\n";
  EXPECT_TRUE(out.copyFrom(in, 5, 3000001));
  expected += content.substr(5, 3000001);
  std::string a = "CPU,T0001\n", b = "TOP,T0001,1\n";
  struct iovec spans[] = {{a.data(), a.size()}, {b.data(), b.size()}};
  EXPECT_TRUE(out.writeSpans(spans, 2));
  expected += a + b;
  EXPECT_TRUE(out.copyFrom(in, 7, 3));
  expected += content.substr(7, 3);
  return expected;
}

// Every kind of destination gets the same bytes: a file written at its offset (the copies
// spliced), one opened with O_APPEND (neither splice nor sendfile take it), and a pipe.
TEST(Output, WritesTheSameBytesToEveryKindOfDestination) {
  const std::string content = pattern(3200000);
  Result<InputFile> in = memoryInput(content, "a.ivlo");
  ASSERT_TRUE(in);
  const std::string before = "written earlier\n";
  for (bool append : {false, true}) {
    ScratchFolder folder;
    int fd = ::open(folder.at("out").c_str(),
                    O_RDWR | O_CREAT | O_CLOEXEC | (append ? O_APPEND : 0), 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, before.data(), before.size()), static_cast<ssize_t>(before.size()));
    std::string expected;
    {
      Output out(fd, "out");
      EXPECT_EQ(out.allowsPositioned(), !append);
      expected = before + writeSample(out, *in, content);
      ASSERT_TRUE(out.flush());
      EXPECT_TRUE(out.atLineStart() == (expected.back() == '\n'));
    }
    // Whoever writes next continues after the data.
    ASSERT_EQ(::write(fd, "next\n", 5), 5);
    EXPECT_TRUE(fileContent(fd) == expected + "next\n") << (append ? "O_APPEND" : "offset");
    ::close(fd);
  }
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(ends[0], buf, sizeof buf)) > 0;) {
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  std::string expected;
  {
    Output out(ends[1], "pipe");
    EXPECT_FALSE(out.allowsPositioned());
    expected = writeSample(out, *in, content);
    EXPECT_TRUE(out.flush());
  }
  ::close(ends[1]);
  reader.join();
  ::close(ends[0]);
  EXPECT_TRUE(got == expected) << "pipe: " << got.size() << " bytes";
}

// Two Outputs fill one file at the same time, one at the descriptor's offset and one
// positioned past it; then the first moves on past the second's part.
TEST(Output, APositionedOutputFillsItsOwnPartOfTheFile) {
  const std::string content = pattern(3200000);
  Result<InputFile> in = memoryInput(content, "a.ivlo");
  ASSERT_TRUE(in);
  int fd = memoryFile("");
  ASSERT_GE(fd, 0);
  Output first(fd, "memory");
  ASSERT_TRUE(first.allowsPositioned());
  const off_t firstLength = 9 + 3000001 + 10 + 12 + 3;
  Output second(fd, "memory", firstLength);
  std::string secondExpected = writeSample(second, *in, content);
  ASSERT_TRUE(second.flush());
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);  // the positioned Output leaves the offset alone
  std::string firstExpected = writeSample(first, *in, content);
  ASSERT_TRUE(first.flush());
  ASSERT_EQ(first.position(), firstLength);
  ASSERT_TRUE(first.skipTo(second.position()));
  EXPECT_TRUE(fileContent(fd) == firstExpected + secondExpected);
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(2 * firstLength));
  ::close(fd);
}

// Writing ahead is only for a file that holds nothing past where the writing starts; after a
// failure what was written ahead is cut off again, so the file holds a prefix of the result.
TEST(Output, PositionedWritingIsOnlyForFilesWithNothingPastTheStart) {
  for (std::size_t before : {std::size_t{0}, std::size_t{10}, std::size_t{100000}}) {
    for (off_t start : {off_t{0}, static_cast<off_t>(before)}) {
      int fd = memoryFile(std::string(before, 'o'));
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::lseek(fd, start, SEEK_SET), start);
      Output out(fd, "memory");
      EXPECT_EQ(out.allowsPositioned(), start == static_cast<off_t>(before))
          << before << " " << start;
      EXPECT_TRUE(out.isRegularFile());
      if (!out.allowsPositioned()) {
        ::close(fd);
        continue;
      }
      Output ahead(fd, "memory", start + 5000);
      ASSERT_TRUE(ahead.write(std::string(3000, 'a')));
      ASSERT_TRUE(ahead.flush());
      ASSERT_TRUE(out.write(std::string(1000, 'f')));
      ASSERT_TRUE(out.flush());
      out.cutAfterFailure();
      EXPECT_EQ(fileContent(fd), std::string(before, 'o') + std::string(1000, 'f')) << before;
      ::close(fd);
    }
  }
}

// A positioned Output takes what its file holds past its start as someone else's, as the other
// kind does: only over nothing does it allow writing ahead, and only then does a cut after a
// failure shorten the file.
TEST(Output, APositionedOutputOverDataLeavesTheDataAlone) {
  struct Row {
    std::size_t Before;  // bytes in the file when the Output is made
    off_t At;            // where it writes
    bool Allows;
  };
  const Row rows[] = {
      {0, 0, true}, {1000, 1000, true}, {1000, 4000, true}, {1000, 0, false}, {1000, 999, false},
  };
  for (const Row& row : rows) {
    const std::string before(row.Before, 'o');
    int fd = memoryFile(before);
    ASSERT_GE(fd, 0);
    Output out(fd, "memory", row.At);
    EXPECT_EQ(out.allowsPositioned(), row.Allows) << row.Before << " " << row.At;
    ASSERT_TRUE(out.write("ab"));
    ASSERT_TRUE(out.flush());
    std::string expected = before;
    if (expected.size() < static_cast<std::size_t>(row.At) + 2) {
      expected.resize(static_cast<std::size_t>(row.At) + 2, '\0');
    }
    expected.replace(static_cast<std::size_t>(row.At), 2, "ab");
    out.cutAfterFailure();
    // Cut where it ends only when nothing was there before; otherwise left as written.
    EXPECT_TRUE(fileContent(fd) == expected) << row.Before << " " << row.At;
    ::close(fd);
  }
}

// A reservation made from an estimate larger than what is written leaves no block past the
// file's end once given back, and changes none of the file's bytes. Only ext4 reserves.
TEST(Output, BlocksReservedAheadPastTheEndAreGivenBack) {
  ScratchFolder folder;
  int fd = ::open(folder.at("out").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0 || fs.f_type != EXT4_SUPER_MAGIC) {
    ::close(fd);
    GTEST_SKIP() << "the scratch folder is not on ext4, which alone reserves blocks";
  }
  const std::string content = pattern(300000);
  auto allocated = [fd] {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? static_cast<off_t>(st.st_blocks) * 512 : -1;
  };
  Output out(fd, "out");
  out.reserveAhead(off_t{8} << 20);
  for (std::size_t at = 0; at < content.size(); at += 1000) {
    ASSERT_TRUE(out.write(std::string_view(content).substr(at, 1000)));
  }
  ASSERT_TRUE(out.flush());
  // The reservation happened: the blocks past the end are there until given back.
  EXPECT_GE(allocated(), off_t{8} << 20);
  out.releaseReserved();
  EXPECT_LT(allocated(), static_cast<off_t>(content.size()) + (off_t{64} << 10));
  EXPECT_TRUE(fileContent(fd) == content);
  ::close(fd);
}

TEST(Output, ReportsAWriteErrorWithTheNameAndTheReason) {
  Result<InputFile> in = memoryInput(pattern(100000), "a.ivlo");
  ASSERT_TRUE(in);
  for (bool copy : {false, true}) {
    int fd = memoryFile("");
    ASSERT_GE(fd, 0);
    Result<> written;
    {
      FileSizeLimit limit(1000);
      Output out(fd, "out.ivlo");
      written = copy ? out.copyFrom(*in, 0, 100000) : out.write(std::string(100000, 'x'));
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.failure().Status, kExitIo);
    EXPECT_EQ(written.failure().Message,
              copy ? "ivlomerge: cannot copy a.ivlo to out.ivlo: File too large\n"
                   : "ivlomerge: cannot write out.ivlo: File too large\n");
    EXPECT_EQ(fileContent(fd).size(), 1000u);
    ::close(fd);
  }
}

}  // namespace
