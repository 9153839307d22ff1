#include "snapshot_scan.h"

#include "file_scan.h"
#include "line_kinds.h"
#include "number.h"

namespace {

Failure numberTooWide(const InputFile& in, off_t lineStart) {
  return rangeFailure(in.name(), in.lineNumberAt(lineStart),
                      "snapshot number does not fit in 32 bits");
}

}  // namespace

std::optional<Failure> findSnapshotOffset(const InputFile& original, SnapshotNumber& offset) {
  offset = SnapshotNumber{};
  ReverseLines lines(original, 0, original.size());
  for (;;) {
    bool found = false;
    off_t start = 0, end = 0;
    std::string_view head;
    if (auto failure = lines.previous(found, start, end, head)) return failure;
    if (!found) return std::nullopt;
    if (!isMarkerLine(head)) continue;
    NumberRead number;
    off_t numberEnd = 0;
    auto at = start + static_cast<off_t>(kMarkerNumberAt);
    if (auto failure = readNumberAt(original, at, end, number, numberEnd)) return failure;
    if (number.Status == NumberStatus::Overflow) return numberTooWide(original, start);
    // A marker whose number cannot be read leaves the offset as the markers before it set it.
    if (number.Status == NumberStatus::Read) {
      offset = SnapshotNumber{true, number.Value, start};
      return std::nullopt;
    }
  }
}

std::optional<Failure> findFirstMarker(const InputFile& extra, FirstMarker& marker) {
  marker = FirstMarker{};
  off_t start = -1;
  if (auto failure = findLineStartingWith(extra, 0, kMarkerPrefix, start)) return failure;
  if (start < 0) return std::nullopt;
  marker.Found = true;
  marker.Start = start;
  if (auto failure = findLineEnd(extra, start, marker.End)) return failure;
  NumberRead number;
  auto at = start + static_cast<off_t>(kMarkerNumberAt);
  if (auto failure = readNumberAt(extra, at, marker.End, number, marker.NumberEnd)) {
    return failure;
  }
  if (number.Status == NumberStatus::Overflow) return numberTooWide(extra, start);
  marker.HasNumber = number.Status == NumberStatus::Read;
  marker.Number = number.Value;
  return std::nullopt;
}

std::optional<Failure> findLastStamp(const InputFile& extra, off_t from, SnapshotNumber& stamp) {
  stamp = SnapshotNumber{};
  ReverseLines lines(extra, from, extra.size());
  for (;;) {
    bool found = false;
    off_t start = 0, end = 0;
    std::string_view head;
    if (auto failure = lines.previous(found, start, end, head)) return failure;
    if (!found) return std::nullopt;
    std::size_t digits = stampDigitsAt(head);
    if (digits == std::string_view::npos) continue;
    NumberRead number;
    off_t numberEnd = 0;
    auto at = start + static_cast<off_t>(digits);
    if (auto failure = readNumberAt(extra, at, end, number, numberEnd)) return failure;
    if (number.Status == NumberStatus::Overflow) return numberTooWide(extra, start);
    stamp = SnapshotNumber{true, number.Value, start};
    return std::nullopt;
  }
}
