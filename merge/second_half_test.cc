/*
 * Runs a SecondHalf over an anonymous memory file in several ways the two halves can end, then
 * checks the returned message, the file's content and offset, and whether the second half ran and
 * was cancelled. One table drives the test: a row says what the first half announces and which
 * halves fail. The first half is written and flushed, its end is announced if the row says so, and
 * finish() gets its result.
 */
#include "second_half.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <string>

#include "test_files.h"

namespace {

// What the first half passes to announce(): 14, its real end; no call at all; or 15, one byte too
// far.
enum class Announce { AtItsEnd, Never, Elsewhere };

struct Case {
  const char* What;
  Announce Announces;
  bool FirstFails;   // after the second half has written, when it runs
  bool SecondFails;  // after writing
  bool SecondRuns;
  std::string Message;  // of the failure returned; empty for none
  std::string Content;
  off_t Offset;  // the file offset afterwards
};

TEST(SecondHalf, LooksLikeWritingTheHalvesOneAfterTheOther) {
  // The lines take 8, 6 and 7 bytes, so the first half ends at 14 and the second at 21. Content
  // that stops at 14 has none of the second half's bytes left.
  const std::string whole = "earlier\nfirst\nsecond\n";
  const Case cases[] = {
      {"both succeed", Announce::AtItsEnd, false, false, true, "", whole, 21},
      {"the first fails after the second wrote", Announce::AtItsEnd, true, false, true,
       "first failed\n", "earlier\nfirst\n", 14},
      {"the second fails", Announce::AtItsEnd, false, true, true, "second failed\n", whole, 21},
      {"both fail", Announce::AtItsEnd, true, true, true, "first failed\n", "earlier\nfirst\n", 14},
      {"the first fails before announcing", Announce::Never, true, false, false, "first failed\n",
       "earlier\nfirst\n", 14},
      {"the first succeeds without announcing", Announce::Never, false, false, true, "", whole, 21},
      {"the first ends elsewhere than announced", Announce::Elsewhere, false, false, true,
       "ivlomerge: internal error: the first part of out ended at byte 14, not at 15 as "
       "announced\n",
       "earlier\nfirst\n", 14},
  };
  for (const Case& c : cases) {
    int fd = memoryFile("");
    ASSERT_GE(fd, 0);
    // Moves the descriptor's offset to 8, so the first half starts behind existing data.
    ASSERT_EQ(::write(fd, "earlier\n", 8), 8);
    std::promise<void> secondWrote;
    bool secondRan = false;
    bool cancelled = false;
    std::optional<Failure> result;
    {
      Output first(fd, "out");
      ASSERT_TRUE(first.positioned());
      // Declared after first and the captured locals, so its destructor joins the thread while
      // they still exist, even when an ASSERT returns early.
      SecondHalf second(
          first,
          [&](Output& rest) -> std::optional<Failure> {
            secondRan = true;
            auto failure = rest.write("second\n");
            if (!failure) failure = rest.flush();
            // Set after a failed write too, or the wait below would never return.
            secondWrote.set_value();
            if (failure) return failure;
            if (c.SecondFails) return Failure{kExitIo, "second failed\n"};
            return std::nullopt;
          },
          [&] { cancelled = true; });
      std::optional<Failure> failure = first.write("first\n");
      if (!failure) failure = first.flush();
      ASSERT_FALSE(failure);
      if (c.Announces != Announce::Never) {
        second.announce(c.Announces == Announce::AtItsEnd ? 14 : 15);
        // Otherwise a failing first half could finish before the second wrote, and its row would
        // not test that those bytes are removed. Without an announcement the second half has not
        // started yet, so waiting here would hang.
        secondWrote.get_future().wait();
      }
      if (c.FirstFails) failure = Failure{kExitData, "first failed\n"};
      result = second.finish(std::move(failure));
    }
    EXPECT_EQ(result ? result->Message : "", c.Message) << c.What;
    EXPECT_EQ(fileContent(fd), c.Content) << c.What;
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), c.Offset) << c.What;
    EXPECT_EQ(secondRan, c.SecondRuns) << c.What;
    // The second half is asked to stop exactly when the first half fails.
    EXPECT_EQ(cancelled, c.FirstFails || c.Announces == Announce::Elsewhere) << c.What;
    ::close(fd);
  }
}

}  // namespace
