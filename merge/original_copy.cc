#include "original_copy.h"

#include <string>

#include "file_scan.h"
#include "line_kinds.h"

std::optional<Failure> copyOriginal(const InputFile& original, std::int32_t lastSnapshot,
                                    Output& out) {
  std::string countLine = std::string(kCountPrefix) + std::to_string(lastSnapshot) + "\n";
  off_t copied = 0;
  for (;;) {
    off_t start = -1;
    if (auto failure = findLineStartingWith(original, copied, kCountPrefix, start)) {
      return failure;
    }
    if (start < 0) break;
    off_t end = 0;
    if (auto failure = findLineEnd(original, start, end)) return failure;
    if (auto failure = out.copyFrom(original, copied, start - copied)) return failure;
    if (auto failure = out.write(countLine)) return failure;
    copied = end;
  }
  return out.copyFrom(original, copied, original.size() - copied);
}
