#include "original_copy.h"

#include "line_kinds.h"

namespace {

// The copy goes in steps of this size: few, large calls, and room for between() often enough.
constexpr off_t kCopyStep = off_t{4} << 20;

}  // namespace

std::string countLine(std::int32_t lastSnapshot) {
  return std::string(kCountPrefix) + std::to_string(lastSnapshot) + "\n";
}

Result<OriginalLayout> copyOriginal(const InputFile& original, const std::string& replacement,
                                    ReadingThread& reading, Output& out,
                                    const std::function<Result<>()>& between) {
  for (off_t copied = 0;;) {
    Result<ReadingThread::Step> step = reading.nextCountLine(copied + kCopyStep);
    if (!step) return step.failure();
    if (step->CountLine) {
      if (auto done = out.copyFrom(original, copied, step->CountLine->Start - copied); !done) {
        return done.failure();
      }
      if (auto done = out.write(replacement); !done) return done.failure();
      copied = step->CountLine->End;
      continue;
    }
    const off_t to = std::min(step->Searched, copied + kCopyStep);
    if (auto done = out.copyFrom(original, copied, to - copied); !done) return done.failure();
    copied = to;
    if (between) {
      if (auto done = between(); !done) return done.failure();
    }
    if (step->Layout && copied >= original.size()) return *step->Layout;
  }
}
