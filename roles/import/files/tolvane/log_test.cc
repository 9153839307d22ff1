#include "log.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <gtest/gtest.h>

namespace {

std::tm at(int year, int month, int day, int hour, int minute, int second) {
  std::tm when{};
  when.tm_year = year - 1900;
  when.tm_mon = month - 1;
  when.tm_mday = day;
  when.tm_hour = hour;
  when.tm_min = minute;
  when.tm_sec = second;
  return when;
}

TEST(LogLine, StampThenMessage) {
  struct Case {
    std::tm when;
    std::string message;
    std::string line;
  } cases[] = {
      {at(2026, 1, 5, 7, 8, 9), "a moved to b", "2026/01/05 07:08:09 a moved to b\n"},
      {at(2026, 12, 31, 23, 59, 59), "x", "2026/12/31 23:59:59 x\n"},
      {at(999, 1, 1, 0, 0, 0), "", "0999/01/01 00:00:00 \n"},
      {at(2026, 6, 1, 12, 0, 0), std::string("n\xC3\xA9\0z", 5),
       std::string("2026/06/01 12:00:00 n\xC3\xA9\0z\n", 26)},
  };
  for (const Case& c : cases) EXPECT_EQ(logLine(c.when, c.message), c.line);
}

// Fields far outside any calendar make a stamp longer than its buffer: it is cut there, and
// nothing beyond the buffer is read.
TEST(LogLine, AnOversizedStampIsCutAtItsBuffer) {
  std::tm when{};
  when.tm_year = INT_MIN;  // + 1900 is still an int
  when.tm_mon = INT_MIN;
  when.tm_mday = INT_MIN;
  when.tm_hour = INT_MIN;
  when.tm_min = INT_MIN;
  when.tm_sec = INT_MIN;
  EXPECT_EQ(logLine(when, "m"), "-2147481748/-2147483647/-214748m\n");
}

// The stamp is local time, as TZ says: a zone half an hour off a whole hour and far from UTC
// cannot be passed by a stamp in UTC.
TEST(WriteLog, StampsWithTheLocalTime) {
  const char* savedZone = std::getenv("TZ");
  const std::string saved = savedZone ? savedZone : "";
  setenv("TZ", "XST-9:30", 1);
  tzset();
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const std::time_t before = std::time(nullptr);
  writeLog(pipeFds[1], "message");
  const std::time_t after = std::time(nullptr);
  close(pipeFds[1]);
  char buffer[256];
  ssize_t length = read(pipeFds[0], buffer, sizeof buffer);
  close(pipeFds[0]);
  ASSERT_GT(length, 0);
  const std::string line(buffer, static_cast<size_t>(length));
  bool matched = false;
  for (std::time_t t = before; t <= after; ++t) {
    std::tm local{};
    localtime_r(&t, &local);
    EXPECT_EQ(local.tm_gmtoff, 9 * 3600 + 1800);
    matched = matched || line == logLine(local, "message");
  }
  EXPECT_TRUE(matched) << line;
  if (savedZone) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
