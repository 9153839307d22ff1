#include "output.h"

#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kGatherBytes = 1 << 16;
constexpr std::size_t kCopyChunk = 1 << 16;
// Linux takes up to 1024 pieces per writev (UIO_MAXIOV).
constexpr int kMaxSpansPerCall = 1024;
// Per call, so a huge span still lets the loop notice errors and signals promptly.
constexpr std::size_t kKernelCopyChunk = std::size_t{1} << 30;

// Errors that say "this way of copying does not apply to these files", not "the copy failed".
bool copyWayUnsupported(int err) {
  return err == EXDEV || err == EINVAL || err == EOPNOTSUPP || err == ENOSYS || err == EBADF ||
         err == ETXTBSY || err == EPERM;
}

}  // namespace

Output::Output(int fd, std::string name)
    : fd_(fd), name_(std::move(name)), gather_(new char[kGatherBytes]) {}

std::optional<Failure> Output::write(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  atLineStart_ = bytes.back() == '\n';
  if (gathered_ + bytes.size() <= kGatherBytes) {
    std::memcpy(gather_.get() + gathered_, bytes.data(), bytes.size());
    gathered_ += bytes.size();
    return std::nullopt;
  }
  if (auto failure = flush()) return failure;
  if (bytes.size() < kGatherBytes) {
    std::memcpy(gather_.get(), bytes.data(), bytes.size());
    gathered_ = bytes.size();
    return std::nullopt;
  }
  return writeDirect(bytes.data(), bytes.size());
}

std::optional<Failure> Output::flush() {
  std::size_t n = gathered_;
  gathered_ = 0;
  return writeDirect(gather_.get(), n);
}

std::optional<Failure> Output::writeDirect(const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t done = ::write(fd_, p, n);
    if (done < 0) {
      if (errno == EINTR) continue;
      return ioFailure("write", name_, errno);
    }
    p += done;
    n -= static_cast<std::size_t>(done);
  }
  return std::nullopt;
}

std::optional<Failure> Output::writeSpans(struct iovec* spans, int count) {
  while (count > 0 && spans[count - 1].iov_len == 0) --count;
  if (count == 0) return std::nullopt;
  if (auto failure = flush()) return failure;
  const auto& last = spans[count - 1];
  atLineStart_ = static_cast<const char*>(last.iov_base)[last.iov_len - 1] == '\n';
  while (count > 0) {
    ssize_t done = ::writev(fd_, spans, std::min(count, kMaxSpansPerCall));
    if (done < 0) {
      if (errno == EINTR) continue;
      return ioFailure("write", name_, errno);
    }
    // Skip what was written: whole pieces, then the written part of the next one.
    auto left = static_cast<std::size_t>(done);
    while (count > 0 && left >= spans->iov_len) {
      left -= spans->iov_len;
      ++spans;
      --count;
    }
    if (count > 0) {
      spans->iov_base = static_cast<char*>(spans->iov_base) + left;
      spans->iov_len -= left;
    }
  }
  return std::nullopt;
}

std::optional<Failure> Output::copyFrom(const InputFile& in, off_t pos, off_t len) {
  if (len <= 0) return std::nullopt;
  if (auto failure = flush()) return failure;
  off_t end = pos + len;
  while (copyWay_ != CopyWay::ReadWrite && pos < end) {
    std::size_t want = static_cast<std::size_t>(std::min<off_t>(end - pos, kKernelCopyChunk));
    ssize_t done = copyWay_ == CopyWay::Range
                       ? ::copy_file_range(in.fd(), &pos, fd_, nullptr, want, 0)
                       : ::sendfile(fd_, in.fd(), &pos, want);
    if (done > 0) continue;
    if (done == 0) return ioFailure("read", in.name(), 0);
    int err = errno;
    if (err == EINTR || err == EAGAIN) continue;
    // Nothing has been written by a call that fails, so falling back loses nothing.
    if (!copyWayUnsupported(err)) return ioFailure("copy " + in.name() + " to", name_, err);
    copyWay_ = copyWay_ == CopyWay::Range ? CopyWay::Sendfile : CopyWay::ReadWrite;
  }
  if (pos < end) {
    if (auto failure = copyByReading(in, pos, end - pos)) return failure;
  }
  char last = 0;
  std::size_t got = 0;
  if (auto failure = in.readAt(end - 1, &last, 1, got)) return failure;
  atLineStart_ = last == '\n';
  return std::nullopt;
}

std::optional<Failure> Output::copyByReading(const InputFile& in, off_t pos, off_t len) {
  std::vector<char> buf(kCopyChunk);
  while (len > 0) {
    std::size_t got = 0;
    std::size_t want = static_cast<std::size_t>(std::min<off_t>(len, kCopyChunk));
    if (auto failure = in.readAt(pos, buf.data(), want, got)) return failure;
    if (auto failure = writeDirect(buf.data(), got)) return failure;
    pos += static_cast<off_t>(got);
    len -= static_cast<off_t>(got);
  }
  return std::nullopt;
}
