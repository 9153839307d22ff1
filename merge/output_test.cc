#include "output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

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
  EXPECT_FALSE(out.write("AAA,note\n"));
  expected += "AAA,note\n";
  EXPECT_FALSE(out.copyFrom(in, 5, 3000001));
  expected += content.substr(5, 3000001);
  std::string a = "CPU,T0001\n", b = "TOP,T0001,1\n";
  struct iovec spans[] = {{a.data(), a.size()}, {b.data(), b.size()}};
  EXPECT_FALSE(out.writeSpans(spans, 2));
  expected += a + b;
  EXPECT_FALSE(out.copyFrom(in, 7, 3));
  expected += content.substr(7, 3);
  return expected;
}

TEST(Output, WritesFromTheOffsetItFindsAndLeavesTheOffsetAtTheEnd) {
  const std::string content = pattern(3200000);
  const std::string before = "written earlier\n";
  struct Case {
    const char* What;
    bool Append;
    bool Positioned;
  } const cases[] = {{"offset", false, true}, {"O_APPEND", true, false}};
  for (const Case& c : cases) {
    ScratchFolder folder;
    InputFile in;
    ASSERT_TRUE(memoryInput(in, content, "a.ivlo"));
    int fd = ::open(folder.at("out").c_str(),
                    O_RDWR | O_CREAT | O_CLOEXEC | (c.Append ? O_APPEND : 0), 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, before.data(), before.size()), static_cast<ssize_t>(before.size()));
    std::string expected;
    {
      Output out(fd, "out");
      EXPECT_EQ(out.positioned(), c.Positioned) << c.What;
      expected = before + writeSample(out, in, content);
      ASSERT_FALSE(out.finish()) << c.What;
    }
    // Whoever writes next continues after the data.
    ASSERT_EQ(::write(fd, "next\n", 5), 5);
    EXPECT_EQ(fileContent(fd), expected + "next\n") << c.What;
    ::close(fd);
  }
}

TEST(Output, TwoPositionedOutputsFillOneFileAtTheSameTime) {
  const std::string content = pattern(3200000);
  InputFile in;
  ASSERT_TRUE(memoryInput(in, content, "a.ivlo"));
  int fd = memoryFile("");
  ASSERT_GE(fd, 0);
  Output first(fd, "memory");
  ASSERT_TRUE(first.positioned());
  // The length of the first part, written after the second.
  const off_t firstLength = 9 + 3000001 + 10 + 12 + 3;
  Output second(fd, "memory", firstLength);
  std::string secondExpected = writeSample(second, in, content);
  ASSERT_FALSE(second.flush());
  std::string firstExpected = writeSample(first, in, content);
  ASSERT_FALSE(first.flush());
  ASSERT_EQ(first.position(), firstLength);
  ASSERT_FALSE(second.finish());
  EXPECT_EQ(fileContent(fd), firstExpected + secondExpected);
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(2 * firstLength));
  ::close(fd);
}

TEST(Output, ReportsAWriteErrorWithTheNameAndTheReason) {
  InputFile in;
  ASSERT_TRUE(memoryInput(in, pattern(100000), "a.ivlo"));
  for (bool copy : {false, true}) {
    int fd = memoryFile("");
    ASSERT_GE(fd, 0);
    std::optional<Failure> failure;
    {
      FileSizeLimit limit(1000);
      Output out(fd, "out.ivlo");
      failure = copy ? out.copyFrom(in, 0, 100000) : out.write(std::string(100000, 'x'));
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->Status, kExitIo);
    EXPECT_EQ(failure->Message, copy ? "ivlomerge: cannot copy a.ivlo to out.ivlo: File too large\n"
                                     : "ivlomerge: cannot write out.ivlo: File too large\n");
    EXPECT_EQ(fileContent(fd).size(), 1000u);
    ::close(fd);
  }
}

}  // namespace
