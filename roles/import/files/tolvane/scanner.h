// The virus scanner, an outside program that tolvane starts and waits for.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "sys_error.h"

// What the scanner can cover, measured with clamscan and clamd 1.4.6 given the options below
// (sparse files of 2,147,483,644 to 2,147,483,649 bytes with a signature at their start and at
// their end; files 0 to 8 folders deep): a larger regular file is answered clean unscanned,
// whatever the size options say; a file more folders below the folder it is given than
// scannableDepth is not opened (--max-dir-recursion=6 descends into 5).
inline constexpr off_t scannableSize = 2147483645;
inline constexpr int scannableDepth = 5;

// The scanner's whole argument vector for path: the program itself, its fixed options (an
// infected file is moved into quarantine) and path last.
std::vector<std::string> scannerArguments(std::string_view scanner, std::string_view quarantine,
                                          std::string_view path);

// Starts argv[0] by that path (no shell, no search path) with argv, the environment and working
// directory inherited and only standard input, output and error, all on /dev/null, confined by
// the Landlock ruleset unless it is -1; waits for it. Fails with "exit status N", "signal:
// <description>" (and " (core dumped)"), "fork/exec <program>: reason" when it cannot be started
// (or confined), "open /dev/null: reason". exitStatus, when given, receives the status the
// program exited with, or -1 when it did not exit (or was never started).
Error runToCompletion(const std::vector<std::string>& argv, int ruleset = -1,
                      int* exitStatus = nullptr);

// A child's end as its wait status tells it: no error for exit status 0, else "exit status N" or
// "signal: <description>" with " (core dumped)" when a core was written.
Error waitStatusError(int status);

// Has the scanner check path, confined by ruleset (see sandbox.h) unless it is -1: no error when
// it ran and exited with status 0. Its status 1 (something found, moved into the quarantine as
// the arguments tell it) fails with kind Infected.
Error virusScan(std::string_view scanner, std::string_view quarantine, std::string_view path,
                int ruleset = -1);
