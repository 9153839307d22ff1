// The recording merge: the original, then the extra file's snapshots renumbered to follow the
// original's last, with the snapshot count updated.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "failure.h"

struct MergeRequest {
  std::string Original;  // both exactly as given on the command line
  std::string Extra;
  bool Append = false;   // replace the original by the result instead of writing it out
  bool Verbose = false;  // progress messages on standard error
};

// Inputs of at most this many bytes together are merged on one thread, each read once through
// a small window; larger ones with the reading thread, mappings and the kernel's copies. At 1 MB
// per input into tmpfs the merge in turn took 1.05 times cat's time, the reading thread's way
// 1.31 and 1.33; into ext4 1.17 and 1.15 against 1.10 and 1.07 (bench/ivlomerge/run_bench,
// SWEEP=1M REPS=11 WITHOUT=in_turn). Where the two meet, into tmpfs (perf stat -r 60, two
// rounds): 3 MB each, 8.2 and 7.3 ms in turn against 7.9 and 8.0; 6 MB each, 12.5 and 13.8
// against 10.3 and 13.4. Windows of 128 and 256 KiB, or mapping the original and splicing its
// spans, measured no faster at 1 and 3 MB.
inline constexpr off_t kInTurnBytes = off_t{8} << 20;
// The same into a file on tmpfs, where writing costs only the copy, so the thread's fixed costs
// weigh more: 10 MB each took 1.13 and 1.19 times cat's time in turn against 1.30 and 1.50 with
// the thread, 30 MB each 1.17 and 1.35 against 1.06 and 1.26, 100 MB each 1.17 and 1.22
// against 0.95 and 1.05 (bench/ivlomerge/run_bench, WITHOUT=thread). With this limit, 10 MB each
// into tmpfs: 1.12 and 1.26 against 1.09 and 1.58 with the thread (SWEEP="10M 30M", the build
// before it timed with ALSO).
inline constexpr off_t kInTurnBytesInMemory = off_t{32} << 20;
// The windows and pieces of such a merge.
inline constexpr std::size_t kInTurnPieceBytes = std::size_t{1} << 16;

// Runs the merge. Without Append the result goes to standard output; with it, to a new file
// that replaces the original only once the result is complete. Fails with nothing of the
// failure printed yet; in append mode the original is then untouched.
Result<> merge(const MergeRequest& request);
