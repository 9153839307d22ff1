#include "replacement_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Names tried before giving up when every one is taken, as mkstemp does.
constexpr int kNameAttempts = 100;

Failure cannotCreate(const std::string& original, int err) {
  std::string message = "failed to open original file writing: ";
  message += std::strerror(err);
  message += "\nfile: \"" + original + "\"\n";
  return Failure{kExitOpen, std::move(message)};
}

// "." + the target's name + ".merge-" and six random letters, in the target's folder.
std::string hiddenName(const std::string& target) {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char noise[6];
  if (::getrandom(noise, sizeof noise, 0) != static_cast<ssize_t>(sizeof noise)) {
    // Only uniqueness matters here, which the caller checks anyway.
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    auto mix = static_cast<unsigned long>(now.tv_nsec) ^ static_cast<unsigned long>(::getpid());
    for (unsigned char& c : noise) {
      c = static_cast<unsigned char>(mix);
      mix = mix * 6364136223846793005ul + 1442695040888963407ul;
      c ^= static_cast<unsigned char>(mix >> 56);
    }
  }
  std::size_t slash = target.rfind('/');
  std::string name = target.substr(0, slash + 1) + "." + target.substr(slash + 1) + ".merge-";
  for (unsigned char c : noise) name += kLetters[c % (sizeof kLetters - 1)];
  return name;
}

}  // namespace

ReplacementFile::~ReplacementFile() {
  discard();
}

void ReplacementFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (named_) ::unlink(path_.c_str());
  named_ = false;
  unnamed_ = false;
}

std::optional<Failure> ReplacementFile::create(const std::string& original) {
  original_ = original;
  char resolved[PATH_MAX];
  if (::realpath(original.c_str(), resolved) == nullptr) return cannotCreate(original, errno);
  target_ = resolved;
  struct stat st;
  if (::stat(resolved, &st) != 0) return cannotCreate(original, errno);
  // Replacing by rename needs only the folder's permission; a file its owner made read-only
  // stays as protected as when it was rewritten in place.
  if (::faccessat(AT_FDCWD, resolved, W_OK, AT_EACCESS) != 0) return cannotCreate(original, errno);
  std::size_t slash = target_.rfind('/');
  std::string folder = slash == 0 ? "/" : target_.substr(0, slash);
  fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ >= 0) {
    unnamed_ = true;
    path_ = hiddenName(target_);
  } else if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
    // This file system cannot hold a file without a name: make one under a fresh name.
    path_ = target_.substr(0, slash + 1) + "." + target_.substr(slash + 1) + ".merge-XXXXXX";
    fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
    if (fd_ < 0) return cannotCreate(original, errno);
    named_ = true;
  } else {
    return cannotCreate(original, errno);
  }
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

std::optional<Failure> ReplacementFile::giveName() {
  std::string self = "/proc/self/fd/" + std::to_string(fd_);
  for (int attempt = 1;; ++attempt) {
    int linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW);
    // Without /proc, linking the descriptor itself needs a privilege some callers have.
    if (linked != 0 && errno == ENOENT) {
      linked = ::linkat(fd_, "", AT_FDCWD, path_.c_str(), AT_EMPTY_PATH);
    }
    if (linked == 0) break;
    int err = errno;
    if (err != EEXIST || attempt == kNameAttempts) return ioFailure("create", path_, err);
    path_ = hiddenName(target_);
  }
  unnamed_ = false;
  named_ = true;
  return std::nullopt;
}

std::optional<Failure> ReplacementFile::commit() {
  if (::fsync(fd_) != 0) {
    Failure failure = ioFailure("flush to disk", path_, errno);
    discard();
    return failure;
  }
  if (unnamed_) {
    if (auto failure = giveName()) {
      discard();
      return failure;
    }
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
  named_ = false;
  return std::nullopt;
}
