#include "extra_converter.h"

#include <sys/uio.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "file_scan.h"
#include "line_kinds.h"
#include "number.h"
#include "renumber.h"
#include "speed_switches.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The input is taken in blocks of this many bytes.
constexpr std::size_t kBlock = 64;
// Room for what the lines of one block can grow by, each number at most kMaxNumberText bytes
// replacing one digit.
constexpr std::size_t kGrowth = kBlock * (kMaxNumberText - 1);
static_assert(kBlock + kGrowth <= kPieceSlack);
// Stamps of up to this many digits (every one that fits in 32 bits) are remembered.
constexpr std::size_t kCachedDigits = 10;

inline bool isDigitByte(char c) {
  return static_cast<unsigned char>(c - '0') < 10;
}

// Copies the block at from to to and returns its newlines: bit i is set when from[i] is one.
inline std::uint64_t copyBlock(const char* from, char* to) {
#if defined(__SSE2__)
  const __m128i newline = _mm_set1_epi8('\n');
  std::uint64_t bits = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16 * i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16 * i), bytes);
    bits |= static_cast<std::uint64_t>(
                static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, newline))))
            << (16 * i);
  }
  return bits;
#else
  std::memcpy(to, from, kBlock);
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < kBlock; ++i) bits |= std::uint64_t{from[i] == '\n'} << i;
  return bits;
#endif
}

class Converter {
 public:
  Converter(const InputFile& in, std::int32_t offset, PieceSink& out, const ConversionSizes& sizes)
      : in_(in),
        offset_(offset),
        out_(out),
        handOnBytes_(std::min(sizes.HandOnBytes, kHandOnBytes)),
        capacity_(handOnBytes_ + kBlock + kGrowth),
        view_(sizes.Window != nullptr
                  ? InputView(in, *sizes.Window)
                  : InputView(in, InputView::Order::Forward, sizes.Access, sizes.WindowBytes)) {}

  Result<ExtraCounts> run(off_t from);

 private:
  // How far convertWindow got: Next is the window index of the first line it did not convert
  // (the window's size when it converted them all); Long, that this line is too long for a
  // piece.
  struct Progress {
    std::size_t Next = 0;
    bool Long = false;
  };

  Result<Progress> convertWindow();
  bool renumberLikeLast(std::size_t start, std::size_t end);
  Result<> convertLine(std::size_t start, std::size_t end, std::size_t stored);
  Result<> convertNumber(std::size_t start, std::size_t end, std::size_t at, std::size_t stored);
  Result<off_t> convertLongLine(off_t start);
  Failure numberFailure(off_t lineStart, NumberStatus status);
  // Writes text over the window's bytes [from, to) in the piece, the bytes after them up to
  // stored following it.
  void replace(std::size_t from, std::size_t to, std::string_view text, std::size_t stored);
  // Writes out the lines the piece holds whole, and keeps the part after them (the window's
  // bytes up to stored) for the next piece.
  Result<> handOn(std::size_t stored);

  const InputFile& in_;
  const std::int32_t offset_;
  PieceSink& out_;
  const std::size_t handOnBytes_;
  const std::size_t capacity_;
  InputView view_;
  std::string_view window_;
  off_t windowStart_ = 0;
  bool first_ = true;  // the next line is the first marker line
  ExtraCounts counts_;
  // The piece being built: its first committed_ bytes are converted lines; after them come
  // copies of the window's bytes from the line being converted on, window byte i at piece byte
  // i + delta_.
  char* piece_ = nullptr;
  std::size_t committed_ = 0;
  std::ptrdiff_t delta_ = 0;
  // The stamp renumbered last: its digits, and the text that replaces them (each array as wide
  // as a vector register, for renumberLikeLast).
  struct Renumbered {
    std::size_t Digits = 0;  // 0: none yet
    char In[16];
    char Out[16];
    std::size_t OutBytes = 0;
  } last_;
  static_assert(kCachedDigits <= sizeof(Renumbered::In) && kMaxNumberText <= 16);
};

