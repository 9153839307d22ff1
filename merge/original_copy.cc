#include "original_copy.h"

#include <sys/uio.h>

#include <algorithm>

#include "file_scan.h"
#include "input_view.h"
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
                                    const std::function<void()>& between) {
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
    if (between) between();
    if (step->Layout && copied >= original.size()) return *step->Layout;
  }
}

namespace {

// Pieces at least this large are written from the window, smaller ones gathered.
constexpr std::size_t kWriteFromWindow = 4096;

// Writes [from, to) of view's input to out, from view's window where it holds the bytes.
Result<> copySpan(InputView& view, off_t from, off_t to, Output& out) {
  while (from < to) {
    Result<std::string_view> piece = view.at(from, static_cast<std::size_t>(to - from));
    if (!piece) return piece.failure();
    if (piece->empty()) return view.input().readFailure();
    struct iovec span = {const_cast<char*>(piece->data()), piece->size()};
    Result<> written =
        piece->size() < kWriteFromWindow ? out.write(*piece) : out.writeSpans(&span, 1);
    if (!written) return written;
    from += static_cast<off_t>(piece->size());
  }
  return {};
}

}  // namespace

Result<> copyOriginalInTurn(const InputFile& original, const std::string& replacement, Output& out,
                            WindowBuffer& window) {
  InputView view(original, window);
  const off_t size = original.size();
  // A search of this many bytes from pos reads a window from pos - 1 that holds the prefix of a
  // line starting at its end, so the bytes it passed are copied from that window.
  const auto width = static_cast<off_t>(kCountPrefix.size());
  const off_t step = std::max<off_t>(1, static_cast<off_t>(view.capacity()) - width - 1);
  for (off_t pos = 0; pos < size;) {
    off_t stepEnd = std::min(size, pos + step);
    // After a count line, the rest of the window at hand first, without reading it again.
    if (pos > 0) {
      const auto held = static_cast<off_t>(view.heldFrom(pos - 1).size());
      if (held > width + 1) stepEnd = std::min(stepEnd, pos + held - width - 1);
    }
    Result<off_t> start = findLineStart(view, pos, stepEnd, kCountPrefix);
    if (!start) return start.failure();
    if (*start < 0) {
      if (auto copied = copySpan(view, pos, stepEnd, out); !copied) return copied;
      pos = stepEnd;
      continue;
    }
    if (auto copied = copySpan(view, pos, *start, out); !copied) return copied;
    Result<off_t> end = findLineEnd(view, *start);
    if (!end) return end.failure();
    if (auto written = out.write(replacement); !written) return written;
    pos = *end;
  }
  return {};
}
