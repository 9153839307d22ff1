// The extra file's contribution: from its first marker line on, every stamped line renumbered,
// every other line dropped. One sequential pass through a mapping of the file: each 64 bytes
// are loaded once, both to find the newlines among them and to be copied into the piece being
// built for the output, in which the new numbers are then written and from which dropped
// lines are taken out again. So the extra's bytes are copied once in this process, on their way
// out (handing the kernel the mapping's unchanged parts instead, two writev pieces a line, cost
// more: bench/ivlomerge/results.md).
//
// The lines of a snapshot share its stamp, so the text made for the first is kept and given to
// the next whose stamp has the same digits, whatever their width: one number read and written a
// snapshot instead of one a line; where the new text is as wide as the digits, the line is
// judged and renumbered in a few vector operations on its first 32 bytes, without a call (gain:
// the stamp_cache line of speed_switches.h).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "failure.h"
#include "input_file.h"
#include "input_view.h"
#include "output.h"

struct ExtraCounts {
  long long LaterLines = 0;  // lines after the first marker line
  long long Converted = 0;   // stamped lines among them, renumbered and kept
};

// Converted output is handed on in pieces of about this size (against 256 KiB: results.md).
inline constexpr std::size_t kHandOnBytes = std::size_t{1} << 20;
// A piece buffer holds this much more than that: the part of a block past a piece's last line,
// and what renumbering may add to the block's lines.
inline constexpr std::size_t kPieceSlack = 64 * 11;

// Takes the converter's output, in order: pieces it fills in buffers the sink gives it, and
// spans of the input to be copied as they are (parts of lines too long for a piece).
class PieceSink {
 public:
  virtual ~PieceSink() = default;
  // A buffer of at least the conversion's HandOnBytes + kPieceSlack bytes for the next piece. It
  // may be the one handed on last, once that one is written: the converter takes what follows
  // a piece's handed-on bytes out of it after newPiece returns, so a sink leaves a piece's
  // bytes as they are.
  virtual Result<char*> newPiece() = 0;
  // The first size bytes of piece, got from newPiece, come next.
  virtual Result<> handOn(char* piece, std::size_t size) = 0;
  // len bytes of in from pos come next.
  virtual Result<> copyFrom(const InputFile& in, off_t pos, off_t len) = 0;
};

// How the conversion reads and hands on; the merge takes the defaults, tests smaller sizes so
// that every boundary is crossed often.
struct ConversionSizes {
  InputView::Access Access = InputView::Access::Map;
  std::size_t WindowBytes = 0;  // the view's window; 0 takes its default
  // A line longer than this is handed on in parts, its unchanged ones copied by the kernel. At
  // most kHandOnBytes.
  std::size_t HandOnBytes = kHandOnBytes;
  // When given, the view reads into this memory instead, windows of its size (Access and
  // WindowBytes aside); it must outlive the conversion.
  WindowBuffer* Window = nullptr;
};

// Converts the lines of extra from its first marker line, which starts at from, to its end,
// writing the result to out: the marker with its number (read "%d"-style, white space and sign
// included in the span replaced) raised by offset, unless no number can be read there, and
// every later stamped line with its stamp raised by offset; other lines are dropped. Returns the
// counts of the lines after the marker. A number, or a raised one, outside 32 bits fails with
// 65, after everything before its line has been written.
Result<ExtraCounts> convertExtra(const InputFile& extra, off_t from, std::int32_t offset,
                                 PieceSink& out, const ConversionSizes& sizes = {});

// The pieces written to out as they come, or nowhere when out is null (for counting lines and
// finding failures only). Each is written before the next is asked for, so one buffer serves
// them all.
class WriteThrough final : public PieceSink {
 public:
  // Pieces of pieceBytes (at most kHandOnBytes; the conversion's HandOnBytes must not be more).
  explicit WriteThrough(Output* out, std::size_t pieceBytes = kHandOnBytes);
  Result<char*> newPiece() override;
  Result<> handOn(char* piece, std::size_t size) override;
  Result<> copyFrom(const InputFile& in, off_t pos, off_t len) override;

 private:
  Output* out_;
  std::unique_ptr<char[]> buffer_;
};
