// The original's contribution: all of its bytes, with each snapshot count line replaced.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>

#include "failure.h"
#include "input_file.h"
#include "output.h"

// What the original's contribution will be, known once its count lines are found.
struct OriginalLayout {
  off_t Length = 0;      // bytes written in all
  bool EndsLine = true;  // whether the last of them is a newline
};

// Writes the original to out with every line starting "AAA,snapshots," replaced by
// "AAA,snapshots,<lastSnapshot>" and a newline. The spans between such lines are copied by the
// kernel where it can; only the search for the count lines reads the original here. That
// search runs ahead of the copy; when it is complete, and before this returns, onLayout (when
// given) is called, on another thread, with what the copy will have written once it is done.
std::optional<Failure> copyOriginal(
    const InputFile& original, std::int32_t lastSnapshot, Output& out,
    const std::function<void(const OriginalLayout&)>& onLayout = {});
