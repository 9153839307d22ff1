#include "file_scan.h"

#include <algorithm>
#include <cstring>

#include "speed_switches.h"

#if defined(__x86_64__)
#include <immintrin.h>
#if (defined(__GNUC__) || defined(__clang__)) && defined(__GLIBC__) && \
    (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
// The wide search, and the C library's record of the processor to choose it by.
#define IVLOMERGE_HAVE_AVX2_SCAN 1
// The header is C: it names its functions' result _Bool, which C++ spells bool.
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#endif
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// A number's window: a number and the rest of the line's first bytes after it.
constexpr std::size_t kNumberWindowBytes = 256;
// The first piece findLineEnd reads.
constexpr std::size_t kFirstLineBytes = 256;

// The first of the candidates in mask (bit k: a newline at i + k, then the prefix's first byte)
// that the whole prefix follows, or npos.
inline std::size_t firstMatch(const char* p, std::size_t i, std::uint64_t mask,
                              std::string_view prefix) {
  for (; mask != 0; mask &= mask - 1) {
    std::size_t at = i + static_cast<std::size_t>(__builtin_ctzll(mask));
    if (std::memcmp(p + at + 1, prefix.data(), prefix.size()) == 0) return at;
  }
  return std::string_view::npos;
}

// The candidates' step of each vector width: on a candidate pair the whole prefix is compared.
// Each returns the first match at or after i and before last + 1, or npos having advanced i past
// the positions it looked at.
#if defined(__SSE2__)
std::size_t findPairsSse2(const char* p, std::size_t& i, std::size_t last,
                          std::string_view prefix) {
  const __m128i newline = _mm_set1_epi8('\n');
  const __m128i first = _mm_set1_epi8(prefix[0]);
  auto pairs = [&](std::size_t at) {
    __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + 1));
    return _mm_and_si128(_mm_cmpeq_epi8(here, newline), _mm_cmpeq_epi8(next, first));
  };
  // Thirty-two positions per step; only a step with a candidate looks closer.
  for (; i + 32 <= last; i += 32) {
    __m128i low = pairs(i);
    __m128i high = pairs(i + 16);
    if (_mm_movemask_epi8(_mm_or_si128(low, high)) == 0) continue;
    const auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(low)) |
                      static_cast<std::uint32_t>(_mm_movemask_epi8(high)) << 16;
    if (std::size_t at = firstMatch(p, i, mask, prefix); at != std::string_view::npos) return at;
  }
  return std::string_view::npos;
}
#endif

#if defined(IVLOMERGE_HAVE_AVX2_SCAN)
__attribute__((target("avx2"))) std::size_t findPairsAvx2(const char* p, std::size_t& i,
                                                          std::size_t last,
                                                          std::string_view prefix) {
  const __m256i newline = _mm256_set1_epi8('\n');
  const __m256i first = _mm256_set1_epi8(prefix[0]);
  auto pairs = [&](std::size_t at) __attribute__((target("avx2"))) {
    __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
    __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at + 1));
    return _mm256_and_si256(_mm256_cmpeq_epi8(here, newline), _mm256_cmpeq_epi8(next, first));
  };
  // Sixty-four positions per step.
  for (; i + 64 <= last; i += 64) {
    __m256i low = pairs(i);
    __m256i high = pairs(i + 32);
    if (_mm256_testz_si256(_mm256_or_si256(low, high), _mm256_or_si256(low, high))) continue;
    const auto mask =
        static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(low))) |
        static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(high))) << 32;
    if (std::size_t at = firstMatch(p, i, mask, prefix); at != std::string_view::npos) return at;
  }
  return std::string_view::npos;
}
#endif

}  // namespace

ScanWidth widestScan() {
#if defined(IVLOMERGE_HAVE_AVX2_SCAN)
  // The C library's record of the processor, made at its start: asking the processor again
  // (__builtin_cpu_supports, whose start-up asks it up to 13 times) costs 3.5 us a question in a
  // virtual machine.
  static const bool avx2 = CPU_FEATURE_ACTIVE(AVX2);
  if (kWideScan && avx2) return ScanWidth::Avx2;
#endif
#if defined(__SSE2__)
  return ScanWidth::Sse2;
#else
  return ScanWidth::Bytes;
#endif
}

