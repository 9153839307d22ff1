// The per-path procedure: each upload located, claimed, scanned (with -s) and filed into the
// watch folder, in that order, one path after another.
#pragma once

#include <vector>

#include "clamd.h"
#include "containment.h"
#include "layout.h"
#include "options.h"

// The clamd instances uploads are scanned by with -s, tried in order, and the bounds of a scan;
// with no address, the layout's scanner program scans instead.
struct ClamdPool {
  std::vector<ClamdAddress> Addresses;
  ClamdTimeouts Timeouts;
};

// A run: processes opts.Args.SrcPaths in the built-in layout, logging on standard error, with the
// settings of the environment. A setting that cannot be used (a clamd setting with -s, a record
// descriptor that is not open for writing) is logged and refuses the run before any path is
// touched. Returns the process exit status: 0 when every path was processed, 1 otherwise.
int processUploads(const Options& opts, const Settings& settings);

// The run's work within layout, writing the log to logFd: for each path the containment check,
// the permissions, the scan when opts.Scan is set, the clean name and the move into the mirrored
// folder, then a "moved to" line. The first failure is logged and ends the work; nothing done
// before is undone. Returns the exit status: 0 when every path was processed, 1 otherwise. lookup
// chooses how paths are resolved beneath the base (tests take both ways). With a recordFd, one
// outcome record per path (upload_record.h) goes there, in order, each after the path's log
// line; the paths a failure left untouched get "failed" records. A record that cannot be
// written is logged and ends the work (status 1).
int processUploadsIn(const Layout& layout, const Options& opts, int logFd,
                     Lookup lookup = Lookup::Kernel, const ClamdPool& clamd = {},
                     int recordFd = -1);

// Setting-check mode, when settings.Check is not empty: tolvane only checks the setting it names
// (TOLVANE_CLAMD is the one there is) as a run would, and exits. A usable TOLVANE_CLAMD is
// printed on standard output as one JSON line per address in the order they are tried,
// {"text": as written, "unix": socket path} or {"text", "host", "port": number}, status 0;
// otherwise the reason goes to standard error, status 1. An empty setting has no address and
// fails.
int checkSetting(const Settings& settings);
