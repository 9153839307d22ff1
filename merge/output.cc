#include "output.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "input_view.h"
#include "speed_switches.h"

namespace {

constexpr std::size_t kGatherBytes = std::size_t{1} << 16;
// Linux takes up to 1024 pieces per writev (UIO_MAXIOV).
constexpr int kMaxSpansPerCall = 1024;
// Per call, so a huge span still lets the loop notice errors and signals promptly.
constexpr std::size_t kSendChunk = std::size_t{1} << 30;
// The pipe spliced through holds this much: a mebibyte a round trip, where sendfile and
// copy_file_range go through 64 KiB.
constexpr off_t kSpliceBytes = off_t{1} << 20;
// Writes at least this large have their blocks allocated first; smaller ones are not worth a
// call.
constexpr std::size_t kReserveMinimum = std::size_t{1} << 18;

// Whether large writes into fd allocate their blocks first (see Output::reserve): on ext4 only.
// On tmpfs allocating means zeroing pages the writes then fill.
bool reservesBlocks(int fd) {
  struct statfs fs;
  return kReserveBlocks && ::fstatfs(fd, &fs) == 0 && fs.f_type == EXT4_SUPER_MAGIC;
}

// Errors that say "this way of copying does not apply to these files", not "the copy failed".
bool copyWayUnsupported(int err) {
  return err == EXDEV || err == EINVAL || err == EOPNOTSUPP || err == ENOSYS || err == EBADF ||
         err == ETXTBSY || err == EPERM || err == ESPIPE;
}

}  // namespace

Output::Output(int fd, std::string name)
    : fd_(fd), name_(std::move(name)), gather_(new char[kGatherBytes]) {
  struct stat st;
  int flags = ::fcntl(fd_, F_GETFL);
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 || (flags & O_APPEND) != 0) {
    return;
  }
  pos_ = ::lseek(fd_, 0, SEEK_CUR);
  if (pos_ < 0) return;
  regular_ = true;
  startedAt_ = pos_;
  sizeAtStart_ = st.st_size;
  copyWay_ = CopyWay::Splice;
  reserving_ = reservesBlocks(fd_);
  struct statfs fs;
  memoryFile_ = ::fstatfs(fd_, &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

Output::Output(int fd, std::string name, off_t at)
    : fd_(fd),
      name_(std::move(name)),
      gather_(new char[kGatherBytes]),
      positioned_(true),
      pos_(at),
      copyWay_(CopyWay::Splice) {
  struct stat st;
  int flags = ::fcntl(fd_, F_GETFL);
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 || (flags & O_APPEND) != 0) {
    return;
  }
  // What the file holds past at is someone's, not this Output's to cut or to reserve over.
  regular_ = true;
  startedAt_ = at;
  sizeAtStart_ = st.st_size;
  reserving_ = reservesBlocks(fd_);
  struct statfs fs;
  memoryFile_ = ::fstatfs(fd_, &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

Result<> Output::skipTo(off_t end) {
  if (auto flushed = flush(); !flushed) return flushed;
  if (::lseek(fd_, end, SEEK_SET) < 0) return ioFailure("seek", name_, errno);
  pos_ = end;
  return {};
}

void Output::cutAfterFailure() {
  gathered_ = 0;
  // Best effort: the failure being reported is the one that matters.
  if (allowsPositioned()) (void)!::ftruncate(fd_, pos_);
}

Result<> Output::write(std::string_view bytes) {
  if (bytes.empty()) return {};
  atLineStart_ = bytes.back() == '\n';
  if (gathered_ + bytes.size() <= kGatherBytes) {
    std::memcpy(gather_.get() + gathered_, bytes.data(), bytes.size());
    gathered_ += bytes.size();
    return {};
  }
  if (auto flushed = flush(); !flushed) return flushed;
  if (bytes.size() < kGatherBytes) {
    std::memcpy(gather_.get(), bytes.data(), bytes.size());
    gathered_ = bytes.size();
    return {};
  }
  return writeDirect(bytes.data(), bytes.size());
}

Result<> Output::flush() {
  std::size_t n = gathered_;
  gathered_ = 0;
  return writeDirect(gather_.get(), n);
}

// A large write is about to start: its blocks are allocated in one step first. Only bytes that
// will be written are reserved, so a failed run leaves no blocks past the file's end; a failure
// to reserve is left for the writes to report.
void Output::reserve(std::size_t n) {
  if (!reserving_ || n < kReserveMinimum) return;
  // What reserveAhead reserved needs no second call.
  const off_t from = std::max(pos_, reservedEnd_);
  const off_t end = pos_ + static_cast<off_t>(n);
  if (from >= end) return;
  if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, from, end - from) == 0) return;
  int err = errno;
  // Running out of room is the writes' to report; other errors mean no reservations here.
  reserving_ = err == ENOSPC || err == EDQUOT || err == EINTR || err == EIO;
}

