// The speed mechanisms of the merge that a build can leave out: -DIVLOMERGE_WITHOUT=NAME
// defines IVLOMERGE_WITHOUT_<NAME>. Under each, one line: its gain, as the median of paired runs
// of this build against one without it (time with / time without), and the command whose cells
// show it against cat; the tables are in bench/ivlomerge/results.md. A normal build has every
// one; the suite runs the differential test on a build without each (merge/CMakeLists.txt).
#pragma once

#ifdef IVLOMERGE_WITHOUT_STAMP_CACHE
inline constexpr bool kStampCache = false;
#else
// The converter gives every line of a snapshot the text it made for the snapshot's first, the
// common line in its block loop without a call (renumberLikeLast in extra_converter.cc).
// 0.73 at 10 MB per input into tmpfs, 0.90 at 1 MB (pair_runs, WITHOUT=stamp_cache)
inline constexpr bool kStampCache = true;
#endif

#ifdef IVLOMERGE_WITHOUT_MAP
inline constexpr bool kMapInputs = false;
#else
// Inputs are read through mappings of the file, not read into buffers (input_view.h).
// 0.46 at 1 MB per input into tmpfs, 0.48 into ext4 (run_bench WITHOUT=map)
inline constexpr bool kMapInputs = true;
#endif

#ifdef IVLOMERGE_WITHOUT_WRITE_AHEAD
inline constexpr bool kWriteAhead = false;
#else
// The extra file's part is written into a regular file while the original's is still being
// copied (reading_thread.h).
// 0.86-0.91 at 100 MB per input into ext4 (5 runs), none into tmpfs (run_bench WITHOUT=write_ahead)
inline constexpr bool kWriteAhead = true;
#endif

#ifdef IVLOMERGE_WITHOUT_IN_TURN
inline constexpr bool kInTurn = false;
#else
// Small inputs are merged on one thread, without mappings or a pipe (merge.h).
// 0.91 at 0.1 MB per input into ext4, 0.90 at 1 MB into tmpfs (run_bench WITHOUT=in_turn)
inline constexpr bool kInTurn = true;
#endif

#ifdef IVLOMERGE_WITHOUT_THREAD
inline constexpr bool kThread = false;
#else
// Large inputs are read ahead on a thread of their own (reading_thread.h).
// 0.58 at 100 MB per input into ext4, 0.82 into tmpfs (run_bench WITHOUT=thread)
inline constexpr bool kThread = true;
#endif

#ifdef IVLOMERGE_WITHOUT_RESERVE
inline constexpr bool kReserveBlocks = false;
#else
// Writes into an ext4 file allocate their blocks first (output.h, writeInTurn in merge.cc).
// 0.91 at 1 MB per input into ext4, 0.79 at 100 MB (run_bench WITHOUT=reserve)
inline constexpr bool kReserveBlocks = true;
#endif

#ifdef IVLOMERGE_WITHOUT_VECTOR_SCAN
inline constexpr bool kVectorScan = false;
#else
// The search for count lines looks at sixteen positions at once (file_scan.h).
// 0.94-0.99 at 10 MB per input into tmpfs, 0.87-0.94 at 100 MB into ext4 (WITHOUT=vector_scan)
inline constexpr bool kVectorScan = true;
#endif

#ifdef IVLOMERGE_WITHOUT_WIDE_SCAN
inline constexpr bool kWideScan = false;
#else
// Where the processor has AVX2, that search looks at sixty-four positions at once (file_scan.h).
// 0.990-0.993 at 1 MB per input into tmpfs, 0.986 at 10 MB (alternate, WITHOUT=wide_scan)
inline constexpr bool kWideScan = true;
#endif

#ifdef IVLOMERGE_WITHOUT_CONVERSION_THREAD
inline constexpr bool kConversionThread = false;
#else
// The merge in turn converts an extra part of 4 MiB or more on a second thread (merge.h).
// 0.93-0.95 at 10 MB per input into tmpfs, 0.96-1.03 on 2 (pair_runs, WITHOUT=conversion_thread)
inline constexpr bool kConversionThread = true;
#endif
