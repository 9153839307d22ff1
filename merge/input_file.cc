#include "input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kSpoolChunk = 1 << 17;

// An unlinked file in the temporary folder: it vanishes with the process, however that ends.
int createAnonymousFile(std::string& folder) {
  const char* tmp = std::getenv("TMPDIR");
  folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string path = folder + "/ivlomerge-spool.XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(path.c_str());
  return fd;
}

// Writes all of [p, p + n) to fd; returns 0 or the errno.
int writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t done = ::write(fd, p, n);
    if (done < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += done;
    n -= static_cast<std::size_t>(done);
  }
  return 0;
}

}  // namespace

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

int InputFile::open(const std::string& name) {
  name_ = name;
  fd_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return errno;
  struct stat st;
  if (::fstat(fd_, &st) != 0) return errno;
  regular_ = S_ISREG(st.st_mode);
  size_ = regular_ ? st.st_size : 0;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  return 0;
}

std::optional<Failure> InputFile::adopt(int fd, const std::string& name) {
  name_ = name;
  fd_ = fd;
  struct stat st;
  if (::fstat(fd_, &st) != 0) return ioFailure("read", name_, errno);
  regular_ = true;
  size_ = st.st_size;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  return std::nullopt;
}

std::optional<Failure> InputFile::makeSeekable() {
  if (regular_) return std::nullopt;
  return spool();
}

std::optional<Failure> InputFile::spool() {
  std::string folder;
  int copy = createAnonymousFile(folder);
  if (copy < 0) return ioFailure("create a spool file for " + name_ + " in", folder, errno);
  std::vector<char> buf(kSpoolChunk);
  off_t total = 0;
  for (;;) {
    ssize_t got = ::read(fd_, buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(copy);
      return ioFailure("read", name_, err);
    }
    if (got == 0) break;
    if (int err = writeAll(copy, buf.data(), static_cast<std::size_t>(got)); err != 0) {
      ::close(copy);
      return ioFailure("write a spool file for " + name_ + " in", folder, err);
    }
    total += got;
  }
  ::close(fd_);
  fd_ = copy;
  size_ = total;
  regular_ = true;
  return std::nullopt;
}

std::optional<Failure> InputFile::readAt(off_t pos, char* buf, std::size_t n,
                                         std::size_t& got) const {
  got = 0;
  if (pos >= size_) return std::nullopt;
  if (static_cast<off_t>(n) > size_ - pos) n = static_cast<std::size_t>(size_ - pos);
  while (got < n) {
    ssize_t done = ::pread(fd_, buf + got, n - got, pos + static_cast<off_t>(got));
    if (done < 0) {
      if (errno == EINTR) continue;
      return ioFailure("read", name_, errno);
    }
    if (done == 0) return ioFailure("read", name_, 0);
    got += static_cast<std::size_t>(done);
  }
  return std::nullopt;
}

long long InputFile::lineNumberAt(off_t pos) const {
  std::vector<char> buf(kSpoolChunk);
  long long line = 1;
  for (off_t at = 0; at < pos;) {
    std::size_t want = static_cast<std::size_t>(std::min<off_t>(pos - at, kSpoolChunk));
    std::size_t got = 0;
    if (readAt(at, buf.data(), want, got) || got == 0) break;
    for (std::size_t i = 0; i < got; ++i) line += buf[i] == '\n';
    at += static_cast<off_t>(got);
  }
  return line;
}
