#include "extra_converter.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "test_files.h"

namespace {

// Collects what the converter hands on.
class StringSink final : public SpanSink {
 public:
  std::optional<Failure> writeSpans(struct iovec* spans, int count) override {
    for (int i = 0; i < count; ++i)
      Text.append(static_cast<char*>(spans[i].iov_base), spans[i].iov_len);
    return std::nullopt;
  }
  std::string Text;
};

const std::string kHeader = "AAA,progname,ivlo\nAAA,snapshots,2\nCPU_ALL,CPU Total,User%\n";
const std::string kLongFields = [] {
  std::string s;
  for (int i = 0; i < 200; ++i) s += ",1.0";
  return s;
}();
const std::string kJunk(300, 'j');

// The extra file from its first marker line on: every kind of line the conversion meets.
const std::string kSnapshots = std::string("ZZZZ,T0001,12:00:00,01-JAN-2026\n") +
                               "CPU_ALL,T0001,12.5,3.1\n"
                               "BBBP,001,text\n"
                               "\n"
                               "AB,T0001,7\n"
                               "MEM,T0001,7\n"
                               "TOP,0012345,T0001,1.0\n"
                               "ABCDEFGHIJKL,T0001,7\n"
                               "DISK,T0001" +
                               kLongFields + "\n" + std::string("NUL\0,T0001,x\0y\n", 15) + kJunk +
                               "\n" +
                               "ZZZZ,T0002,12:01:00,01-JAN-2026\n"
                               "CPU_ALL,T9,1\n"
                               "CPU_ALL,T0000000002,1";

// kSnapshots raised by 120, and by 9999 (every stamp then grows to five digits).
const std::string kRaisedBy120 = std::string("ZZZZ,T0121,12:00:00,01-JAN-2026\n") +
                                 "CPU_ALL,T0121,12.5,3.1\n"
                                 "MEM,T0121,7\n"
                                 "TOP,0012345,T0121,1.0\n"
                                 "DISK,T0121" +
                                 kLongFields + "\n" + std::string("NUL\0,T0121,x\0y\n", 15) +
                                 "ZZZZ,T0122,12:01:00,01-JAN-2026\n"
                                 "CPU_ALL,T0129,1\n"
                                 "CPU_ALL,T0122,1";
const std::string kRaisedBy9999 = std::string("ZZZZ,T10000,12:00:00,01-JAN-2026\n") +
                                  "CPU_ALL,T10000,12.5,3.1\n"
                                  "MEM,T10000,7\n"
                                  "TOP,0012345,T10000,1.0\n"
                                  "DISK,T10000" +
                                  kLongFields + "\n" + std::string("NUL\0,T10000,x\0y\n", 16) +
                                  "ZZZZ,T10001,12:01:00,01-JAN-2026\n"
                                  "CPU_ALL,T10008,1\n"
                                  "CPU_ALL,T10001,1";

struct Converted {
  std::optional<Failure> Problem;
  std::string Text;
  ExtraCounts Counts;
};

Converted convert(const std::string& file, off_t from, off_t to, bool first, std::int32_t offset,
                  std::size_t bufferBytes = kExtraBufferBytes) {
  InputFile in;
  Converted result;
  if (!memoryInput(in, file)) {
    result.Problem = Failure{kExitIo, "no memory file"};
    return result;
  }
  StringSink sink;
  result.Problem = convertExtra(in, from, to, first, offset, sink, result.Counts, bufferBytes);
  result.Text = sink.Text;
  return result;
}

// Buffers smaller than a line, than the long lines, than a stamp's head, and the usual one.
const std::size_t kBufferSizes[] = {16, 17, 23, 40, 100, 333, 1000, kExtraBufferBytes};

TEST(ConvertExtra, KeepsStampedLinesRenumberedAndDropsTheRestWhateverTheBuffer) {
  const std::string file = kHeader + kSnapshots;
  const auto from = static_cast<off_t>(kHeader.size());
  const auto end = static_cast<off_t>(file.size());
  for (std::int32_t offset : {120, 9999}) {
    const std::string& expected = offset == 120 ? kRaisedBy120 : kRaisedBy9999;
    for (std::size_t buffer : kBufferSizes) {
      Converted got = convert(file, from, end, true, offset, buffer);
      ASSERT_FALSE(got.Problem) << got.Problem->Message;
      EXPECT_EQ(got.Text, expected) << "offset " << offset << ", buffer " << buffer;
      EXPECT_EQ(got.Counts.LaterLines, 13) << buffer;  // the first marker is not counted
      EXPECT_EQ(got.Counts.Converted, 8) << buffer;
    }
  }
}

// Cut anywhere, two conversions together give exactly the one over the whole: each owns the
// lines that start in its range.
TEST(ConvertExtra, SegmentsOwnTheLinesThatStartInThem) {
  const std::string file = kHeader + kSnapshots;
  const auto from = static_cast<off_t>(kHeader.size());
  const auto end = static_cast<off_t>(file.size());
  for (off_t cut = from + 1; cut <= end; ++cut) {
    Converted head = convert(file, from, cut, true, 120, 40);
    Converted tail = convert(file, cut, end, false, 120, 40);
    ASSERT_FALSE(head.Problem || tail.Problem);
    EXPECT_EQ(head.Text + tail.Text, kRaisedBy120) << "cut at " << cut;
    EXPECT_EQ(head.Counts.LaterLines + tail.Counts.LaterLines, 13) << cut;
    EXPECT_EQ(head.Counts.Converted + tail.Counts.Converted, 8) << cut;
  }
}

TEST(ConvertExtra, FirstMarkerNumberIsReadLikePercentD) {
  struct Case {
    std::string Marker;
    std::string Expected;
  };
  const std::string spaces(100, ' ');
  const Case cases[] = {
      {"ZZZZ,T 12,12:00:00\n", "ZZZZ,T0132,12:00:00\n"},
      {"ZZZZ,T\t+12,12:00:00\n", "ZZZZ,T0132,12:00:00\n"},
      {"ZZZZ,T-3,12:00:00\n", "ZZZZ,T0117,12:00:00\n"},
      {"ZZZZ,T12\n", "ZZZZ,T0132\n"},
      // No number to renumber: the line stays as it was.
      {"ZZZZ,Tx,12:00:00\n", "ZZZZ,Tx,12:00:00\n"},
      {"ZZZZ,T\n", "ZZZZ,T\n"},
      {"ZZZZ,T - 3\n", "ZZZZ,T - 3\n"},
      // Longer than the buffer: it grows until the number is whole.
      {"ZZZZ,T" + spaces + "12,x\n", "ZZZZ,T0132,x\n"},
      {"ZZZZ,T" + std::string(100, '0') + "12,x\n", "ZZZZ,T0132,x\n"},
  };
  for (const Case& c : cases) {
    for (std::size_t buffer : {std::size_t{16}, kExtraBufferBytes}) {
      Converted got = convert(c.Marker, 0, static_cast<off_t>(c.Marker.size()), true, 120, buffer);
      ASSERT_FALSE(got.Problem) << got.Problem->Message;
      EXPECT_EQ(got.Text, c.Expected) << c.Marker << " with buffer " << buffer;
    }
  }
}

TEST(ConvertExtra, NumbersOutside32BitsFailNamingFileAndLine) {
  struct Case {
    std::string Snapshots;
    std::int32_t Offset;
    std::string_view Where;
  };
  const Case cases[] = {
      {"ZZZZ,T0001\nCPU,T0001\nCPU,T2147483648,1\n", 120, "b.ivlo:6:"},
      {"ZZZZ,T0001\nCPU,T0001\nCPU,T2147483600,1\n", 120, "b.ivlo:6:"},
      {"ZZZZ,T2147483600\nCPU,T0001\n", 120, "b.ivlo:4:"},
      {"ZZZZ,T99999999999\nCPU,T0001\n", 120, "b.ivlo:4:"},
  };
  for (const Case& c : cases) {
    std::string file = kHeader + c.Snapshots;
    Converted got = convert(file, static_cast<off_t>(kHeader.size()),
                            static_cast<off_t>(file.size()), true, c.Offset);
    ASSERT_TRUE(got.Problem) << c.Snapshots;
    EXPECT_EQ(got.Problem->Status, kExitData);
    EXPECT_NE(got.Problem->Message.find(c.Where), std::string::npos) << got.Problem->Message;
  }
}

}  // namespace
