/*
 * Runs convertExtra over inputs held in memory and compares the text, the counts and the failures
 * it gives with ones worked out by hand. Most tests go through convert(), which opens the bytes as
 * an input, collects the output in a StringSink and returns both, so output written before a
 * failure can be checked too. The main cases are repeated over the list from sizesToTry(), since
 * window and piece sizes must not change a result. Two tests build their sinks themselves: one
 * shrinks the input midway, the other exercises WriteThrough with and without an output.
 */
#include "extra_converter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "test_files.h"

namespace {

// Collects what the converter hands on, checking that pieces come from the sink's buffers.
class StringSink final : public PieceSink {
 public:
  // Each call allocates a fresh array with kPieceSlack bytes beyond kHandOnBytes, and returns a
  // plain pointer whose ownership stays with buffers_.
  Result<char*> newPiece() override {
    buffers_.emplace_back(new char[kHandOnBytes + kPieceSlack]);
    return buffers_.back().get();
  }
  // Appends by explicit size, so NUL bytes inside a line survive into Text.
  Result<> handOn(char* piece, std::size_t size) override {
    Text.append(piece, size);
    ++Pieces;
    return {};
  }
  // Reads the range back from the input and appends it, so Text holds the same bytes in the same
  // order whether they arrived as pieces or as copies. Copies lets a test tell that this path was
  // taken.
  Result<> copyFrom(const InputFile& in, off_t pos, off_t len) override {
    std::string bytes(static_cast<std::size_t>(len), '\0');
    Result<std::size_t> got = in.readAt(pos, bytes.data(), bytes.size());
    if (!got) return got.failure();
    Text += bytes;
    ++Copies;
    if (AfterCopy) AfterCopy();
    return {};
  }
  std::string Text;
  int Pieces = 0;
  int Copies = 0;
  std::function<void()> AfterCopy;

