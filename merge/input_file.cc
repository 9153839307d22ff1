/*
 * Opens an input, notes its size and identity, and reads it by offset. open() and adopt() both go
 * through describe(), which fixes the size of a regular file. Other inputs keep size 0, so
 * readAt() gives nothing for them until makeSeekable() has put a spooled copy in their place.
 */
#include "input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace {

constexpr std::size_t kSpoolChunk = std::size_t{1} << 17;

// An unlinked file in the temporary folder: it vanishes with the process, however that ends.
UniqueFd createAnonymousFile(std::string& folder) {
  const char* tmp = std::getenv("TMPDIR");
  folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  // Only the errors that can mean O_TMPFILE is unsupported lead on to a named file; others, such
  // as ENOENT for a missing folder, end the attempt.
  if (fd.valid() || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string path = folder + "/ivlomerge-spool.XXXXXX";
  fd.reset(::mkostemp(path.data(), O_CLOEXEC));
  // The open descriptor keeps the file usable after its name is gone.
  if (fd.valid()) ::unlink(path.c_str());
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
    // write may take only part of the bytes; the next round offers the rest.
    p += done;
    n -= static_cast<std::size_t>(done);
  }
  return 0;
}

}  // namespace

Result<InputFile> InputFile::open(const std::string& name, std::string_view what) {
  InputFile in;
  in.name_ = name;
  in.fd_.reset(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.fd_.valid()) return openFailure(what, name, errno);
  if (auto described = in.describe(); !described) return described.failure();
  return in;
}

Result<InputFile> InputFile::adopt(UniqueFd fd, const std::string& name) {
  InputFile in;
  in.name_ = name;
  in.fd_ = std::move(fd);
  if (auto described = in.describe(); !described) return described.failure();
  return in;
}

Result<> InputFile::describe() {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return ioFailure("read", name_, errno);
  regular_ = S_ISREG(st.st_mode);
  size_ = regular_ ? st.st_size : 0;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  return {};
}

Result<> InputFile::makeSeekable() {
  // A finished copy sets regular_ too, so a second call does nothing.
  if (regular_) return {};
  std::string folder;
  UniqueFd copy = createAnonymousFile(folder);
  if (!copy.valid()) return ioFailure("create a spool file for " + name_ + " in", folder, errno);
  std::vector<char> buf(kSpoolChunk);
  off_t total = 0;
  for (;;) {
    ssize_t got = ::read(fd_.get(), buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return ioFailure("read", name_, errno);
    }
    if (got == 0) break;
    if (int err = writeAll(copy.get(), buf.data(), static_cast<std::size_t>(got)); err != 0) {
      return ioFailure("write a spool file for " + name_ + " in", folder, err);
    }
    total += got;
  }
  // Only a complete copy replaces the stream; a failure before this leaves the size and regular_
  // as they were.
  fd_ = std::move(copy);
  size_ = total;
  regular_ = true;
  return {};
}

Result<std::size_t> InputFile::readAt(off_t pos, char* buf, std::size_t n) const {
  if (pos >= size_) return std::size_t{0};
  // With size 100 and pos 90, a request for 64 bytes becomes one for 10.
  if (static_cast<off_t>(n) > size_ - pos) n = static_cast<std::size_t>(size_ - pos);
  std::size_t got = 0;
  while (got < n) {
    ssize_t done = ::pread(fd_.get(), buf + got, n - got, pos + static_cast<off_t>(got));
    if (done < 0) {
      if (errno == EINTR) continue;
      return ioFailure("read", name_, errno);
    }
    // The request was cut to the noted size, so meeting the end here means bytes are missing.
    if (done == 0) return readFailure();
    got += static_cast<std::size_t>(done);
  }
  return got;
}

bool InputFile::shrank() const {
  struct stat st;
  return ::fstat(fd_.get(), &st) == 0 && st.st_size < size_;
}

Failure InputFile::readFailure() const {
  // The 0 selects ioFailure's wording for a shrunken file; if fstat fails, shrank() is false and
  // EIO is reported.
  return ioFailure("read", name_, shrank() ? 0 : EIO);
}
