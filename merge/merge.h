// The recording merge: the original, then the extra file's snapshots renumbered to follow the
// original's last, with the snapshot count updated.
#pragma once

#include <string>

#include "failure.h"

struct MergeRequest {
  std::string Original;  // both exactly as given on the command line
  std::string Extra;
  bool Append = false;   // replace the original by the result instead of writing it out
  bool Verbose = false;  // progress messages on standard error
};

// Runs the merge. Without Append the result goes to standard output; with it, to a new file
// that replaces the original only once the result is complete. Fails with nothing of the
// failure printed yet; in append mode the original is then untouched.
Result<> merge(const MergeRequest& request);