void Output::reserveAhead(off_t bytes) {
  if (!reserving_ || !allowsPositioned() || bytes < static_cast<off_t>(kReserveMinimum)) return;
  const off_t from = position();
  // A call that fails may have reserved some blocks all the same: releaseReserved looks anyway.
  reservedEnd_ = from + bytes;
  if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, from, bytes) == 0) return;
  int err = errno;
  reserving_ = err == ENOSPC || err == EDQUOT || err == EINTR || err == EIO;
}

void Output::releaseReserved() {
  const off_t reservedEnd = std::exchange(reservedEnd_, 0);
  struct stat st;
  if (reservedEnd == 0 || ::fstat(fd_, &st) != 0 || st.st_size >= reservedEnd) return;
  // Cutting a file at its own length frees the blocks past it and changes none of its bytes.
  (void)!::ftruncate(fd_, st.st_size);
}

// A descriptor set non-blocking by whoever opened it (a pipe to a program that made it so)
// refuses a write while it is full: wait until it takes more, without spinning.
Result<> Output::waitWritable() {
  struct pollfd ready = {fd_, POLLOUT, 0};
  while (::poll(&ready, 1, -1) < 0) {
    if (errno != EINTR) return ioFailure("write", name_, errno);
  }
  // POLLERR and POLLHUP: the next write says what went wrong.
  return {};
}

Result<> Output::writeDirect(const char* p, std::size_t n) {
  reserve(n);
  while (n > 0) {
    ssize_t done = positioned_ ? ::pwrite(fd_, p, n, pos_) : ::write(fd_, p, n);
    if (done < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (auto waited = waitWritable(); !waited) return waited;
        continue;
      }
      return ioFailure("write", name_, errno);
    }
    pos_ += done;
    p += done;
    n -= static_cast<std::size_t>(done);
  }
  return {};
}

Result<> Output::writeSpans(struct iovec* spans, int count) {
  while (count > 0 && spans[count - 1].iov_len == 0) --count;
  if (count == 0) return {};
  if (auto flushed = flush(); !flushed) return flushed;
  const auto& last = spans[count - 1];
  atLineStart_ = static_cast<const char*>(last.iov_base)[last.iov_len - 1] == '\n';
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) total += spans[i].iov_len;
  reserve(total);
  while (count > 0) {
    const int now = std::min(count, kMaxSpansPerCall);
    ssize_t done = positioned_ ? ::pwritev(fd_, spans, now, pos_) : ::writev(fd_, spans, now);
    if (done < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (auto waited = waitWritable(); !waited) return waited;
        continue;
      }
      return ioFailure("write", name_, errno);
    }
    pos_ += done;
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
  return {};
}

Result<> Output::copyFrom(const InputFile& in, off_t pos, off_t len) {
  if (len <= 0) return {};
  if (auto flushed = flush(); !flushed) return flushed;
  const off_t end = pos + len;
  reserve(static_cast<std::size_t>(len));
  if (copyWay_ == CopyWay::Splice) {
    if (auto spliced = spliceFrom(in, pos, end); !spliced) return spliced;
  }
  if (copyWay_ == CopyWay::Sendfile) {
    if (auto sent = sendFrom(in, pos, end); !sent) return sent;
  }
  if (pos < end) {
    if (auto written = writeFrom(in, pos, end); !written) return written;
  }
  char last = 0;
  if (auto got = in.readAt(end - 1, &last, 1); !got) return got.failure();
  atLineStart_ = last == '\n';
  return {};
}

