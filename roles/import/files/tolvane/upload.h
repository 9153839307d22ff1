// The per-path procedure: containment, permissions, scan, naming and the move.
#pragma once

#include <string_view>

#include "options.h"

// Processes opts.Args.SrcPaths in order, logging each move on standard error. The first failure
// is logged and ends the work; nothing done before is undone. Returns the process exit status:
// 0 when every path was processed, 1 otherwise.
int processUploads(const Options& opts);

// Setting-check mode: when TOLVANE_CHECK is set and not empty, tolvane only checks the setting it
// names (TOLVANE_CLAMD is the one there is) as a run would, and exits. A usable TOLVANE_CLAMD is
// printed on standard output as one JSON line per address in the order they are tried,
// {"text": as written, "unix": socket path} or {"text", "host", "port": number}, status 0;
// otherwise the reason goes to standard error, status 1. An empty setting has no address and
// fails.
inline constexpr const char* checkVariable = "TOLVANE_CHECK";
int checkSetting(std::string_view name);
