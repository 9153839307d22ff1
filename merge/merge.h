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
// a small window (one for both); larger ones with the reading thread, mappings and the kernel's
// copies.
// Where the two ways meet: bench/ivlomerge/results.md, the figures from merge.h.
inline constexpr off_t kInTurnBytes = off_t{8} << 20;
// The same into a file on tmpfs, where writing costs only the copy, so the thread's fixed costs
// weigh more.
inline constexpr off_t kInTurnBytesInMemory = off_t{32} << 20;
// The windows and pieces of such a merge into tmpfs, where a write costs only its copy and a
// small piece stays in the processor's cache; and into anything else, whose writes cost more
// each: 256 KiB took 0.92 of 64 KiB's time at 1 MB per input into ext4, 128 KiB 1.03 of it into
// tmpfs (bench/ivlomerge/results.md, "One window").
inline constexpr std::size_t kInTurnPieceBytes = std::size_t{1} << 16;
inline constexpr std::size_t kInTurnPieceBytesElsewhere = std::size_t{1} << 18;
// From this many bytes of the extra's part on, such a merge converts it on a thread of its own
// while the original is copied, into at most this many pieces waiting to be written (gain: the
// conversion_thread line of speed_switches.h).
#ifdef IVLOMERGE_CONVERSION_THREAD_BYTES
// A build for the tests, which takes their small inputs through that thread.
inline constexpr off_t kConversionThreadBytes = IVLOMERGE_CONVERSION_THREAD_BYTES;
#else
inline constexpr off_t kConversionThreadBytes = off_t{4} << 20;
#endif
inline constexpr std::size_t kConversionThreadPieces = 8;

// Runs the merge. Without Append the result goes to standard output; with it, to a new file
// that replaces the original only once the result is complete. Fails with nothing of the
// failure printed yet; in append mode the original is then untouched.
Result<> merge(const MergeRequest& request);
