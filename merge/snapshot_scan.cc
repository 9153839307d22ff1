#include "snapshot_scan.h"

#include <string_view>

#include "file_scan.h"
#include "input_view.h"
#include "line_kinds.h"
#include "number.h"

namespace {

// The first part of the extra file searched for its first marker line.
constexpr off_t kFirstSearchBytes = 4096;

Failure numberTooWide(const InputFile& in, off_t lineStart) {
  return rangeFailure(in.name(), lineNumberAt(in, lineStart),
                      "snapshot number does not fit in 32 bits");
}

// The number of the last line of [from, in's end) that carries a number where numberAt says
// (from the line's first bytes; npos for a line without one) and has a number that can be read
// there.
template <class NumberAt>
Result<SnapshotNumber> findLastNumber(const InputFile& in, off_t from, WindowBuffer* window,
                                      NumberAt numberAt) {
  ReverseLines lines = window != nullptr ? ReverseLines(in, from, in.size(), *window)
                                          : ReverseLines(in, from, in.size());
  for (;;) {
    Result<std::optional<Line>> line = lines.previous();
    if (!line) return line.failure();
    if (!*line) return SnapshotNumber{};
    std::size_t at = numberAt((*line)->Head);
    if (at == std::string_view::npos) continue;
    Result<NumberSpan> number =
        readNumberAt(in, (*line)->Start + static_cast<off_t>(at), (*line)->End);
    if (!number) return number.failure();
    if (number->Status == NumberStatus::Overflow) return numberTooWide(in, (*line)->Start);
    if (number->Status == NumberStatus::Read) {
      return SnapshotNumber{true, number->Value, (*line)->Start};
    }
  }
}

}  // namespace

Result<SnapshotNumber> findSnapshotOffset(const InputFile& original, WindowBuffer* window) {
  // A marker whose number cannot be read leaves the offset as the markers before it set it.
  return findLastNumber(original, 0, window, [](std::string_view head) {
    return isMarkerLine(head) ? kMarkerNumberAt : std::string_view::npos;
  });
}

Result<SnapshotNumber> findLastStamp(const InputFile& extra, off_t from, WindowBuffer* window) {
  // A stamp always has a digit where its number starts, so it can always be read.
  return findLastNumber(extra, from, window, stampDigitsAt);
}

Result<FirstMarker> findFirstMarker(const InputFile& extra, WindowBuffer* window) {
  InputView view = window != nullptr ? InputView(extra, *window) : InputView(extra);
  // The header before it is short: a few kilobytes searched at first, twice as many each time
  // after (lines that start in each part, the first part's beginning at 0).
  Result<off_t> start = off_t{-1};
  for (off_t from = 0, to = std::min<off_t>(extra.size(), kFirstSearchBytes); from < extra.size();
       from = to, to = std::min(extra.size(), 2 * to)) {
    start = findLineStart(view, from, to, kMarkerPrefix);
    if (!start || *start >= 0) break;
  }
  if (!start) return start.failure();
  FirstMarker marker;
  if (*start < 0) return marker;
  marker.Found = true;
  marker.Start = *start;
  Result<off_t> end = findLineEnd(view, *start);
  if (!end) return end.failure();
  marker.End = *end;
  Result<NumberSpan> number =
      readNumberAt(extra, *start + static_cast<off_t>(kMarkerNumberAt), marker.End);
  if (!number) return number.failure();
  if (number->Status == NumberStatus::Overflow) return numberTooWide(extra, *start);
  marker.HasNumber = number->Status == NumberStatus::Read;
  marker.Number = number->Value;
  return marker;
}
