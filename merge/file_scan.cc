#include "file_scan.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::size_t kScanChunk = 1 << 18;
constexpr std::size_t kReverseBlock = 1 << 16;

}  // namespace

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
  std::string needle = "\n" + std::string(prefix);
  for (off_t pos = from; pos + static_cast<off_t>(needle.size()) <= in.size();) {
    if (auto failure = in.readAt(pos, buf.data(), buf.size(), got)) return failure;
    if (auto* hit =
            static_cast<const char*>(::memmem(buf.data(), got, needle.data(), needle.size()))) {
      found = pos + (hit - buf.data()) + 1;
      return std::nullopt;
    }
    if (pos + static_cast<off_t>(got) >= in.size()) break;
    pos += static_cast<off_t>(got - (needle.size() - 1));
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