 private:
  // Arrays are kept until the sink is destroyed. The vector may move its unique_ptrs as it grows,
  // but the arrays stay where they are, so pointers already given out remain valid.
  std::vector<std::unique_ptr<char[]>> buffers_;
};

const std::string kHeader = "AAA,progname,ivlo\nAAA,snapshots,2\nCPU_ALL,CPU Total,User%\n";
// 200 fields of 4 bytes make 800 bytes, longer than all but the largest of the small windows and
// than the 16 and 100 byte pieces tried.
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
                               "C,T1\n"
                               "CPU_ALL,T0000000002,1";

// kSnapshots raised by 120, by 9999 (every stamp then grows to five digits) and by -10 (some
// turn negative, written as "%04d" writes them).
const std::string kRaisedBy120 = std::string("ZZZZ,T0121,12:00:00,01-JAN-2026\n") +
                                 "CPU_ALL,T0121,12.5,3.1\n"
                                 "MEM,T0121,7\n"
                                 "TOP,0012345,T0121,1.0\n"
                                 "DISK,T0121" +
                                 kLongFields + "\n" + std::string("NUL\0,T0121,x\0y\n", 15) +
                                 "ZZZZ,T0122,12:01:00,01-JAN-2026\n"
                                 "CPU_ALL,T0129,1\n"
                                 "CPU_ALL,T0122,1";
// T0001 becomes 1 + 9999 = 10000, one character wider than before. That is why the line with NUL
// bytes is built with length 16 here and 15 elsewhere; without an explicit length the string would
// end at its first NUL.
const std::string kRaisedBy9999 = std::string("ZZZZ,T10000,12:00:00,01-JAN-2026\n") +
                                  "CPU_ALL,T10000,12.5,3.1\n"
                                  "MEM,T10000,7\n"
                                  "TOP,0012345,T10000,1.0\n"
                                  "DISK,T10000" +
                                  kLongFields + "\n" + std::string("NUL\0,T10000,x\0y\n", 16) +
                                  "ZZZZ,T10001,12:01:00,01-JAN-2026\n"
                                  "CPU_ALL,T10008,1\n"
                                  "CPU_ALL,T10001,1";
// The sign counts towards the four characters: 1 - 10 = -9 is written -009, and T9 becomes -001.
const std::string kRaisedByMinus10 = std::string("ZZZZ,T-009,12:00:00,01-JAN-2026\n") +
                                     "CPU_ALL,T-009,12.5,3.1\n"
                                     "MEM,T-009,7\n"
                                     "TOP,0012345,T-009,1.0\n"
                                     "DISK,T-009" +
                                     kLongFields + "\n" + std::string("NUL\0,T-009,x\0y\n", 15) +
                                     "ZZZZ,T-008,12:01:00,01-JAN-2026\n"
                                     "CPU_ALL,T-001,1\n"
                                     "CPU_ALL,T-008,1";

// Outcome of one conversion. Text and Copies are filled in even when Counts holds a failure, which
// is how tests check what was written before it.
struct Converted {
  Result<ExtraCounts> Counts;
  std::string Text;
  int Copies = 0;
};

// Converts file from byte from onwards, with a new input and a new sink on each call, so runs
// share nothing but a window buffer lent through sizes. An input that cannot be set up comes back
// as a failure with empty text.
Converted convert(const std::string& file, off_t from, std::int32_t offset,
                  const ConversionSizes& sizes = {}) {
  Result<InputFile> in = memoryInput(file);
  if (!in) return Converted{in.failure(), "", 0};
  StringSink sink;
  Result<ExtraCounts> counts = convertExtra(*in, from, offset, sink, sizes);
  return Converted{counts, sink.Text, sink.Copies};
}

// Windows smaller than a line, than the long lines and than a block, mapped and read; pieces
// smaller than lines; and the defaults.
std::vector<ConversionSizes> sizesToTry() {
  std::vector<ConversionSizes> sizes;
  // Ten windows by three piece sizes give 30 combinations. 63, 64 and 65 sit on either side of a
  // 64-byte step, and 16 is shorter than most of the lines converted.
  for (std::size_t window : {16, 17, 40, 63, 64, 65, 100, 333, 1000, 5000}) {
    for (std::size_t piece : {16, 100, 4096}) {
      sizes.push_back(ConversionSizes{InputView::Access::Read, window, piece});
    }
  }
  // Windows read into memory the caller lends, as the merge of small inputs reads.
  static WindowBuffer lentSmall(40);
  // Static because the sizes returned hold pointers to these buffers, which must outlive this
  // call.
  static WindowBuffer lentLarge(std::size_t{1} << 16);
  sizes.push_back(ConversionSizes{InputView::Access::Read, 0, 100, &lentSmall});
  sizes.push_back(ConversionSizes{InputView::Access::Read, 0, 4096, &lentLarge});
  sizes.push_back(ConversionSizes{InputView::Access::Map, 8192, 16});
  sizes.push_back(ConversionSizes{InputView::Access::Map, 8192, 100});
  sizes.push_back(ConversionSizes{});
  return sizes;
}

// Names the sizes in failure output. A lent window is looked at first, because those entries carry
// WindowBytes 0 and the real size is the buffer's.
std::string describe(const ConversionSizes& sizes) {
  if (sizes.Window != nullptr) {
    return "lent window " + std::to_string(sizes.Window->size()) + ", pieces " +
           std::to_string(sizes.HandOnBytes);
  }
  return std::string(sizes.Access == InputView::Access::Map ? "mapped" : "read") + " window " +
         std::to_string(sizes.WindowBytes) + ", pieces " + std::to_string(sizes.HandOnBytes);
}

TEST(ConvertExtra, KeepsStampedLinesRenumberedAndDropsTheRestWhateverTheSizes) {
  const std::string file = kHeader + kSnapshots;
  const auto from = static_cast<off_t>(kHeader.size());
  for (std::int32_t offset : {120, 9999, -10}) {
    const std::string& expected = offset == 120    ? kRaisedBy120
                                  : offset == 9999 ? kRaisedBy9999
                                                   : kRaisedByMinus10;
    for (const ConversionSizes& sizes : sizesToTry()) {
      Converted got = convert(file, from, offset, sizes);
      ASSERT_TRUE(got.Counts) << got.Counts.failure().Message;
      EXPECT_EQ(got.Text, expected) << "offset " << offset << ", " << describe(sizes);
      // The 14 lines after the first marker include the empty one and the last, which has no
      // newline. Six are dropped (BBBP, the empty line, AB, ABCDEFGHIJKL, the junk and C), leaving
      // 8 converted.
      EXPECT_EQ(got.Counts->LaterLines, 14) << describe(sizes);  // the first marker is not counted
      EXPECT_EQ(got.Counts->Converted, 8) << describe(sizes);
    }
  }
}

// Lines longer than a piece, or than a window, go out in parts, the unchanged ones copied by
// the kernel; every byte of them stays.
TEST(ConvertExtra, LinesLongerThanAPieceOrAWindowPassWhole) {
  // 3 MiB, which exceeds the 1 MiB mapped window below as well as the 100-byte one.
  const std::string longest(3 << 20, 'x');
  const std::string file = kHeader + "ZZZZ,T0001," + longest + "\n" + "CPU,T0001," + longest +
                           "\n" + "BBBP,x," + longest + "\n" + "CPU,T0002,short\n" +
                           "DISK,T000000000000002" + longest;
  const std::string expected = "ZZZZ,T0121," + longest + "\n" + "CPU,T0121," + longest + "\n" +
                               "CPU,T0122,short\n" + "DISK,T0122" + longest;
  for (const ConversionSizes& sizes :
       {ConversionSizes{}, ConversionSizes{InputView::Access::Map, 1 << 20, kHandOnBytes},
        ConversionSizes{InputView::Access::Read, 100, 64}}) {
    Converted got = convert(file, static_cast<off_t>(kHeader.size()), 120, sizes);
    ASSERT_TRUE(got.Counts) << got.Counts.failure().Message;
    // Compared inside EXPECT_TRUE so that a mismatch prints a length, not megabytes of text.
    EXPECT_TRUE(got.Text == expected) << describe(sizes) << ": " << got.Text.size() << " bytes";
    EXPECT_GT(got.Copies, 0) << describe(sizes);
    EXPECT_EQ(got.Counts->LaterLines, 4);
    EXPECT_EQ(got.Counts->Converted, 3);
  }
}

// Stamps that begin alike but differ in their digits or their width, one after the other: each
// is renumbered from its own digits, not from the text made for the line before.
TEST(ConvertExtra, EachStampIsRenumberedFromItsOwnDigits) {
  const std::string file =
      "ZZZZ,T0012\nA12,T0012,x\nA12,T00012,x\nA12,T0012\nA12,T12,x\nA12,T00123,x\n"
      "A12,T0012,x\nA12,T0013,x\nA12,T+012,x\nA12,T0012,x\nA12,T2147483000,x\n"
      "A12,T2147483000,x\nA12,T001";
  // Leading zeros are not carried over: 00012, 0012 and 12 all give 132, written T0132. 2147483000
  // + 120 = 2147483120 still fits below 2147483647.
  const std::string raisedBy120 =
      "ZZZZ,T0132\nA12,T0132,x\nA12,T0132,x\nA12,T0132\nA12,T0132,x\nA12,T0243,x\n"
      "A12,T0132,x\nA12,T0133,x\nA12,T0132,x\nA12,T2147483120,x\nA12,T2147483120,x\n"
      "A12,T0121";
  // 2147483000 + 99990 = 2147582990 is past the 32-bit limit, so only the part of this text before
  // that number is ever compared.
  const std::string raisedBy99990 =
      "ZZZZ,T100002\nA12,T100002,x\nA12,T100002,x\nA12,T100002\nA12,T100002,x\n"
      "A12,T100113,x\nA12,T100002,x\nA12,T100003,x\nA12,T100002,x\nA12,T2147582990,x\n"
      "A12,T2147582990,x\nA12,T99991";
  for (const ConversionSizes& sizes : sizesToTry()) {
    Converted got = convert(file, 0, 120, sizes);
    ASSERT_TRUE(got.Counts) << got.Counts.failure().Message;
    EXPECT_EQ(got.Text, raisedBy120) << describe(sizes);
    EXPECT_EQ(got.Counts->Converted, 11) << describe(sizes);  // T+012 is no stamp
  }
  // Past 32 bits, the stamps that were renumbered before fail too.
  Converted got = convert(file, 0, 99990);
  ASSERT_FALSE(got.Counts);
  EXPECT_EQ(got.Counts.failure().Message,
            "ivlomerge: b.ivlo:11: renumbered snapshot number does not fit in 32 bits\n");
  EXPECT_EQ(got.Text, raisedBy99990.substr(0, raisedBy99990.find("A12,T2147582990")));
}

// Blanks and a sign are accepted in the first marker's number, although T+012 on a later line is
// no stamp. The result is written afresh in at least four characters: -3 + 120 gives T0117 and
// -300 + 120 gives T-180.
TEST(ConvertExtra, FirstMarkerNumberIsReadLikePercentD) {
  struct Case {
    std::string Marker;
    std::string Expected;
  };
  // A run of 100 makes the number begin beyond the end of the smaller windows, so reading it has
  // to carry on from one window to the next.
  const std::string spaces(100, ' ');
  const Case cases[] = {
      {"ZZZZ,T 12,12:00:00\n", "ZZZZ,T0132,12:00:00\n"},
      {"ZZZZ,T\t+12,12:00:00\n", "ZZZZ,T0132,12:00:00\n"},
      {"ZZZZ,T-3,12:00:00\n", "ZZZZ,T0117,12:00:00\n"},
      {"ZZZZ,T-300,12:00:00\n", "ZZZZ,T-180,12:00:00\n"},
      {"ZZZZ,T12\n", "ZZZZ,T0132\n"},
      {"ZZZZ,T12", "ZZZZ,T0132"},
      // No number to renumber: the line stays as it was.
      {"ZZZZ,Tx,12:00:00\n", "ZZZZ,Tx,12:00:00\n"},
      {"ZZZZ,T\n", "ZZZZ,T\n"},
      {"ZZZZ,T", "ZZZZ,T"},
      {"ZZZZ,T - 3\n", "ZZZZ,T - 3\n"},
      {"ZZZZ,T" + spaces + "12,x\n", "ZZZZ,T0132,x\n"},
      {"ZZZZ,T" + std::string(100, '0') + "12,x\n", "ZZZZ,T0132,x\n"},
  };
  for (const Case& c : cases) {
    for (const ConversionSizes& sizes : sizesToTry()) {
      Converted got = convert(c.Marker, 0, 120, sizes);
      ASSERT_TRUE(got.Counts) << got.Counts.failure().Message;
      EXPECT_EQ(got.Text, c.Expected) << c.Marker << ", " << describe(sizes);
    }
  }
}

// Tells two failures apart: a number that does not fit as read, and one that fits but leaves the
// range once the offset is added. 2147483648 is one too large already, while 2147483600 fails only
// as 2147483720.
TEST(ConvertExtra, NumbersOutside32BitsFailAfterWhatCameBefore) {
  struct Case {
    std::string Snapshots;
    std::int32_t Offset;
    std::string Message;
    // What must have reached the sink before the failure: the lines ahead of the bad one, or
    // nothing when the first marker itself is bad.
    std::string Written;
  };
  const Case cases[] = {
      {"ZZZZ,T0001\nCPU,T0001\nCPU,T2147483648,1\n", 120,
       "ivlomerge: b.ivlo:6: snapshot number does not fit in 32 bits\n", "ZZZZ,T0121\nCPU,T0121\n"},
      {"ZZZZ,T0001\nCPU,T0001\nCPU,T2147483600,1\n", 120,
       "ivlomerge: b.ivlo:6: renumbered snapshot number does not fit in 32 bits\n",
       "ZZZZ,T0121\nCPU,T0121\n"},
      {"ZZZZ,T-2147483600\nCPU,T0001\n", -120,
       "ivlomerge: b.ivlo:4: renumbered snapshot number does not fit in 32 bits\n", ""},
      {"ZZZZ,T2147483600\nCPU,T0001\n", 120,
       "ivlomerge: b.ivlo:4: renumbered snapshot number does not fit in 32 bits\n", ""},
      {"ZZZZ,T99999999999\nCPU,T0001\n", 120,
       "ivlomerge: b.ivlo:4: snapshot number does not fit in 32 bits\n", ""},
  };
  for (const Case& c : cases) {
    for (const ConversionSizes& sizes : sizesToTry()) {
      std::string file = kHeader + c.Snapshots;
      Converted got = convert(file, static_cast<off_t>(kHeader.size()), c.Offset, sizes);
      ASSERT_FALSE(got.Counts) << c.Snapshots;
      EXPECT_EQ(got.Counts.failure().Status, kExitData);
      EXPECT_EQ(got.Counts.failure().Message, c.Message) << describe(sizes);
      EXPECT_EQ(got.Text, c.Written) << c.Snapshots << ", " << describe(sizes);
    }
  }
}

// The input shrinks while it is converted: the conversion fails as a read error, and nothing
// it hands on is anything but the input's bytes converted.
TEST(ConvertExtra, AnInputThatShrinksMidwayFailsWithAPrefixOfTheResult) {
  std::string file = "ZZZZ,T0001\n";
  std::string expected = "ZZZZ,T0011\n";
  for (int i = 0; file.size() < (std::size_t{24} << 20); ++i) {
    // Numbers run from 1000 to 8999, so adding 10 keeps them at four digits. Input and output
    // lines are then equally long, which lets the output be measured against the input's size
    // below.
    std::string n = std::to_string(1000 + i % 8000);
    file += "CPU,T" + n + ",12.5,3.1,long enough to make many pieces\n";
    expected +=
        "CPU,T" + std::to_string(1010 + i % 8000) + ",12.5,3.1,long enough to make many pieces\n";
  }
  for (const ConversionSizes& sizes :
       {ConversionSizes{}, ConversionSizes{InputView::Access::Read, 0, kHandOnBytes}}) {
    Result<InputFile> in = memoryInput(file);
    ASSERT_TRUE(in);
    StringSink sink;
    // Passes everything on to the StringSink, but cuts the file through the input's own descriptor
    // during the second handOn, while the conversion is still running.
    class Shrinking final : public PieceSink {
     public:
      Shrinking(StringSink& inner, int fd) : inner_(inner), fd_(fd) {}
      Result<char*> newPiece() override { return inner_.newPiece(); }
      Result<> handOn(char* piece, std::size_t size) override {
        // After the second piece the file loses all but its first mebibytes.
        if (++pieces_ == 2 && ::ftruncate(fd_, 3 << 20) != 0) return Failure{kExitIo, "truncate\n"};
        return inner_.handOn(piece, size);
      }
      Result<> copyFrom(const InputFile& in, off_t pos, off_t len) override {
        return inner_.copyFrom(in, pos, len);
      }

     private:
      // A reference, so the text collected stays readable in sink after the conversion has failed.
      StringSink& inner_;
      int fd_;
      int pieces_ = 0;
    } shrinking(sink, in->fd());
    Result<ExtraCounts> counts = convertExtra(*in, 0, 10, shrinking, sizes);
    ASSERT_FALSE(counts);
    EXPECT_EQ(counts.failure().Message,
              "ivlomerge: cannot read b.ivlo: file shrank while being read\n");
    EXPECT_GT(sink.Text.size(), 0u);
    // Since lines keep their length, the 3 MiB left in the file can give at most 3 MiB of output;
    // more would mean that bytes past the new end had been handed on.
    EXPECT_LE(sink.Text.size(), std::size_t{3} << 20);
    EXPECT_TRUE(expected.compare(0, sink.Text.size(), sink.Text) == 0);
  }
}

TEST(WriteThrough, WritesThePiecesToItsOutputOrNowhere) {
  const std::string file = kHeader + kSnapshots;
  Result<InputFile> in = memoryInput(file);
  ASSERT_TRUE(in);
  int fd = memoryFile("");
  ASSERT_GE(fd, 0);
  {
    // Lives in its own block so that it is gone before the descriptor is read back and closed.
    Output out(fd, "memory");
    WriteThrough sink(&out);
    ConversionSizes small{InputView::Access::Read, 64, 64};
    Result<ExtraCounts> counts =
        convertExtra(*in, static_cast<off_t>(kHeader.size()), 120, sink, small);
    ASSERT_TRUE(counts);
    // Flushed explicitly, so a write error shows up here and the content is complete before it is
    // compared.
    ASSERT_TRUE(out.flush());
  }
  EXPECT_EQ(fileContent(fd), kRaisedBy120);
  ::close(fd);
  // With a null output the conversion still runs in full and must report the same 8 converted
  // lines.
  WriteThrough nowhere(nullptr);
  Result<ExtraCounts> counts = convertExtra(*in, static_cast<off_t>(kHeader.size()), 120, nowhere);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->Converted, 8);
}

}  // namespace
