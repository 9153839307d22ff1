// Writing the extra file's part ahead: into a regular file, the pieces the reading thread has
// converted are written while the original's part is still being copied, at the place where
// that part will end (known once the search of the original has ended). Into anything else they
// wait until the original's part is written. Gain: the write_ahead line of
// speed_switches.h.
//
// The result is what writing the parts one after the other gives, failures included: a failure
// met while writing ahead is kept, and reported only once the original's part has been written
// without one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>

#include "failure.h"
#include "output.h"
#include "reading_thread.h"

class WriteAhead {
 public:
  enum class State {
    Off,      // not writing ahead: no extra part, or an output that takes no writes at offsets
    Waiting,  // where the extra part starts is not known yet
    Writing,  // the pieces ready so far are written, at ahead_'s position
    Failed,   // writing ahead failed: failure_ is reported after the original's part
  };

  // For out, which is about to get the original's part, starting at originalStart, when
  // extraPart is set: the extra's part will follow that part and a note line of noteBytes.
  WriteAhead(Output& out, bool extraPart, off_t originalStart, std::size_t noteBytes);

  // Writes the converted pieces that are ready, first finding where they go once it can. Never
  // fails: a failure is kept for finish().
  void advance(ReadingThread& reading);

  // Once the original's part and the note line are written: the rest of the extra's part and
  // its counts, or the first failure of that part (a write ahead's, the conversion's, a
  // write's). Afterwards out's descriptor is at the end of what was written.
  Result<ExtraCounts> finish(ReadingThread& reading);

  State state() const { return state_; }

 private:
  Output& out_;
  State state_;
  off_t originalStart_;
  std::size_t noteBytes_;
  std::optional<Output> ahead_;
  std::optional<Failure> failure_;
};
