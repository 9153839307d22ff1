// The merge in three steps: 1. the original and its snapshot offset, 2. the extra file, where
// its snapshots start and the new last snapshot, both before anything is written, 3. the result,
// written where it goes.
//
// Failures are reported as a merge that took the files one after the other would meet them, and
// the first one ends the merge:
//   a. opening or reading the original; no usable marker line in it (33); a marker number that
//      does not fit in 32 bits (65);
//   b. opening or reading the extra file; its first marker's number, its last stamp's or the new
//      last snapshot not fitting in 32 bits;
//   c. writing the note line and the original's part;
//   d. the extra file's part: a number that does not fit, once everything before its line is
//      written, or a failed write, whichever comes first in the output; the verbose counts
//      follow a part that had none;
//   e. in append mode, making the file that replaces the original: it is made before step 3,
//      but its failure is reported where its first write would have been, after the extra's
//      part has been converted (into nowhere) for d's failures and counts;
//   f. closing standard output, or putting the replacement in place.
// Step 3 writes its parts at once where it can (WriteAhead), and gives the same order.
#include "merge.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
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
#include "write_ahead.h"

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
                                 std::int32_t offset, WindowBuffer& window) {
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
    Result<SnapshotNumber> stamp = findLastStamp(extra, marker.End, &window);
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
// The searches read little of each input, into window.
Result<Inputs> readInputs(const MergeRequest& request, WindowBuffer& window) {
  std::optional<struct stat> out;
  if (struct stat st; !request.Append && ::fstat(STDOUT_FILENO, &st) == 0) out = st;

  // 1. The original and its snapshot offset: the number of its last readable marker line.
  Result<InputFile> original =
      openInput(request.Original, "failed to open original file for reading", out);
  if (!original) return original.failure();
  Result<SnapshotNumber> offset = findSnapshotOffset(*original, &window);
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
  Result<FirstMarker> marker = findFirstMarker(*extra, &window);
  if (!marker) return marker.failure();
  long long headerLines = 0;
  if (request.Verbose) {
    Result<long long> lines =
        marker->Found ? countNewlines(*extra, 0, marker->Start) : countLines(*extra);
    if (!lines) return lines.failure();
    headerLines = *lines;
    std::fprintf(stderr, "Skipped %lld header lines in second file\n", headerLines);
  }
  Result<std::int32_t> newLast = findNewLast(*extra, *marker, offset->Value, window);
  if (!newLast) return newLast.failure();
  return Inputs{std::move(*original), std::move(*extra), offset->Value, *marker,
                headerLines,          *newLast};
}

// Where the extra's part is large enough (kConversionThreadBytes), a thread converts it while
// this one copies the original, into a few pieces that this thread then writes; none where the
// system refuses one: the conversion is then done here.
std::unique_ptr<ReadingThread> startConversion(const Inputs& in) {
  if (!kConversionThread || !in.Marker.Found ||
      in.Extra.size() - in.Marker.Start < kConversionThreadBytes) {
    return nullptr;
  }
  Result<std::unique_ptr<ReadingThread>> started = ReadingThread::startConversion(
      ReadingThread::Conversion{&in.Extra, in.Marker.Start, in.Offset},
      ConversionSizes{InputView::Access::Read, kInTurnPieceBytes, kInTurnPieceBytes},
      kConversionThreadPieces);
  if (!started) return nullptr;
  return std::move(*started);
}

// Step 3 where the inputs are small: on this thread, each input read once into window and
// written from there; the extra's part may be converted on another.
Result<ExtraCounts> writeParts(const MergeRequest& request, const Inputs& in, Output& out,
                               WindowBuffer& window) {
  std::unique_ptr<ReadingThread> converting = startConversion(in);
  if (auto written = out.write(noteLine(request.Original)); !written) return written.failure();
  if (auto copied = copyOriginalInTurn(in.Original, countLine(in.NewLast), out, window); !copied) {
    return copied.failure();
  }
  ExtraCounts counts;
  if (in.Marker.Found) {
    // An original whose last line lacks its newline would otherwise run into the note line.
    if (!out.atLineStart()) {
      if (auto written = out.write("\n"); !written) return written.failure();
    }
    if (auto written = out.write(noteLine(request.Extra)); !written) return written.failure();
    Result<ExtraCounts> converted = ExtraCounts{};
    if (converting) {
      converted = converting->drainTo(out);
    } else {
      WriteThrough through(&out, window.size());
      converted = convertExtra(
          in.Extra, in.Marker.Start, in.Offset, through,
          ConversionSizes{InputView::Access::Read, window.size(), window.size(), &window});
    }
    // What came before a failing line is written first, as before any other failure.
    if (!converted) {
      if (auto flushed = out.flush(); !flushed) return flushed.failure();
      return converted;
    }
    counts = *converted;
  }
  if (auto flushed = out.flush(); !flushed) return flushed.failure();
  return counts;
}

// About the bytes writeParts writes: the inputs' bytes it copies or converts and the note lines
// (the count lines and stamps it rewrites change little; dropped lines make it less).
off_t estimatedLength(const MergeRequest& request, const Inputs& in) {
  off_t bytes = static_cast<off_t>(noteLine(request.Original).size()) + in.Original.size();
  if (in.Marker.Found) {
    bytes +=
        1 + static_cast<off_t>(noteLine(request.Extra).size()) + in.Extra.size() - in.Marker.Start;
  }
  return bytes;
}

// The merge in turn writes pieces too small to reserve their own blocks, so into ext4 the
// result's are reserved at once, from an estimate, and what lies past the result's end is
// given back after it. ext4 starts writing back a file that was truncated and written again
// when it is closed (its auto_da_alloc), but only while some of its blocks wait for delayed
// allocation: with every block reserved there are none, and the writeback comes later, off the
// merge's time. The estimate is a few hundredths too large for everyday recordings, so the
// giving back is always paid. Gain: the reserve line of speed_switches.h.
Result<ExtraCounts> writeInTurn(const MergeRequest& request, const Inputs& in, Output& out,
                                WindowBuffer& window) {
  out.reserveAhead(estimatedLength(request, in));
  Result<ExtraCounts> counts = writeParts(request, in, out, window);
  out.releaseReserved();
  return counts;
}

// Step 3 where the inputs are large: another thread reads ahead (see ReadingThread), and into
// a regular file the extra's part is written while the original's is copied (see WriteAhead).
Result<ExtraCounts> writeWithThread(const MergeRequest& request, const Inputs& in, Output& out) {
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
  WriteAhead ahead(out, conversion.has_value(),
                   out.position() + static_cast<off_t>(firstNote.size()), secondNote.size());

  // The note line, the original's part and, before the extra's part, its note line.
  Result<> written = out.write(firstNote);
  if (written) {
    Result<OriginalLayout> copied =
        copyOriginal(in.Original, replacement, *reading, out, [&] { ahead.advance(*reading); });
    if (!copied) written = copied.failure();
  }
  if (written && conversion) {
    // An original whose last line lacks its newline would otherwise run into the note line.
    if (!out.atLineStart()) written = out.write("\n");
    if (written) written = out.write(secondNote);
  }
  if (written) written = out.flush();
  if (!written) {
    // Writing one part after the other would have stopped here, with nothing after it.
    reading.reset();
    out.cutAfterFailure();
    return written.failure();
  }
  if (!conversion) return ExtraCounts{};
  return ahead.finish(*reading);
}

// Step 3: note line and original, then, when the extra file has a marker line, a note line and
// the extra file's snapshots.
Result<ExtraCounts> writeMerged(const MergeRequest& request, const Inputs& in, Output& out,
                                WindowBuffer& window) {
  const off_t limit = out.isMemoryFile() ? kInTurnBytesInMemory : kInTurnBytes;
  const bool small = in.Original.size() + in.Extra.size() <= limit;
  if ((kInTurn && small) || !kThread) return writeInTurn(request, in, out, window);
  return writeWithThread(request, in, out);
}

void reportCounts(const MergeRequest& request, const Inputs& in, const ExtraCounts& counts) {
  if (!request.Verbose) return;
  std::fprintf(stderr, "Out of %lld lines, converted %lld lines, last snapshot was %d\n",
               in.HeaderLines + counts.LaterLines, counts.Converted, in.NewLast);
}

// Failure e: the file to replace the original cannot be made. The extra's part is converted
// into nowhere, for its failures and its counts, which come first.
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

// The size of the merge's window: kInTurnPieceBytes when the result goes to tmpfs (in append
// mode it is written beside the original), else kInTurnPieceBytesElsewhere. Only a size: where
// the file system cannot be told, the larger.
std::size_t windowBytes(const MergeRequest& request) {
  struct statfs fs;
  const int got =
      request.Append ? ::statfs(request.Original.c_str(), &fs) : ::fstatfs(STDOUT_FILENO, &fs);
  return got == 0 && fs.f_type == TMPFS_MAGIC ? kInTurnPieceBytes : kInTurnPieceBytesElsewhere;
}

}  // namespace

Result<> merge(const MergeRequest& request) {
  WindowBuffer window(windowBytes(request));
  Result<Inputs> in = readInputs(request, window);
  if (!in) return in.failure();

  // 3. The result, to standard output or to the file that replaces the original.
  if (!request.Append) {
    Output output(STDOUT_FILENO, kStandardOutput);
    Result<ExtraCounts> counts = writeMerged(request, *in, output, window);
    if (!counts) return counts.failure();
    reportCounts(request, *in, *counts);
    // Some file systems report a failed write only when the file is closed.
    if (::close(STDOUT_FILENO) != 0) return ioFailure("write", kStandardOutput, errno);
    return {};
  }
  Result<ReplacementFile> replacement = ReplacementFile::create(request.Original);
  if (!replacement) return failAfterConverting(request, *in, replacement.failure());
  Output output(replacement->fd(), replacement->path());
  Result<ExtraCounts> counts = writeMerged(request, *in, output, window);
  if (!counts) return counts.failure();
  reportCounts(request, *in, *counts);
  if (auto committed = replacement->commit(); !committed) return committed;
  if (request.Verbose) std::fprintf(stderr, "Output placed back in %s\n", request.Original.c_str());
  return {};
}
