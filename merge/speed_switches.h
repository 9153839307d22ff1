// The speed mechanisms of the merge that a build can leave out, to measure what each one gains
// (bench/ivlomerge/run_bench with WITHOUT=NAME builds with -DIVLOMERGE_WITHOUT=NAME, which
// defines IVLOMERGE_WITHOUT_<NAME>). Each mechanism's header gives its measured gain. A normal
// build has every one of them.
#pragma once

#ifdef IVLOMERGE_WITHOUT_STAMP_CACHE
inline constexpr bool kStampCache = false;
#else
// The converter gives every line of a snapshot the text it made for the snapshot's first.
inline constexpr bool kStampCache = true;
#endif

#ifdef IVLOMERGE_WITHOUT_MAP
inline constexpr bool kMapInputs = false;
#else
// Inputs are read through mappings of the file, not read into buffers (input_view.h).
inline constexpr bool kMapInputs = true;
#endif

#ifdef IVLOMERGE_WITHOUT_WRITE_AHEAD
inline constexpr bool kWriteAhead = false;
#else
// The extra file's part is written into a regular file while the original's is still being
// copied (reading_thread.h).
inline constexpr bool kWriteAhead = true;
#endif

#ifdef IVLOMERGE_WITHOUT_IN_TURN
inline constexpr bool kInTurn = false;
#else
// Small inputs are merged on one thread, without mappings or a pipe (merge.h).
inline constexpr bool kInTurn = true;
#endif

#ifdef IVLOMERGE_WITHOUT_THREAD
inline constexpr bool kThread = false;
#else
// Large inputs are read ahead on a thread of their own (reading_thread.h).
inline constexpr bool kThread = true;
#endif

#ifdef IVLOMERGE_WITHOUT_RESERVE
inline constexpr bool kReserveBlocks = false;
#else
// Large writes into an ext4 file allocate their blocks first (output.h).
inline constexpr bool kReserveBlocks = true;
#endif

#ifdef IVLOMERGE_WITHOUT_VECTOR_SCAN
inline constexpr bool kVectorScan = false;
#else
// The search for count lines looks at sixteen positions at once (file_scan.h).
inline constexpr bool kVectorScan = true;
#endif
