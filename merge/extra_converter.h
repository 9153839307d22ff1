// The extra file's contribution: from its first marker line on, every stamped line renumbered,
// every other line dropped. One sequential pass in large reads; lines are renumbered in the read
// buffer itself and the kept ones written out in large pieces.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "failure.h"
#include "input_file.h"
#include "output.h"

struct ExtraCounts {
  long long LaterLines = 0;  // lines after the first marker line
  long long Converted = 0;   // stamped lines among them, renumbered and kept
};

inline constexpr std::size_t kExtraBufferBytes = std::size_t{1} << 16;

// Writes to out the first marker line starting at from, its number (read "%d"-style, white
// space and sign included in the span replaced) raised by offset, then every later stamped line
// with its stamp raised by offset. A marker whose number cannot be read is kept as it is. A
// number, or a raised one, outside 32 bits fails with 65. bufferBytes is the read size; a line
// longer than that streams through, and only a number longer than that grows the buffer.
std::optional<Failure> convertExtra(const InputFile& extra, off_t from, std::int32_t offset,
                                    Output& out, ExtraCounts& counts,
                                    std::size_t bufferBytes = kExtraBufferBytes);
