// The snapshot numbers the merge needs before it writes anything: the count line near the top
// of the result holds the new last snapshot, which depends on how both inputs end. They are
// found from the ends of the inputs, reading little more than the last snapshot of each.
//
// Numbers read: the original's last marker line whose number can be read (the markers before
// it cannot change the offset, so they are copied and never read), the extra file's first
// marker line, and the stamp of every stamped line after it (the last one here, every one
// while converting). A number any of these reads that does not fit in 32 bits fails with 65.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "failure.h"
#include "input_file.h"
#include "input_view.h"

struct SnapshotNumber {
  bool Found = false;
  std::int32_t Value = 0;
  off_t LineStart = 0;  // where the line holding it starts
};

// Each of these reads its input into window's memory when one is given, else through a mapping.

// The snapshot offset: the number of the original's last marker line whose number can be read.
Result<SnapshotNumber> findSnapshotOffset(const InputFile& original,
                                          WindowBuffer* window = nullptr);

struct FirstMarker {
  bool Found = false;
  off_t Start = 0;  // where the marker line starts; the header lines lie before it
  off_t End = 0;    // just past its newline
  // Its number, when one can be read at position 6.
  bool HasNumber = false;
  std::int32_t Number = 0;
};

// The extra file's first marker line.
Result<FirstMarker> findFirstMarker(const InputFile& extra, WindowBuffer* window = nullptr);

// The number of the extra file's last stamped line at or after from (a line start).
Result<SnapshotNumber> findLastStamp(const InputFile& extra, off_t from,
                                     WindowBuffer* window = nullptr);