Result<ExtraCounts> Converter::run(off_t from) {
  Result<char*> piece = out_.newPiece();
  if (!piece) return piece.failure();
  piece_ = *piece;
  const off_t size = in_.size();
  for (off_t pos = from; pos < size;) {
    Result<std::string_view> window = view_.at(pos, view_.capacity());
    if (!window) return window.failure();
    window_ = *window;
    windowStart_ = pos;
    Result<Progress> progress = convertWindow();
    if (!progress) return progress.failure();
    pos = windowStart_ + static_cast<off_t>(progress->Next);
    // A line that fills the window, or the piece, and goes on.
    if (progress->Long || (progress->Next == 0 && pos < size)) {
      Result<off_t> end = convertLongLine(pos);
      if (!end) return end.failure();
      pos = *end;
    }
  }
  if (auto handed = handOn(0); !handed) return handed.failure();
  return counts_;
}

// Converts the lines that end in the window.
Result<Converter::Progress> Converter::convertWindow() {
  const char* const w = window_.data();
  const std::size_t size = window_.size();
  const bool last = windowStart_ + static_cast<off_t>(size) == in_.size();
  std::size_t lineStart = 0;
  delta_ = static_cast<std::ptrdiff_t>(committed_);
  auto commit = [&](std::size_t end, std::size_t stored) -> Result<> {
    lineStart = end;
    committed_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(end) + delta_);
    if (committed_ >= handOnBytes_) return handOn(stored);
    return {};
  };
  for (std::size_t b = 0; b < size;) {
    const std::size_t n = std::min(kBlock, size - b);
    if (static_cast<std::ptrdiff_t>(b + kBlock + kGrowth) + delta_ >
        static_cast<std::ptrdiff_t>(capacity_)) {
      if (auto handed = handOn(b); !handed) return handed.failure();
      if (static_cast<std::ptrdiff_t>(b + kBlock + kGrowth) + delta_ >
          static_cast<std::ptrdiff_t>(capacity_)) {
        return Progress{lineStart, true};
      }
    }
    char* to = piece_ + (static_cast<std::ptrdiff_t>(b) + delta_);
    if (n == kBlock) {
      for (std::uint64_t nl = copyBlock(w + b, to); nl != 0; nl &= nl - 1) {
        const std::size_t end = b + static_cast<std::size_t>(__builtin_ctzll(nl)) + 1;
        if (!renumberLikeLast(lineStart, end)) {
          if (auto done = convertLine(lineStart, end, b + kBlock); !done) return done.failure();
        }
        if (auto done = commit(end, b + kBlock); !done) return done.failure();
      }
    } else {
      std::memcpy(to, w + b, n);
      for (std::size_t i = b; i < size;) {
        const void* nl = std::memchr(w + i, '\n', size - i);
        if (nl == nullptr) break;
        const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - w) + 1;
        if (auto done = convertLine(lineStart, end, size); !done) return done.failure();
        if (auto done = commit(end, size); !done) return done.failure();
        i = end;
      }
    }
    b += n;
  }
  // The input's last line may lack its newline.
  if (last && lineStart < size) {
    if (auto done = convertLine(lineStart, size, size); !done) return done.failure();
    if (auto done = commit(size, size); !done) return done.failure();
  }
  return Progress{lineStart, false};
}

// The common line, handled here without a call: a stamp whose digits are those of the stamp
// renumbered last, and whose new text is as wide, on a line with at least 32 bytes of the
// window from its start. Writes the new text over the copy of the digits in the piece and
// returns true; returns false, having changed nothing, for every other line, which convertLine
// then takes. Finds what stampDigitsAtWide finds, in the same bytes, and the digits' run in them.
inline bool Converter::renumberLikeLast(std::size_t start, std::size_t end) {
#if defined(__SSE2__)
  if (!kStampCache || first_ || last_.Digits == 0 || start + 32 > window_.size()) return false;
  const char* line = window_.data() + start;
  const std::size_t length = end - start;
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + 16));
  auto bits = [&](__m128i byte) {
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(low, byte))) |
           static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(high, byte))) << 16;
  };
  auto digitBits = [](__m128i bytes) {
    const __m128i sinceZero = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
    return static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(sinceZero, _mm_set1_epi8(9)), sinceZero)));
  };
  const std::uint32_t digits = digitBits(low) | digitBits(high) << 16;
  // Bit i: "," at i, "T" at i + 1, a digit at i + 2, for i from 3 to 11 with i + 2 in the line.
  std::uint32_t candidates =
      bits(_mm_set1_epi8(',')) & (bits(_mm_set1_epi8('T')) >> 1) & (digits >> 2) & 0xff8u;
  if (length < kLastStampComma + 3) candidates &= length > 2 ? (1u << (length - 2)) - 1 : 0u;
  if (candidates == 0) return false;
  const auto at = static_cast<std::size_t>(__builtin_ctz(candidates)) + 2;
  // The run of digits from at, ended by a byte inside the 32 (a newline ends it at the latest
  // on a line shorter than that).
  const auto run = static_cast<std::size_t>(__builtin_ctz(~(digits >> at)));
  if (run != last_.Digits || at + run >= 32 || last_.OutBytes != run) return false;
  const __m128i stamp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + at));
  const __m128i inRun =
      _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(run)),
                     _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  const __m128i same =
      _mm_cmpeq_epi8(stamp, _mm_loadu_si128(reinterpret_cast<const __m128i*>(last_.In)));
  if ((_mm_movemask_epi8(_mm_andnot_si128(same, inRun))) != 0) return false;
  ++counts_.LaterLines;
  ++counts_.Converted;
  // The piece holds the window's bytes from the line on; the sixteen written are the new digits
  // and then those bytes again (past what is copied so far, bytes the next block's copy writes
  // anyway, inside the piece's slack).
  const __m128i renumbered = _mm_or_si128(
      _mm_and_si128(inRun, _mm_loadu_si128(reinterpret_cast<const __m128i*>(last_.Out))),
      _mm_andnot_si128(inRun, stamp));
  _mm_storeu_si128(
      reinterpret_cast<__m128i*>(piece_ + (static_cast<std::ptrdiff_t>(start + at) + delta_)),
      renumbered);
  return true;
