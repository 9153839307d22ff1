#include "merge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>

#include "extra_converter.h"
#include "file_scan.h"
#include "input_file.h"
#include "original_copy.h"
#include "output.h"
#include "reading_thread.h"
#include "renumber.h"
#include "replacement_file.h"
#include "snapshot_scan.h"
#include "speed_switches.h"

namespace {

const char kStandardOutput[] = "standard output";

// Standard output that is also an input would be read while it grows (ivlomerge a b >> a).
// Character devices (a terminal, /dev/null) are no such loop.
Result<> refuseOwnOutput(const InputFile& in, const std::optional<struct stat>& out) {
  if (!out || S_ISCHR(out->st_mode)) return {};
  if (out->st_dev != in.device() || out->st_ino != in.inode()) return {};
  return Failure{kExitUsage, "ivlomerge: standard output is the input file " + in.name() +
                                 "; redirect it to another file, or use -a\n"};
}

Result<InputFile> openInput(const std::string& name, const char* what,
                            const std::optional<struct stat>& out) {
  Result<InputFile> in = InputFile::open(name, what);
  if (!in) return in;
  if (auto refused = refuseOwnOutput(*in, out); !refused) return refused.failure();
  if (auto seekable = in->makeSeekable(); !seekable) return seekable.failure();
  return in;
}

std::string noteLine(const std::string& name) {
  return "AAA,note,merged file " + name + " starts here\n";
}

Failure noMarkers(const std::string& name) {
  return Failure{kExitNoMarker, "File " + name +
                                    " does not include any ZZZZ lines! - this can't be an ivlo "
                                    "output file = stopping.\n"};
}

// The new last snapshot, checked before anything is written: the extra file's last stamp (or,
// without one, its first marker's number) with the offset added.
Result<std::int32_t> findNewLast(const InputFile& extra, const FirstMarker& marker,
                                 std::int32_t offset) {
  std::int32_t current = 0;
  off_t line = 0;
  auto tooLarge = [&] {
    return rangeFailure(extra.name(), lineNumberAt(extra, line),
                        "renumbered snapshot number does not fit in 32 bits");
  };
  if (marker.Found && marker.HasNumber) {
    current = marker.Number;
    line = marker.Start;
    if (!addOffset(current, offset)) return tooLarge();
  }
  if (marker.Found) {
    Result<SnapshotNumber> stamp = findLastStamp(extra, marker.End);
    if (!stamp) return stamp.failure();
    if (stamp->Found) {
      current = stamp->Value;
      line = stamp->LineStart;
    }
  }
  std::optional<std::int32_t> sum = addOffset(current, offset);
  if (!sum) return tooLarge();
  return *sum;
}

struct Inputs {
  InputFile Original;
  InputFile Extra;
  std::int32_t Offset = 0;
  FirstMarker Marker;
  long long HeaderLines = 0;  // counted in verbose mode only
  std::int32_t NewLast = 0;
};

// Steps 1 and 2: the inputs and the numbers the result depends on, before anything is written.
Result<Inputs> readInputs(const MergeRequest& request) {
  std::optional<struct stat> out;
  if (struct stat st; !request.Append && ::fstat(STDOUT_FILENO, &st) == 0) out = st;

  // 1. The original and its snapshot offset: the number of its last readable marker line.
  Result<InputFile> original =
      openInput(request.Original, "failed to open original file for reading", out);
  if (!original) return original.failure();
  Result<SnapshotNumber> offset = findSnapshotOffset(*original);
  if (!offset) return offset.failure();
  if (request.Verbose) {
    Result<long long> lines = countLines(*original);
    if (!lines) return lines.failure();
    std::fprintf(stderr, "First file has %d snapshots in %lld lines\n", offset->Value, *lines);
  }
  if (!offset->Found || offset->Value == 0) return noMarkers(request.Original);

  // 2. The extra file: where its snapshots start, and the new last snapshot.
  Result<InputFile> extra =
      openInput(request.Extra, "failed to open extra data file for reading", out);
  if (!extra) return extra.failure();
  Result<FirstMarker> marker = findFirstMarker(*extra);
  if (!marker) return marker.failure();
  long long headerLines = 0;
  if (request.Verbose) {
    Result<long long> lines =
        marker->Found ? countNewlines(*extra, 0, marker->Start) : countLines(*extra);
    if (!lines) return lines.failure();
    headerLines = *lines;
    std::fprintf(stderr, "Skipped %lld header lines in second file\n", headerLines);
  }
  Result<std::int32_t> newLast = findNewLast(*extra, *marker, offset->Value);
  if (!newLast) return newLast.failure();
  return Inputs{std::move(*original), std::move(*extra), offset->Value, *marker,
                headerLines,          *newLast};
}

// Step 3: note line and original, then, when the extra file has a marker line, a note line and
// the extra file's snapshots. Another thread reads ahead (see ReadingThread); into a regular
// file the converted pieces are written as soon as they are ready, at the place the original's
// part will end. The result, failures included, is what writing the parts in order gives.
Result<ExtraCounts> writeMerged(const MergeRequest& request, const Inputs& in, Output& out) {
  const std::string firstNote = noteLine(request.Original);
  const std::string secondNote = noteLine(request.Extra);
  const std::string replacement = countLine(in.NewLast);
  std::optional<ReadingThread::Conversion> conversion;
  if (in.Marker.Found) {
    conversion = ReadingThread::Conversion{&in.Extra, in.Marker.Start, in.Offset};
  }
  Result<std::unique_ptr<ReadingThread>> started =
      ReadingThread::start(in.Original, replacement.size(), conversion);
  if (!started) return started.failure();
  std::unique_ptr<ReadingThread> reading = std::move(*started);

  const off_t originalStart = out.position() + static_cast<off_t>(firstNote.size());
  std::optional<Output> rest;  // the extra's part, when written meanwhile
  // A failure of the extra's part while the original's is being written comes after whatever
  // the original's part meets.
  std::optional<Failure> restFailure;
  auto writeReady = [&]() -> Result<> {
    if (!kWriteAhead || !conversion || !out.allowsPositioned() || restFailure) return {};
    if (!rest) {
      std::optional<OriginalLayout> layout = reading->layout();
      if (!layout) return {};
      rest.emplace(out.fd(), out.name(),
                   originalStart + layout->Length + (layout->EndsLine ? 0 : 1) +
                       static_cast<off_t>(secondNote.size()));
    }
    if (auto written = reading->writeReady(*rest); !written) restFailure = written.failure();
    return {};
  };

  Result<> written = out.write(firstNote);
  if (written) {
    Result<OriginalLayout> copied =
        copyOriginal(in.Original, replacement, *reading, out, writeReady);
    if (!copied) written = copied.failure();
  }
  if (written && conversion) {
    // An original whose last line lacks its newline would otherwise run into the note line.
    if (!out.atLineStart()) written = out.write("\n");
    if (written) written = out.write(secondNote);
  }
  if (written) written = out.flush();
  if (written) written = writeReady();
  if (!written) {
    // Writing one part after the other would have stopped here, with nothing after it.
    reading.reset();
    out.cutAfterFailure();
    return written.failure();
  }
  if (!conversion) return ExtraCounts{};
  Result<ExtraCounts> counts =
      restFailure ? Result<ExtraCounts>(*restFailure) : reading->drainTo(rest ? *rest : out);
  // The file holds the extra's part, or what of it came before the failure.
  if (rest) {
    if (auto moved = out.skipTo(rest->position()); !moved && counts) return moved.failure();
  }
  return counts;
}

void reportCounts(const MergeRequest& request, const Inputs& in, const ExtraCounts& counts) {
  if (!request.Verbose) return;
  std::fprintf(stderr, "Out of %lld lines, converted %lld lines, last snapshot was %d\n",
               in.HeaderLines + counts.LaterLines, counts.Converted, in.NewLast);
}

// In append mode, when the file to replace the original cannot be made: the extra file's pass
// still comes first, with its counts and its failures, and then this one.
Result<> failAfterConverting(const MergeRequest& request, const Inputs& in, Failure failure) {
  ExtraCounts counts;
  if (in.Marker.Found) {
    WriteThrough nowhere(nullptr);
    Result<ExtraCounts> converted = convertExtra(in.Extra, in.Marker.Start, in.Offset, nowhere);
    if (!converted) return converted.failure();
    counts = *converted;
  }
  reportCounts(request, in, counts);
  return failure;
}

}  // namespace

Result<> merge(const MergeRequest& request) {
  Result<Inputs> in = readInputs(request);
  if (!in) return in.failure();

  // 3. The result, to standard output or to the file that replaces the original.
  if (!request.Append) {
    Output output(STDOUT_FILENO, kStandardOutput);
    Result<ExtraCounts> counts = writeMerged(request, *in, output);
    if (!counts) return counts.failure();
    reportCounts(request, *in, *counts);
    // Some file systems report a failed write only when the file is closed.
    if (::close(STDOUT_FILENO) != 0) return ioFailure("write", kStandardOutput, errno);
    return {};
  }
  Result<ReplacementFile> replacement = ReplacementFile::create(request.Original);
  if (!replacement) return failAfterConverting(request, *in, replacement.failure());
  Output output(replacement->fd(), replacement->path());
  Result<ExtraCounts> counts = writeMerged(request, *in, output);
  if (!counts) return counts.failure();
  reportCounts(request, *in, *counts);
  if (auto committed = replacement->commit(); !committed) return committed;
  if (request.Verbose) std::fprintf(stderr, "Output placed back in %s\n", request.Original.c_str());
  return {};
}
