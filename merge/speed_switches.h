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
