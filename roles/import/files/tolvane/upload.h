// The per-path procedure: containment, permissions, scan, naming and the move.
#pragma once

#include "options.h"

// Processes opts.Args.SrcPaths in order, logging each move on standard error. The first failure
// is logged and ends the work; nothing done before is undone. Returns the process exit status:
// 0 when every path was processed, 1 otherwise.
int processUploads(const Options& opts);