#else
  (void)start;
  (void)end;
  return false;
#endif
}

// The line [start, end) of the window, its bytes up to stored copied into the piece.
inline Result<> Converter::convertLine(std::size_t start, std::size_t end, std::size_t stored) {
  const char* line = window_.data() + start;
  const std::size_t length = end - start;
  if (first_) return convertNumber(start, end, kMarkerNumberAt, stored);
  const std::size_t at = start + kStampReadBytes <= window_.size()
                             ? stampDigitsAtWide(line, length)
                             : stampDigitsAt(std::string_view(line, length));
  ++counts_.LaterLines;
  if (at == std::string_view::npos) {
    replace(start, end, std::string_view(), stored);
    return {};
  }
  ++counts_.Converted;
  // The lines of a snapshot share its stamp: one renumbered, the rest of them take its text.
  // A stamp starts with a digit, so its number is the run of digits there.
  const char* d = line + at;
  const std::size_t most = std::min(length - at, kCachedDigits + 1);
  std::size_t digits = 1;
  while (digits < most && isDigitByte(d[digits])) ++digits;
  if (kStampCache && digits == last_.Digits && std::memcmp(d, last_.In, digits) == 0) {
    replace(start + at, start + at + digits, std::string_view(last_.Out, last_.OutBytes), stored);
    return {};
  }
  return convertNumber(start, end, at, stored);
}

Result<> Converter::convertNumber(std::size_t start, std::size_t end, std::size_t at,
                                  std::size_t stored) {
  first_ = false;
  const NumberRead number = readNumber(window_.substr(start, end - start), at);
  // A marker without a number stays as it is.
  if (number.Status == NumberStatus::Missing) return {};
  std::optional<std::int32_t> raised;
  if (number.Status == NumberStatus::Read) raised = addOffset(number.Value, offset_);
  if (!raised) {
    // What came before this line is written, as a line-by-line merge would have.
    if (auto handed = handOn(stored); !handed) return handed;
    return numberFailure(windowStart_ + static_cast<off_t>(start), number.Status);
  }
  char text[kMaxNumberText];
  const std::size_t length = formatSnapshotNumber(*raised, text);
  const std::size_t digits = number.End - at;
  if (isDigitByte(window_[start + at]) && digits <= kCachedDigits) {
    last_.Digits = digits;
    std::memcpy(last_.In, window_.data() + start + at, digits);
    std::memcpy(last_.Out, text, length);
    last_.OutBytes = length;
  }
  replace(start + at, start + number.End, std::string_view(text, length), stored);
  return {};
}

void Converter::replace(std::size_t from, std::size_t to, std::string_view text,
                        std::size_t stored) {
  char* at = piece_ + (static_cast<std::ptrdiff_t>(from) + delta_);
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  const std::ptrdiff_t growth =
      static_cast<std::ptrdiff_t>(text.size()) - static_cast<std::ptrdiff_t>(to - from);
  if (growth == 0) return;
  delta_ += growth;
  std::memmove(at + text.size(), window_.data() + to, stored - to);
}