std::size_t findNewlineThen(const char* p, std::size_t n, std::string_view prefix) {
  return findNewlineThen(p, n, prefix, kVectorScan ? widestScan() : ScanWidth::Bytes);
}

std::size_t findNewlineThen(const char* p, std::size_t n, std::string_view prefix,
                            ScanWidth width) {
  std::size_t need = prefix.size() + 1;
  if (n < need) return n;
  std::size_t last = n - need;  // the last position a match can start at
  std::size_t i = 0;
  if (width == ScanWidth::Bytes) {
    // A newline found by memchr, then the prefix compared.
    for (;;) {
      const void* nl = std::memchr(p + i, '\n', last + 1 - i);
      if (nl == nullptr) return n;
      i = static_cast<std::size_t>(static_cast<const char*>(nl) - p);
      if (std::memcmp(p + i + 1, prefix.data(), prefix.size()) == 0) return i;
      ++i;
    }
  }
  std::size_t found = std::string_view::npos;
#if defined(IVLOMERGE_HAVE_AVX2_SCAN)
  if (width == ScanWidth::Avx2) found = findPairsAvx2(p, i, last, prefix);
#endif
#if defined(__SSE2__)
  if (found == std::string_view::npos) found = findPairsSse2(p, i, last, prefix);
#endif
  if (found != std::string_view::npos) return found;
  for (; i <= last; ++i) {
    if (p[i] == '\n' && std::memcmp(p + i + 1, prefix.data(), prefix.size()) == 0) return i;
  }
  return n;
}

Result<off_t> findLineStart(InputView& view, off_t from, off_t to, std::string_view prefix) {
  const auto width = static_cast<off_t>(prefix.size());
  to = std::min(to, view.input().size() - width + 1);
  if (from >= to) return off_t{-1};
  if (from == 0) {
    // As much as the search after it reads first, so a view that reads does so once.
    const auto first = static_cast<std::size_t>(std::min<off_t>(to + width, view.input().size()));
    Result<std::string_view> head = view.at(0, first);
    if (!head) return head.failure();
    bool match = head->substr(0, prefix.size()) == prefix;
    if (auto intact = view.intact(); !intact) return intact.failure();
    if (match) return off_t{0};
    from = 1;
  }
  // A line starting at p in [from, to) is a newline at p - 1 followed by prefix. Each piece
  // searched overlaps the one before by the prefix's width, so no match is cut in two.
  for (off_t nl = from - 1; nl < to - 1;) {
    auto want = static_cast<std::size_t>(to - 1 - nl + width + 1);
    Result<std::string_view> piece = view.at(nl, want);
    if (!piece) return piece.failure();
    std::size_t at = findNewlineThen(piece->data(), piece->size(), prefix);
    if (auto intact = view.intact(); !intact) return intact.failure();
    if (at != piece->size()) {
      off_t start = nl + static_cast<off_t>(at) + 1;
      return start < to ? start : off_t{-1};
    }
    nl += static_cast<off_t>(piece->size()) - width;
  }
  return off_t{-1};
}

Result<off_t> findLineEnd(InputView& view, off_t pos) {
  const off_t size = view.input().size();
  // What the window holds first; then pieces from a few hundred bytes up, as lines are short.
  std::size_t want = kFirstLineBytes;
  for (bool first = true; pos < size; first = false) {
    Result<std::string_view> piece = view.heldFrom(pos);
    if (!first || piece->empty()) {
      piece = view.at(pos, want);
      want = std::min(2 * want, view.capacity());
    }
    if (!piece) return piece.failure();
    const void* nl = std::memchr(piece->data(), '\n', piece->size());
    if (auto intact = view.intact(); !intact) return intact.failure();
    if (nl != nullptr) return pos + (static_cast<const char*>(nl) - piece->data()) + 1;
    pos += static_cast<off_t>(piece->size());
  }
  return size;
}

