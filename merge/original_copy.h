// The original's contribution: all of its bytes, with each snapshot count line replaced.
#pragma once

#include <cstdint>
#include <optional>

#include "failure.h"
#include "input_file.h"
#include "output.h"

// Writes the original to out with every line starting "AAA,snapshots," replaced by
// "AAA,snapshots,<lastSnapshot>" and a newline. The spans between such lines are copied by the
// kernel where it can; only the search for the count lines reads the original here.
std::optional<Failure> copyOriginal(const InputFile& original, std::int32_t lastSnapshot,
                                    Output& out);
