#include "output.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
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
// The pipe a positioned output splices through holds this much, and each piece spliced into the
// output ends on an aligned offset there: much cheaper than the 64 KiB pieces, wherever they
// fall, that copy_file_range writes.
constexpr off_t kSpliceBytes = kAlignedWriteBytes;

// Writes at least this large have their space reserved first; smaller ones are not worth a call.
constexpr std::size_t kReserveMinimum = std::size_t{1} << 18;

// Errors that say "this way of copying does not apply to these files", not "the copy failed".
bool copyWayUnsupported(int err) {
  return err == EXDEV || err == EINVAL || err == EOPNOTSUPP || err == ENOSYS || err == EBADF ||
         err == ETXTBSY || err == EPERM;
}

// Whether fd is a regular file that takes writes at explicit offsets; at receives its offset,
// size its size.
bool allowsPositioned(int fd, off_t& at, off_t& size) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size = st.st_size;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_APPEND) != 0) return false;
  at = ::lseek(fd, 0, SEEK_CUR);
  return at >= 0;
}

}  // namespace

bool reserveSpace(int fd, off_t at, off_t len) {
  if (len <= 0 || ::fallocate(fd, FALLOC_FL_KEEP_SIZE, at, len) == 0) return true;
  int err = errno;
  // Running out of room is the writes' to report; other errors mean no reservations here.
  return err == ENOSPC || err == EDQUOT || err == EINTR || err == EIO;
}

Output::Output(int fd, std::string name)
    : fd_(fd), name_(std::move(name)), gather_(new char[kGatherBytes]) {
  positioned_ = allowsPositioned(fd_, pos_, sizeAtStart_);
  copyWay_ = positioned_ ? CopyWay::Splice : CopyWay::Range;
}

Output::Output(int fd, std::string name, off_t at)
    : fd_(fd),
      name_(std::move(name)),
      gather_(new char[kGatherBytes]),
      positioned_(true),
      pos_(at),
      copyWay_(CopyWay::Splice) {}

Output::~Output() {
  closePipe();
}

void Output::closePipe() {
  for (int& end : pipe_) {
    if (end >= 0) ::close(end);
    end = -1;
  }
}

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

std::optional<Failure> Output::finish() {
  if (auto failure = flush()) return failure;
  if (positioned_ && ::lseek(fd_, pos_, SEEK_SET) < 0) return ioFailure("seek", name_, errno);
  return std::nullopt;
}

void Output::settle() {
  if (positioned_) ::lseek(fd_, pos_, SEEK_SET);
}

void Output::cutAtOffset() {
  if (!positioned_) return;
  off_t stop = ::lseek(fd_, 0, SEEK_CUR);
  // Best effort: the failure being reported is the one that matters.
  if (stop >= 0 && stop >= sizeAtStart_) (void)!::ftruncate(fd_, stop);
}

// A large positioned write is about to start: its blocks are allocated in one step first.
void Output::reserve(std::size_t n) {
  if (!positioned_ || !reserving_ || n < kReserveMinimum) return;
  reserving_ = reserveSpace(fd_, pos_, static_cast<off_t>(n));
}

std::optional<Failure> Output::writeDirect(const char* p, std::size_t n) {
  reserve(n);
  while (n > 0) {
    ssize_t done = positioned_ ? ::pwrite(fd_, p, n, pos_) : ::write(fd_, p, n);
    if (done < 0) {
      if (errno == EINTR) continue;
      return ioFailure("write", name_, errno);
    }
    if (positioned_) pos_ += done;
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
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) total += spans[i].iov_len;
  reserve(total);
  while (count > 0) {
    int now = std::min(count, kMaxSpansPerCall);
    ssize_t done = positioned_ ? ::pwritev(fd_, spans, now, pos_) : ::writev(fd_, spans, now);
    if (done < 0) {
      if (errno == EINTR) continue;
      return ioFailure("write", name_, errno);
    }
    if (positioned_) pos_ += done;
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
  if (copyWay_ == CopyWay::Splice) {
    if (auto failure = spliceFrom(in, pos, end)) return failure;
  }
  if (copyWay_ == CopyWay::Range || copyWay_ == CopyWay::Sendfile) {
    if (auto failure = kernelCopyFrom(in, pos, end)) return failure;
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

// Positioned only. Leaves pos at end, or where the next way of copying has to go on.
std::optional<Failure> Output::spliceFrom(const InputFile& in, off_t& pos, off_t end) {
  if (pipe_[0] < 0) {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) {
      copyWay_ = CopyWay::Range;
      return std::nullopt;
    }
    int size = ::fcntl(pipe_[1], F_SETPIPE_SZ, static_cast<int>(kSpliceBytes));
    if (size < 0) size = ::fcntl(pipe_[1], F_GETPIPE_SZ);
    pipeBytes_ = size > 0 ? static_cast<std::size_t>(size) : std::size_t{1} << 16;
  }
  while (pos < end) {
    off_t boundary = (pos_ / kAlignedWriteBytes + 1) * kAlignedWriteBytes;
    auto want = static_cast<std::size_t>(
        std::min({end - pos, static_cast<off_t>(pipeBytes_), boundary - pos_}));
    ssize_t got = ::splice(in.fd(), &pos, pipe_[1], nullptr, want, 0);
    if (got == 0) return ioFailure("read", in.name(), 0);
    if (got < 0) {
      int err = errno;
      if (err == EINTR || err == EAGAIN) continue;
      if (!copyWayUnsupported(err)) return ioFailure("copy " + in.name() + " to", name_, err);
      closePipe();
      copyWay_ = CopyWay::Range;
      return std::nullopt;
    }
    auto left = static_cast<std::size_t>(got);
    while (left > 0) {
      ssize_t put = ::splice(pipe_[0], nullptr, fd_, &pos_, left, 0);
      if (put > 0) {
        left -= static_cast<std::size_t>(put);
        continue;
      }
      int err = put == 0 ? EINVAL : errno;
      if (err == EINTR || err == EAGAIN) continue;
      // The bytes still in the pipe are copied again by the next way.
      pos -= static_cast<off_t>(left);
      closePipe();
      if (!copyWayUnsupported(err)) return ioFailure("copy " + in.name() + " to", name_, err);
      copyWay_ = CopyWay::Range;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<Failure> Output::kernelCopyFrom(const InputFile& in, off_t& pos, off_t end) {
  while (copyWay_ != CopyWay::ReadWrite && pos < end) {
    std::size_t want = static_cast<std::size_t>(std::min<off_t>(end - pos, kKernelCopyChunk));
    ssize_t done = 0;
    if (copyWay_ == CopyWay::Range) {
      done = ::copy_file_range(in.fd(), &pos, fd_, positioned_ ? &pos_ : nullptr, want, 0);
    } else {
      done = ::sendfile(fd_, in.fd(), &pos, want);
    }
    if (done > 0) continue;
    if (done == 0) return ioFailure("read", in.name(), 0);
    int err = errno;
    if (err == EINTR || err == EAGAIN) continue;
    // Nothing has been written by a call that fails, so falling back loses nothing.
    if (!copyWayUnsupported(err)) return ioFailure("copy " + in.name() + " to", name_, err);
    // sendfile writes at the descriptor's own offset, which a positioned output does not use.
    bool next = copyWay_ == CopyWay::Range && !positioned_;
    copyWay_ = next ? CopyWay::Sendfile : CopyWay::ReadWrite;
  }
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
