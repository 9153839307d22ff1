#include "log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

std::string logLine(const std::tm& when, std::string_view message) {
  char stamp[32];
  int length =
      std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", when.tm_year + 1900,
                    when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
  // snprintf answers with the length the whole stamp would have had; fields no calendar holds
  // could make it longer than the buffer, which holds all of it a real date needs.
  size_t kept = length > 0 ? static_cast<size_t>(length) : 0;
  if (kept >= sizeof stamp) kept = sizeof stamp - 1;
  std::string line(stamp, kept);
  line.append(message).push_back('\n');
  return line;
}

void writeLog(int fd, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string line = logLine(local, message);
  for (size_t done = 0; done < line.size();) {
    ssize_t written = write(fd, line.data() + done, line.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    done += static_cast<size_t>(written);
  }
}
