/*
 * Checks the upload record from its smallest part outward: first the escaping of a single string,
 * then whole lines built from records, then the writing of a line to a descriptor. The first two
 * compare exact text held in tables or literals. The last uses a real pipe, so the kernel supplies
 * the error.
 */
#include "upload_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "unique_fd.h"

namespace {

// Every byte a file name can hold comes out as one JSON string on one line, and bytes that are
// not UTF-8 as escapes no valid text can produce.
TEST(UploadRecordTest, JsonStringOfAnyName) {
  // The surrogate row matters most: ED B2 80 would decode to U+DC80, the very escape a stray byte
  // 80 gets, so its three bytes are escaped one by one, ED giving DC00 + ED = DCED.
  struct Case {
    std::string text;
    std::string json;
  } cases[] = {
      {"", R"("")"},
      {"plain name.txt", R"("plain name.txt")"},
      {"q\"uo\\te", R"("q\"uo\\te")"},
      {"two\nlines\r\t", R"("two\u000alines\u000d\u0009")"},
      {"bell\x07 del\x7f", R"("bell\u0007 del\u007f")"},
      {"a\nexit status 1", R"("a\u000aexit status 1")"},
      {"\xC3\x89t\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80", "\"\xC3\x89t\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80\""},
      {"latin1 \xE9t\xE9", R"("latin1 \udce9t\udce9")"},
      {"lone \x80 and \xFF", R"("lone \udc80 and \udcff")"},
      {"overlong \xC0\xAF", R"("overlong \udcc0\udcaf")"},
      {"surrogate \xED\xB2\x80", R"("surrogate \udced\udcb2\udc80")"},
      {"cut \xE2\x82", R"("cut \udce2\udc82")"},
      {"above \xF4\x90\x80\x80", R"("above \udcf4\udc90\udc80\udc80")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(jsonString(c.text), c.json);
  }
}

TEST(UploadRecordTest, LineOfEachOutcome) {
  UploadRecord filed;
  filed.Path = "/s/incoming/a\nb";
  filed.Filed = true;
  filed.Target = "/s/watchfolder/a_b";
  filed.Message = "/s/incoming/a\nb moved to /s/watchfolder/a_b";
  filed.Size = 12;
  filed.Phase = "move";
  filed.ClaimSeconds = 0.25;
  filed.ScanSeconds = 1.5;
  filed.MoveSeconds = -1;  // a clock that went back counts as nothing
  // The whole line is compared, so field order, spacing and the six decimals are fixed here; an
  // added field changes both expected texts.
  EXPECT_EQ(recordLine(filed),
            R"({"version":1,"path":"/s/incoming/a\u000ab","outcome":"filed",)"
            R"("target":"/s/watchfolder/a_b","signature":null,)"
            R"("message":"/s/incoming/a\u000ab moved to /s/watchfolder/a_b","phase":"move","size":12,)"
            R"("claim_seconds":0.250000,"scan_seconds":1.500000,"move_seconds":0.000000})"
            "\n");
  struct Case {
    Error::Kind kind;
    std::string name;
  } kinds[] = {{Error::Kind::Failed, "failed"},     {Error::Kind::Refused, "refused"},
               {Error::Kind::Infected, "infected"}, {Error::Kind::Gone, "gone"},
               {Error::Kind::Clash, "clash"}};
  // Filed stays false, so Kind alone picks the outcome, and the unset Size must print as null, not
  // 0.
  for (const Case& c : kinds) {
    UploadRecord record;
    record.Path = "p";
    record.Kind = c.kind;
    EXPECT_EQ(recordLine(record),
              R"({"version":1,"path":"p","outcome":")" + c.name +
                  R"(","target":null,"signature":null,"message":null,"phase":null,"size":null,)"
                  R"("claim_seconds":0.000000,"scan_seconds":0.000000,"move_seconds":0.000000})"
                  "\n");
  }
}

TEST(UploadRecordTest, WriteFailureIsItsErrno) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  EXPECT_EQ(writeRecord(writeEnd.get(), "line\n"), 0);
  // Zeroed and longer than the five bytes read, so the text ends in a NUL for the string
  // comparison.
  char got[8] = {};
  EXPECT_EQ(read(readEnd.get(), got, sizeof got), 5);
  EXPECT_STREQ(got, "line\n");
  readEnd.reset();
  // By default SIGPIPE would end the test process before write could return EPIPE.
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(writeRecord(writeEnd.get(), "line\n"), EPIPE);
}

}  // namespace
