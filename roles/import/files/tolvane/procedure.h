// The per-path procedure over a given storage tree.
#pragma once

#include <vector>

#include "clamd.h"
#include "containment.h"
#include "layout.h"
#include "options.h"

// How uploads are scanned with -s: by the scanner program of the layout, or, when Clamd holds
// addresses, by the clamd found there.
struct Scanning {
  std::vector<ClamdAddress> Clamd;
  ClamdTimeouts Timeouts;
};

// Processes opts.Args.SrcPaths in order within layout, writing the log to logFd: for each path
// the containment check, the permissions, the scan when opts.Scan is set, the clean name and
// the move into the mirrored folder, then a "moved to" line. The first failure is logged and
// ends the work. Returns the exit status: 0 when every path was processed, 1 otherwise. lookup
// chooses how paths are resolved beneath the base (tests take both ways). With a recordFd, one
// outcome record per path (upload_record.h) goes there, in order, each after the path's log
// line; the paths a failure left untouched get "failed" records. A record that cannot be
// written is logged and ends the work (status 1).
int processUploadsIn(const Layout& layout, const Options& opts, int logFd,
                     Lookup lookup = Lookup::Kernel, const Scanning& scanning = {},
                     int recordFd = -1);
