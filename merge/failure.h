// How a merge ends: the exit statuses and the failure value the lower layers hand up.
#pragma once

#include <string>
#include <string_view>

enum ExitStatus : int {
  kExitOk = 0,
  kExitNoMarker = 33,  // the original holds no usable snapshot marker line
  kExitUsage = 64,     // wrong command line, or standard output is one of the inputs
  kExitData = 65,      // a snapshot number, or a renumbered one, does not fit in 32 bits
  kExitIo = 74,        // a read or write failed
  kExitOpen = 75,      // a file could not be opened or created
};

// A failure, carried up to the entry point, which prints Message on standard error and exits
// with Status. Message is complete and ends with a newline.
struct Failure {
  int Status = kExitIo;
  std::string Message;
};

// "ivlomerge: cannot OP PATH: REASON", status 74. err is the saved errno; 0 stands for a short
// read, which regular files only give when they shrink under us.
Failure ioFailure(std::string_view op, std::string_view path, int err);

// "ivlomerge: PATH:LINE: WHAT", status 65.
Failure rangeFailure(std::string_view path, long long line, std::string_view what);