Result<long long> countNewlines(const InputFile& in, off_t from, off_t to) {
  InputView view(in);
  long long count = 0;
  for (off_t pos = from; pos < to;) {
    auto want = static_cast<std::size_t>(std::min<off_t>(to - pos, view.capacity()));
    Result<std::string_view> piece = view.at(pos, want);
    if (!piece) return piece.failure();
    // Past the input's end at() gives nothing, and without this break pos would stand still.
    if (piece->empty()) break;
    count += std::count(piece->begin(), piece->end(), '\n');
    pos += static_cast<off_t>(piece->size());
  }
  // The view remembers a lost page, so one check covers every window counted.
  if (auto intact = view.intact(); !intact) return intact.failure();
  return count;
}

Result<long long> countLines(const InputFile& in) {
  Result<long long> count = countNewlines(in, 0, in.size());
  if (!count || in.size() == 0) return count;
  char last = 0;
  Result<std::size_t> got = in.readAt(in.size() - 1, &last, 1);
  if (!got) return got.failure();
  return *count + (last != '\n');
}

long long lineNumberAt(const InputFile& in, off_t pos) {
  // The range stops before pos, so a newline at pos still belongs to the line it ends.
  Result<long long> newlines = countNewlines(in, 0, pos);
  return newlines ? *newlines + 1 : 0;
}

Result<NumberSpan> readNumberAt(const InputFile& in, off_t pos, off_t lineEnd) {
  InputView view(in, InputView::Order::Forward, InputView::Access::Read, kNumberWindowBytes);
  NumberScanner scanner;
  for (off_t at = pos; !scanner.done();) {
    if (at >= lineEnd) {
      scanner.finish();
      break;
    }
    // Numbers are short: a small first piece, larger ones for the odd long run of zeros.
    std::size_t want = at == pos ? 64 : view.capacity();
    want = static_cast<std::size_t>(std::min<off_t>(lineEnd - at, static_cast<off_t>(want)));
    Result<std::string_view> piece = view.at(at, want);
    if (!piece) return piece.failure();
    if (piece->empty()) return in.readFailure();
    at += static_cast<off_t>(scanner.feed(*piece));
  }
  if (auto intact = view.intact(); !intact) return intact.failure();
  return NumberSpan{scanner.status(), scanner.value(),
                    pos + static_cast<off_t>(scanner.consumed())};
}

Result<std::optional<Line>> ReverseLines::previous() {
  if (next_ <= low_) return std::optional<Line>();
  Line line;
  line.End = next_;
  // The line's start is just past the last newline before its own last byte, or low_.
  line.Start = low_;
  for (off_t limit = line.End - 1; limit > low_;) {
    // What the window holds below limit is searched as it is, not read again; else the bytes
    // before limit, a few kilobytes at first (the lines a walk looks at are mostly near its
    // start) and twice as many each time after.
    off_t from = std::max<off_t>(low_, limit - static_cast<off_t>(step_));
    if (const off_t held = view_.heldBefore(limit); held < limit) {
      from = std::max<off_t>(low_, std::max(held, limit - static_cast<off_t>(view_.capacity())));
    } else {
      step_ = std::min(2 * step_, view_.capacity());
    }
    Result<std::string_view> block = view_.at(from, static_cast<std::size_t>(limit - from));
    if (!block) return block.failure();
    if (const void* nl = ::memrchr(block->data(), '\n', block->size())) {
      line.Start = from + (static_cast<const char*>(nl) - block->data()) + 1;
      break;
    }
    limit = from;
  }
  next_ = line.Start;
  auto headBytes = static_cast<std::size_t>(std::min<off_t>(line.End - line.Start, kHeadBytes));
  Result<std::string_view> head = view_.at(line.Start, headBytes);
  if (!head) return head.failure();
  if (auto intact = view_.intact(); !intact) return intact.failure();
  line.Head = *head;
  return std::optional<Line>(line);
}
