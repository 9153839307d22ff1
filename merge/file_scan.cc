#include "file_scan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Reads of this size keep what they read in the processor's caches.
constexpr std::size_t kScanChunk = 1 << 16;
constexpr std::size_t kReverseBlock = 1 << 16;

}  // namespace

std::size_t findNewlineThen(const char* p, std::size_t n, std::string_view prefix) {
  std::size_t need = prefix.size() + 1;
  if (n < need) return n;
  std::size_t last = n - need;  // the last position a match can start at
  std::size_t i = 0;
#if defined(__SSE2__)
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
    auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(low)) |
                static_cast<std::uint32_t>(_mm_movemask_epi8(high)) << 16;
    while (mask != 0) {
      std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (std::memcmp(p + at + 1, prefix.data(), prefix.size()) == 0) return at;
      mask &= mask - 1;
    }
  }
#endif
  for (; i <= last; ++i) {
    if (p[i] == '\n' && std::memcmp(p + i + 1, prefix.data(), prefix.size()) == 0) return i;
  }
  return n;
}

std::optional<Failure> findLineStartingWith(const InputFile& in, off_t from,
                                            std::string_view prefix, off_t& found) {
  found = -1;
  std::vector<char> buf(std::max(kScanChunk, prefix.size() + 1));
  std::size_t got = 0;
  if (auto failure = in.readAt(from, buf.data(), prefix.size(), got)) return failure;
  if (got == prefix.size() && std::string_view(buf.data(), got) == prefix) {
    found = from;
    return std::nullopt;
  }
  // A line starting with prefix elsewhere is a newline followed by prefix. Chunks overlap by
  // one byte less than that, so a match across a chunk boundary lies whole in the next chunk.
  std::size_t needle = prefix.size() + 1;
  for (off_t pos = from; pos + static_cast<off_t>(needle) <= in.size();) {
    if (auto failure = in.readAt(pos, buf.data(), buf.size(), got)) return failure;
    if (std::size_t at = findNewlineThen(buf.data(), got, prefix); at != got) {
      found = pos + static_cast<off_t>(at) + 1;
      return std::nullopt;
    }
    if (pos + static_cast<off_t>(got) >= in.size()) break;
    pos += static_cast<off_t>(got - (needle - 1));
  }
  return std::nullopt;
}

std::optional<Failure> findLineEnd(const InputFile& in, off_t start, off_t& end) {
  std::vector<char> buf(kScanChunk);
  for (off_t pos = start; pos < in.size();) {
    std::size_t got = 0;
    if (auto failure = in.readAt(pos, buf.data(), buf.size(), got)) return failure;
    if (auto* nl = static_cast<const char*>(std::memchr(buf.data(), '\n', got))) {
      end = pos + (nl - buf.data()) + 1;
      return std::nullopt;
    }
    pos += static_cast<off_t>(got);
  }
  end = in.size();
  return std::nullopt;
}

std::optional<Failure> countNewlines(const InputFile& in, off_t from, off_t to, long long& count) {
  std::vector<char> buf(kScanChunk);
  count = 0;
  for (off_t pos = from; pos < to;) {
    std::size_t got = 0;
    std::size_t want = static_cast<std::size_t>(std::min<off_t>(to - pos, kScanChunk));
    if (auto failure = in.readAt(pos, buf.data(), want, got)) return failure;
    count += std::count(buf.data(), buf.data() + got, '\n');
    pos += static_cast<off_t>(got);
  }
  return std::nullopt;
}

std::optional<Failure> countLines(const InputFile& in, long long& count) {
  if (auto failure = countNewlines(in, 0, in.size(), count)) return failure;
  if (in.size() == 0) return std::nullopt;
  char last = 0;
  std::size_t got = 0;
  if (auto failure = in.readAt(in.size() - 1, &last, 1, got)) return failure;
  if (last != '\n') ++count;
  return std::nullopt;
}

std::optional<Failure> readNumberAt(const InputFile& in, off_t pos, off_t lineEnd,
                                    NumberRead& number, off_t& numberEnd) {
  NumberScanner scanner;
  char buf[256];
  for (off_t at = pos; !scanner.done();) {
    if (at >= lineEnd) {
      scanner.finish();
      break;
    }
    std::size_t got = 0;
    std::size_t want = static_cast<std::size_t>(std::min<off_t>(lineEnd - at, sizeof buf));
    if (auto failure = in.readAt(at, buf, want, got)) return failure;
    at += static_cast<off_t>(scanner.feed(std::string_view(buf, got)));
  }
  number.Status = scanner.status();
  number.Value = scanner.value();
  numberEnd = pos + static_cast<off_t>(scanner.consumed());
  return std::nullopt;
}

ReverseLines::ReverseLines(const InputFile& in, off_t low, off_t high)
    : in_(in), low_(low), next_(high), blockStart_(high), block_(kReverseBlock) {}

std::optional<Failure> ReverseLines::loadBlockBefore(off_t limit) {
  blockStart_ = std::max(low_, limit - static_cast<off_t>(block_.size()));
  return in_.readAt(blockStart_, block_.data(), static_cast<std::size_t>(limit - blockStart_),
                    blockFill_);
}

std::optional<Failure> ReverseLines::previous(bool& found, off_t& start, off_t& end,
                                              std::string_view& head) {
  found = next_ > low_;
  if (!found) return std::nullopt;
  end = next_;
  // The line's start is just past the last newline before its own last byte, or low_.
  off_t limit = end - 1;
  start = low_;
  while (limit > low_) {
    if (limit <= blockStart_ || limit > blockStart_ + static_cast<off_t>(blockFill_)) {
      if (auto failure = loadBlockBefore(limit)) return failure;
    }
    auto span = static_cast<std::size_t>(limit - blockStart_);
    if (auto* nl = static_cast<const char*>(::memrchr(block_.data(), '\n', span))) {
      start = blockStart_ + (nl - block_.data()) + 1;
      break;
    }
    limit = blockStart_;
  }
  next_ = start;
  auto headLen = static_cast<std::size_t>(std::min<off_t>(end - start, kHeadBytes));
  off_t blockEnd = blockStart_ + static_cast<off_t>(blockFill_);
  if (start >= blockStart_ && start + static_cast<off_t>(headLen) <= blockEnd) {
    head = std::string_view(block_.data() + (start - blockStart_), headLen);
    return std::nullopt;
  }
  std::size_t got = 0;
  if (auto failure = in_.readAt(start, head_, headLen, got)) return failure;
  head = std::string_view(head_, got);
  return std::nullopt;
}
