// The original's contribution: all of its bytes, with each snapshot count line replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "failure.h"
#include "input_file.h"
#include "input_view.h"
#include "output.h"
#include "reading_thread.h"

// "AAA,snapshots,<lastSnapshot>" and a newline: what replaces every line of the original that
// starts "AAA,snapshots,".
std::string countLine(std::int32_t lastSnapshot);

// Writes the original to out with every count line, as reading finds them, replaced by
// replacement. The spans between them are copied by the kernel where it can, in steps of a few
// mebibytes; after each step between, when given, may write elsewhere in out's file. Returns
// the original's layout.
Result<OriginalLayout> copyOriginal(const InputFile& original, const std::string& replacement,
                                    ReadingThread& reading, Output& out,
                                    const std::function<void()>& between = {});

// The same result on this thread alone, reading the original once into window (of more bytes
// than the count lines' prefix and a newline), and writing it from there: for inputs too small
// to be worth a thread, mappings and a pipe.
Result<> copyOriginalInTurn(const InputFile& original, const std::string& replacement, Output& out,
                            WindowBuffer& window);
