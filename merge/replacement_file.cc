#include "replacement_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

Failure cannotCreate(const std::string& original, int err) {
  std::string message = "failed to open original file writing: ";
  message += std::strerror(err);
  message += "\nfile: \"" + original + "\"\n";
  return Failure{kExitOpen, std::move(message)};
}

}  // namespace

ReplacementFile::~ReplacementFile() {
  discard();
}

void ReplacementFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (created_) ::unlink(path_.c_str());
  created_ = false;
}

std::optional<Failure> ReplacementFile::create(const std::string& original) {
  original_ = original;
  char resolved[PATH_MAX];
  if (::realpath(original.c_str(), resolved) == nullptr) return cannotCreate(original, errno);
  target_ = resolved;
  struct stat st;
  if (::stat(resolved, &st) != 0) return cannotCreate(original, errno);
  std::size_t slash = target_.rfind('/');
  path_ = target_.substr(0, slash + 1) + "." + target_.substr(slash + 1) + ".merge-XXXXXX";
  fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
  if (fd_ < 0) return cannotCreate(original, errno);
  created_ = true;
  // Owner first: changing it may clear set-id bits that the mode then restores. Without the
  // privilege to give the file away it keeps this process's owner, as any rewrite would.
  int owned = ::fchown(fd_, st.st_uid, st.st_gid);
  if (owned != 0 && errno == EPERM) owned = ::fchown(fd_, static_cast<uid_t>(-1), st.st_gid);
  if (owned != 0 && errno != EPERM) {
    int err = errno;
    discard();
    return cannotCreate(original, err);
  }
  if (::fchmod(fd_, st.st_mode & 07777) != 0) {
    int err = errno;
    discard();
    return cannotCreate(original, err);
  }
  return std::nullopt;
}

std::optional<Failure> ReplacementFile::commit() {
  if (::fsync(fd_) != 0) {
    Failure failure = ioFailure("flush to disk", path_, errno);
    discard();
    return failure;
  }
  int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0) {
    Failure failure = ioFailure("write", path_, errno);
    discard();
    return failure;
  }
  if (::rename(path_.c_str(), target_.c_str()) != 0) {
    Failure failure = ioFailure("replace " + original_ + " by", path_, errno);
    discard();
    return failure;
  }
  created_ = false;
  return std::nullopt;
}
