/*
 * Pins the exact wording of log messages: an empty Error as success, the forms with one and two
 * paths, and the lower-casing of system and signal descriptions. The expected reasons are the C
 * library's own descriptions, so a change in those shows here too.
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
  for (const Case& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(SystemText, KeepsAcronymsAndSurvivesUnknownNumbers) {
  // The first word ends at a space, so it is "Input/output"; having no later capital, it is
  // lowered.
  EXPECT_EQ(systemText(EIO), "input/output error");
  // No description exists for this number, which leads to the numeric fallback.
  EXPECT_EQ(systemText(100000), "errno 100000");
}

TEST(SignalText, LowerCaseDescriptions) {
  // The CPU and I/O rows cover the acronym rule, and 1000, beyond the signal range, covers the
  // numeric fallback.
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
  for (const Case& c : cases) EXPECT_EQ(signalText(c.signum), c.text) << c.signum;
}

}  // namespace
