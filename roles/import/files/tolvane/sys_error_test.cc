/*
 * Pins down the exact wording and the kind of the error values, since the text is logged as it
 * stands and the kind decides how an upload is treated. The first tests cover success against
 * failure and the system and signal descriptions, including acronyms and unknown numbers. The
 * later ones build an error through each factory in their tables and compare its kind, then check
 * that wrapping an error adds to its text but resets its kind. Nothing here touches the file
 * system: the paths are only text.
 */
#include "sys_error.h"

#include <signal.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace {

TEST(Error, EmptyMeansSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.text(), "");
  // A failure is told by its flag and not by its text, which is why both are checked on each
  // value.
  Error failed = Error::failure("exit status 1");
  EXPECT_TRUE(failed);
  EXPECT_EQ(failed.text(), "exit status 1");
}

TEST(Error, SystemTextsReadInLowerCase) {
  struct Case {
    Error error;
    const char* text;
  } cases[] = {
      {Error::system("stat", "/home/ftp/storage/incoming/x", ENOENT),
       "stat /home/ftp/storage/incoming/x: no such file or directory"},
      {Error::system("mkdir", "/s/w", ENOTDIR), "mkdir /s/w: not a directory"},
      {Error::system("chmod", "/s/f", EPERM), "chmod /s/f: operation not permitted"},
      {Error::system("stat", "/s/f", EACCES), "stat /s/f: permission denied"},
      {Error::system("stat", "/s/l", ELOOP), "stat /s/l: too many levels of symbolic links"},
      {Error::system("rename", "/s/i/d", "/s/w/d", EEXIST), "rename /s/i/d /s/w/d: file exists"},
      {Error::system("rename", "/a/x", "/b/x", EXDEV),
       "rename /a/x /b/x: invalid cross-device link"},
      {Error::system("fork/exec", "/usr/bin/clamscan", ENOENT),
       "fork/exec /usr/bin/clamscan: no such file or directory"},
  };
  // The expected texts are the C library's English descriptions with the first word lowered, so a
  // library that words one differently fails here.
  for (const Case& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

// EIO has a slash in its first word but no second capital, so it is lowered; 100000 has no
// description and falls back to the number.
TEST(SystemText, KeepsAcronymsAndSurvivesUnknownNumbers) {
  EXPECT_EQ(systemText(EIO), "input/output error");
  EXPECT_EQ(systemText(100000), "errno 100000");
}

// Only the first word decides: "User defined signal 1" loses its capital, while "CPU time limit
// exceeded" and "I/O possible" keep theirs because a second capital follows in that word.
TEST(SignalText, LowerCaseDescriptions) {
  struct Case {
    int signum;
    const char* text;
  } cases[] = {
      {SIGKILL, "killed"},
      {SIGTERM, "terminated"},
      {SIGSEGV, "segmentation fault"},
      {SIGABRT, "aborted"},
      {SIGUSR1, "user defined signal 1"},
      {SIGXCPU, "CPU time limit exceeded"},
      {SIGIO, "I/O possible"},
      {1000, "signal 1000"},
  };
  // The signal number is printed on a mismatch, because the texts alone would not say which row
  // failed.
  for (const Case& c : cases) EXPECT_EQ(signalText(c.signum), c.text) << c.signum;
}

}  // namespace

// The kind each of the procedure's own failures carries; a system failure is worth another
// attempt unless its caller says otherwise.
TEST(ErrorKindTest, EachFailureCarriesItsKind) {
  using Kind = Error::Kind;
  // A new factory needs a row here: one that forgets to pass its kind silently becomes Failed, and
  // its upload would count as worth another attempt.
  struct Case {
    Error err;
    Kind kind;
  } cases[] = {
      {Error::outsideBase("/b", "/x"), Kind::Refused},
      {Error::hardLinked("/b/x"), Kind::Refused},
      {Error::linkInFolder("/b/d/l"), Kind::Refused},
      {Error::notFileOrFolder(S_IFIFO, "/b/p"), Kind::Refused},
      {Error::limitExceeded("MaxFileSize", "/b/x"), Kind::Refused},
      {Error::tooLargeToScan("/b/x"), Kind::Refused},
      {Error::tooDeepToScan("/b/d"), Kind::Refused},
      {Error::tooDeep("/b/d"), Kind::Refused},
      {Error::infected("Eicar-Signature", "/b/x"), Kind::Infected},
      {Error::removed("/b/x"), Kind::Gone},
      {Error::changed("/b/x"), Kind::Failed},
      {Error::failure("anything"), Kind::Failed},
      {Error::system("mkdir", "/b/w", ENOTDIR), Kind::Failed},
  };
  for (const Case& c : cases) {
    // The trace shows the message of the failing row, since the kind alone prints as a bare value.
    SCOPED_TRACE(c.err.text());
    EXPECT_TRUE(c.err.failed());
    EXPECT_EQ(c.err.kind(), c.kind);
  }
  EXPECT_EQ(Error::infected("Eicar-Signature", "/b/x").signature(), "Eicar-Signature");
  // Calling as on a temporary uses the overload that changes the error in place; the checks below
  // show that the text survives while kind and place are replaced.
  const Error clash = Error::system("mkdir", "/b/w", ENOTDIR).as(Kind::Clash, "/b/w");
  EXPECT_EQ(clash.text(), "mkdir /b/w: not a directory");
  EXPECT_EQ(clash.kind(), Kind::Clash);
  EXPECT_EQ(clash.place(), "/b/w");
}

// Where a failure left the upload is part of its text, as tolvane(1) words it; each keeps the
// kind Failed whatever the refusal inside was: the upload is not where it was.
TEST(ErrorKindTest, FailuresThatSayWhereTheUploadWasLeft) {
  // This error is itself Failed, so the rows that wrap it prove only the wording. The row that
  // wraps removed, whose kind is Gone, is the one that shows the kind being reset.
  const Error changed = Error::changed("/b/in/x");
  struct Case {
    Error err;
    std::string text;
  } cases[] = {
      {Error::stagingNotPrivate("/b/staging"), "staging folder not private: /b/staging"},
      {Error::notPutBack("/b/in/d", EEXIST, "/b/staging/left-1-0/d"),
       "cannot put back /b/in/d: file exists; left at /b/staging/left-1-0/d"},
      {Error::refusedBack(changed, "/b/w/x", EACCES),
       "file changed while being processed: /b/in/x (left filed as /b/w/x: its incoming folder "
       "refused it back: permission denied)"},
      {Error::notTakenBack(changed, "/b/w/d", ENOENT),
       "file changed while being processed: /b/in/x (left filed as /b/w/d: it could not be taken "
       "back: no such file or directory)"},
      {Error::putBackAs(Error::removed("/b/in/x"), "/b/in/x-2"),
       "file removed while being processed: /b/in/x (put back as /b/in/x-2)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.text(), c.text);
    EXPECT_EQ(c.err.kind(), Error::Kind::Failed) << c.text;
  }
}
