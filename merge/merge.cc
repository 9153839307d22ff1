#include "merge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "extra_converter.h"
#include "file_scan.h"
#include "input_file.h"
#include "original_copy.h"
#include "output.h"
#include "parallel_conversion.h"
#include "renumber.h"
#include "replacement_file.h"
#include "second_half.h"
#include "snapshot_scan.h"

namespace {

const char kStandardOutput[] = "standard output";

Failure openFailure(const char* what, const std::string& name, int err) {
  std::string message = what;
  message += ": ";
  message += std::strerror(err);
  message += "\nfile: \"" + name + "\"\n";
  return Failure{kExitOpen, std::move(message)};
}

// Standard output that is also an input would be read while it grows (ivlomerge a b >> a).
// Character devices (a terminal, /dev/null) are no such loop.
std::optional<Failure> refuseOwnOutput(const InputFile& in, const struct stat* out) {
  if (out == nullptr || S_ISCHR(out->st_mode)) return std::nullopt;
  if (out->st_dev != in.device() || out->st_ino != in.inode()) return std::nullopt;
  return Failure{kExitUsage, "ivlomerge: standard output is the input file " + in.name() +
                                 "; redirect it to another file, or use -a\n"};
}

std::string noteLine(const std::string& name) {
  return "AAA,note,merged file " + name + " starts here\n";
}

Failure noMarkers(const std::string& name) {
  return Failure{kExitNoMarker, "File " + name +
                                    " does not include any ZZZZ lines! - this can't be an ivlo "
                                    "output file = stopping.\n"};
}

// The extra file's numbers that decide the new last snapshot, checked before anything is
// written: the first marker's and the last stamp's, each with the offset added.
std::optional<Failure> findNewLast(const InputFile& extra, const FirstMarker& marker,
                                   std::int32_t offset, std::int32_t& newLast) {
  std::int32_t current = 0;
  off_t line = 0;
  if (marker.Found && marker.HasNumber) {
    current = marker.Number;
    line = marker.Start;
    if (!addOffset(current, offset)) {
      return rangeFailure(extra.name(), extra.lineNumberAt(line),
                          "renumbered snapshot number does not fit in 32 bits");
    }
  }
  if (marker.Found) {
    SnapshotNumber stamp;
    if (auto failure = findLastStamp(extra, marker.End, stamp)) return failure;
    if (stamp.Found) {
      current = stamp.Value;
      line = stamp.LineStart;
    }
  }
  std::optional<std::int32_t> sum = addOffset(current, offset);
  if (!sum) {
    return rangeFailure(extra.name(), extra.lineNumberAt(line),
                        "renumbered snapshot number does not fit in 32 bits");
  }
  newLast = *sum;
  return std::nullopt;
}

// Writes the merged result one part after the other: note line and original, then, when the
// extra file has a marker line, a note line and the extra file's snapshots. The extra file is
// converted on other threads while this one writes, so converting costs no time of its own.
std::optional<Failure> writeInOrder(const MergeRequest& request, const InputFile& original,
                                    const InputFile& extra, const FirstMarker& marker,
                                    std::int32_t offset, std::int32_t newLast, Output& out,
                                    ExtraCounts& counts) {
  std::optional<ParallelConversion> conversion;
  if (marker.Found) conversion.emplace(extra, marker.Start, offset);
  if (auto failure = out.write(noteLine(request.Original))) return failure;
  if (auto failure = copyOriginal(original, newLast, out)) return failure;
  if (marker.Found) {
    // An original whose last line lacks its newline would otherwise run into the note line.
    if (!out.atLineStart()) {
      if (auto failure = out.write("\n")) return failure;
    }
    if (auto failure = out.write(noteLine(request.Extra))) return failure;
    if (auto failure = conversion->drainTo(out)) return failure;
    counts = conversion->counts();
  }
  return out.finish();
}

// The same result into a positioned output, written in two halves at the same time: the note
// line and the original from here, and the extra file's note line and snapshots from where the
// original's part will end, known as soon as its count lines are found.
std::optional<Failure> writeAtOnce(const MergeRequest& request, const InputFile& original,
                                   const InputFile& extra, const FirstMarker& marker,
                                   std::int32_t offset, std::int32_t newLast, Output& out,
                                   ExtraCounts& counts) {
  ParallelConversion conversion(extra, marker.Start, offset);
  const std::string firstNote = noteLine(request.Original);
  const off_t originalStart = out.position() + static_cast<off_t>(firstNote.size());
  SecondHalf second(
      out,
      [&](Output& rest) -> std::optional<Failure> {
        if (auto failure = rest.write(noteLine(request.Extra))) return failure;
        return conversion.drainTo(rest);
      },
      [&] { conversion.cancel(); });
  std::optional<Failure> failure = out.write(firstNote);
  if (!failure) {
    failure = copyOriginal(original, newLast, out, [&](const OriginalLayout& layout) {
      // The newline added below, when the original's last line lacks one.
      off_t end = originalStart + layout.Length + (layout.EndsLine ? 0 : 1);
      // In one piece, before the extra file's part starts reserving its own as it goes, so the
      // two parts are not interleaved on disk.
      reserveSpace(out.fd(), originalStart, end - originalStart);
      second.announce(end);
    });
  }
  if (!failure && !out.atLineStart()) failure = out.write("\n");
  if (auto result = second.finish(std::move(failure))) return result;
  counts = conversion.counts();
  return std::nullopt;
}

std::optional<Failure> writeMerged(const MergeRequest& request, const InputFile& original,
                                   const InputFile& extra, const FirstMarker& marker,
                                   std::int32_t offset, std::int32_t newLast, Output& out,
                                   ExtraCounts& counts) {
  if (marker.Found && out.positioned()) {
    return writeAtOnce(request, original, extra, marker, offset, newLast, out, counts);
  }
  std::optional<Failure> failure =
      writeInOrder(request, original, extra, marker, offset, newLast, out, counts);
  if (failure) out.settle();
  return failure;
}

std::optional<Failure> openInput(InputFile& in, const std::string& name, const char* what,
                                 const struct stat* out) {
  if (int err = in.open(name); err != 0) return openFailure(what, name, err);
  if (auto failure = refuseOwnOutput(in, out)) return failure;
  return in.makeSeekable();
}

}  // namespace