// Leaves pos at end, or where the next way of copying has to go on.
Result<> Output::spliceFrom(const InputFile& in, off_t& pos, off_t end) {
  if (!pipeIn_.valid()) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      copyWay_ = positioned_ ? CopyWay::Mapped : CopyWay::Sendfile;
      return {};
    }
    pipeOut_.reset(ends[0]);
    pipeIn_.reset(ends[1]);
    int size = ::fcntl(pipeIn_.get(), F_SETPIPE_SZ, static_cast<int>(kSpliceBytes));
    if (size < 0) size = ::fcntl(pipeIn_.get(), F_GETPIPE_SZ);
    pipeBytes_ = size > 0 ? static_cast<std::size_t>(size) : std::size_t{1} << 16;
  }
  auto giveUp = [&](int err) -> Result<> {
    pipeIn_.reset();
    pipeOut_.reset();
    if (!copyWayUnsupported(err)) return ioFailure("copy " + in.name() + " to", name_, err);
    // sendfile writes at fd's offset, which a positioned Output leaves alone.
    copyWay_ = positioned_ ? CopyWay::Mapped : CopyWay::Sendfile;
    return {};
  };
  while (pos < end) {
    auto want = static_cast<std::size_t>(std::min(end - pos, static_cast<off_t>(pipeBytes_)));
    ssize_t got = ::splice(in.fd(), &pos, pipeIn_.get(), nullptr, want, 0);
    if (got == 0) return in.readFailure();
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return giveUp(errno);
    }
    auto left = static_cast<std::size_t>(got);
    while (left > 0) {
      // A positioned splice moves pos_ on itself.
      off_t before = pos_;
      ssize_t put = ::splice(pipeOut_.get(), nullptr, fd_, positioned_ ? &pos_ : nullptr, left, 0);
      if (put > 0) {
        pos_ = before + put;
        left -= static_cast<std::size_t>(put);
        continue;
      }
      int err = put == 0 ? EINVAL : errno;
      if (err == EINTR) continue;
      if (err == EAGAIN) {
        if (auto waited = waitWritable(); !waited) return waited;
        continue;
      }
      // The bytes still in the pipe are copied again by the next way.
      pos -= static_cast<off_t>(left);
      return giveUp(err);
    }
  }
  return {};
}

Result<> Output::sendFrom(const InputFile& in, off_t& pos, off_t end) {
  while (pos < end) {
    std::size_t want = static_cast<std::size_t>(std::min<off_t>(end - pos, kSendChunk));
    ssize_t done = ::sendfile(fd_, in.fd(), &pos, want);
    if (done > 0) {
      pos_ += done;
      continue;
    }
    if (done == 0) return in.readFailure();
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      if (auto waited = waitWritable(); !waited) return waited;
      continue;
    }
    // A call that fails has written nothing, so falling back loses nothing.
    if (!copyWayUnsupported(err)) return ioFailure("copy " + in.name() + " to", name_, err);
    copyWay_ = CopyWay::Mapped;
    return {};
  }
  return {};
}

Result<> Output::writeFrom(const InputFile& in, off_t pos, off_t end) {
  InputView view(in);
  while (pos < end) {
    auto want = static_cast<std::size_t>(std::min<off_t>(end - pos, view.capacity()));
    Result<std::string_view> piece = view.at(pos, want);
    if (!piece) return piece.failure();
    if (piece->empty()) return in.readFailure();
    if (auto intact = view.intact(); !intact) return intact.failure();
    Result<> written = writeDirect(piece->data(), piece->size());
    if (!written) return in.shrank() ? in.readFailure() : written;
    pos += static_cast<off_t>(piece->size());
  }
  return {};
}