// The line at start fills the window or the piece and goes on: its head is judged in the
// window, its number and its end are found by reading on, and its unchanged parts are copied by
// the kernel. Returns the line's end.
Result<off_t> Converter::convertLongLine(off_t start) {
  if (auto handed = handOn(0); !handed) return handed.failure();
  std::string_view head = window_.substr(static_cast<std::size_t>(start - windowStart_));
  window_ = std::string_view();
  // A line too long for a piece may end in the window.
  const void* nl = std::memchr(head.data(), '\n', head.size());
  if (nl != nullptr) {
    head = head.substr(0, static_cast<std::size_t>(static_cast<const char*>(nl) - head.data()) + 1);
  }
  const bool first = first_;
  first_ = false;
  // Judged before reading on, which replaces the window head lies in.
  const std::size_t at = first ? kMarkerNumberAt : stampDigitsAt(head);
  Result<off_t> end = start + static_cast<off_t>(head.size());
  if (nl == nullptr) end = findLineEnd(view_, *end);
  if (!end) return end.failure();
  if (!first) {
    ++counts_.LaterLines;
    counts_.Converted += at != std::string_view::npos;
  }
  if (at == std::string_view::npos) return end;
  const off_t numberStart = start + static_cast<off_t>(at);
  Result<NumberSpan> number = readNumberAt(in_, numberStart, *end);
  if (!number) return number.failure();
  if (number->Status == NumberStatus::Missing) {
    if (auto copied = out_.copyFrom(in_, start, *end - start); !copied) return copied.failure();
    return end;
  }
  std::optional<std::int32_t> raised;
  if (number->Status == NumberStatus::Read) raised = addOffset(number->Value, offset_);
  if (!raised) return numberFailure(start, number->Status);
  if (auto copied = out_.copyFrom(in_, start, numberStart - start); !copied)
    return copied.failure();
  // The piece is empty, and the number fits in it.
  committed_ = formatSnapshotNumber(*raised, piece_);
  delta_ = 0;
  if (auto handed = handOn(0); !handed) return handed.failure();
  if (auto copied = out_.copyFrom(in_, number->End, *end - number->End); !copied) {
    return copied.failure();
  }
  return end;
}

Failure Converter::numberFailure(off_t lineStart, NumberStatus status) {
  // A number read from a lost page is not the input's.
  if (auto intact = view_.intact(); !intact) return intact.failure();
  return rangeFailure(in_.name(), lineNumberAt(in_, lineStart),
                      status == NumberStatus::Overflow
                          ? "snapshot number does not fit in 32 bits"
                          : "renumbered snapshot number does not fit in 32 bits");
}

Result<> Converter::handOn(std::size_t stored) {
  // Bytes from a lost page are zeros: nothing read since the last check may be written.
  if (auto intact = view_.intact(); !intact) return intact;
  const std::ptrdiff_t kept =
      static_cast<std::ptrdiff_t>(stored) + delta_ - static_cast<std::ptrdiff_t>(committed_);
  if (committed_ > 0) {
    if (auto handed = out_.handOn(piece_, committed_); !handed) return handed;
    Result<char*> next = out_.newPiece();
    if (!next) return next.failure();
    // The part after the piece's last line starts the next one, which may be this one again.
    if (kept > 0) std::memmove(*next, piece_ + committed_, static_cast<std::size_t>(kept));
    piece_ = *next;
  }
  delta_ -= static_cast<std::ptrdiff_t>(committed_);
  committed_ = 0;
  return {};
}

}  // namespace

Result<ExtraCounts> convertExtra(const InputFile& extra, off_t from, std::int32_t offset,
                                 PieceSink& out, const ConversionSizes& sizes) {
  Converter converter(extra, offset, out, sizes);
  return converter.run(from);
}

WriteThrough::WriteThrough(Output* out, std::size_t pieceBytes)
    : out_(out), buffer_(new char[std::min(pieceBytes, kHandOnBytes) + kPieceSlack]) {}

Result<char*> WriteThrough::newPiece() {
  return buffer_.get();
}

Result<> WriteThrough::handOn(char* piece, std::size_t size) {
  if (out_ == nullptr || size == 0) return {};
  struct iovec span = {piece, size};
  return out_->writeSpans(&span, 1);
}

Result<> WriteThrough::copyFrom(const InputFile& in, off_t pos, off_t len) {
  if (out_ == nullptr) return {};
  return out_->copyFrom(in, pos, len);
}
