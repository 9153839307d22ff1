/*
 * Reads the width through TIOCGWINSZ, which fails when standard input is no terminal.
 */
#include "terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace {
constexpr int defaultColumns = 80;
}

int terminalWidth() {
  winsize size{};
  if (ioctl(STDIN_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return defaultColumns;
  return size.ws_col;
}