std::optional<Failure> merge(const MergeRequest& request) {
  struct stat outStat;
  const struct stat* out = nullptr;
  if (!request.Append && ::fstat(STDOUT_FILENO, &outStat) == 0) out = &outStat;

  // 1. The original and its snapshot offset: the number of its last readable marker line.
  InputFile original;
  if (auto failure =
          openInput(original, request.Original, "failed to open original file for reading", out)) {
    return failure;
  }
  SnapshotNumber offset;
  if (auto failure = findSnapshotOffset(original, offset)) return failure;
  if (request.Verbose) {
    long long lines = 0;
    if (auto failure = countLines(original, lines)) return failure;
    std::fprintf(stderr, "First file has %d snapshots in %lld lines\n", offset.Value, lines);
  }
  if (!offset.Found || offset.Value == 0) return noMarkers(request.Original);

  // 2. The extra file: where its snapshots start, and the new last snapshot.
  InputFile extra;
  if (auto failure =
          openInput(extra, request.Extra, "failed to open extra data file for reading", out)) {
    return failure;
  }
  FirstMarker marker;
  if (auto failure = findFirstMarker(extra, marker)) return failure;
  long long headerLines = 0;
  if (request.Verbose) {
    auto failure = marker.Found ? countNewlines(extra, 0, marker.Start, headerLines)
                                : countLines(extra, headerLines);
    if (failure) return failure;
    std::fprintf(stderr, "Skipped %lld header lines in second file\n", headerLines);
  }
  std::int32_t newLast = 0;
  if (auto failure = findNewLast(extra, marker, offset.Value, newLast)) return failure;

  // 3. The result, to standard output or to the file that replaces the original.
  ReplacementFile replacement;
  if (request.Append) {
    if (auto failure = replacement.create(request.Original)) return failure;
  }
  Output output(request.Append ? replacement.fd() : STDOUT_FILENO,
                request.Append ? replacement.path() : kStandardOutput);
  ExtraCounts counts;
  if (auto failure =
          writeMerged(request, original, extra, marker, offset.Value, newLast, output, counts)) {
    return failure;
  }
  if (request.Verbose) {
    std::fprintf(stderr, "Out of %lld lines, converted %lld lines, last snapshot was %d\n",
                 headerLines + counts.LaterLines, counts.Converted, newLast);
  }
  if (request.Append) {
    if (auto failure = replacement.commit()) return failure;
    if (request.Verbose)
      std::fprintf(stderr, "Output placed back in %s\n", request.Original.c_str());
    return std::nullopt;
  }
  // Some file systems report a failed write only when the file is closed.
  if (::close(STDOUT_FILENO) != 0) return ioFailure("write", kStandardOutput, errno);
  return std::nullopt;
}
