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
#include <utility>

namespace {

// Names tried before giving up when every one is taken, as mkstemp does.
constexpr int kNameAttempts = 100;

Failure cannotCreate(const std::string& original, int err) {
  return openFailure("failed to open original file writing", original, err);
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

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : original_(std::move(other.original_)),
      target_(std::move(other.target_)),
      folder_(std::move(other.folder_)),
      path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      folderFd_(std::move(other.folderFd_)),
      unnamed_(std::exchange(other.unnamed_, false)),
      named_(std::exchange(other.named_, false)) {}

ReplacementFile::~ReplacementFile() {
  discard();
}

void ReplacementFile::discard() {
  fd_.reset();
  if (named_) ::unlink(path_.c_str());
  named_ = false;
  unnamed_ = false;
}

Result<ReplacementFile> ReplacementFile::create(const std::string& original) {
  ReplacementFile file;
  file.original_ = original;
  if (auto created = file.createFile(); !created) return created.failure();
  return file;
}

Result<> ReplacementFile::createFile() {
  char resolved[PATH_MAX];
  if (::realpath(original_.c_str(), resolved) == nullptr) return cannotCreate(original_, errno);
  target_ = resolved;
  struct stat st;
  if (::stat(resolved, &st) != 0) return cannotCreate(original_, errno);
  // Replacing by rename needs only the folder's permission; a file its owner made read-only
  // stays as protected as when it was rewritten in place.
  if (::faccessat(AT_FDCWD, resolved, W_OK, AT_EACCESS) != 0) return cannotCreate(original_, errno);
  std::size_t slash = target_.rfind('/');
  folder_ = slash == 0 ? "/" : target_.substr(0, slash);
  fd_.reset(::open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd_.valid()) {
    unnamed_ = true;
    path_ = hiddenName(target_);
  } else if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
    // This file system cannot hold a file without a name: make one under a fresh name.
    path_ = target_.substr(0, slash + 1) + "." + target_.substr(slash + 1) + ".merge-XXXXXX";
    fd_.reset(::mkostemp(path_.data(), O_CLOEXEC));
    if (!fd_.valid()) return cannotCreate(original_, errno);
    named_ = true;
  } else {
    return cannotCreate(original_, errno);
  }
  // Owner first: changing it may clear set-id bits that the mode then restores. Without the
  // privilege to give the file away it keeps this process's owner, as any rewrite would.
  int owned = ::fchown(fd_.get(), st.st_uid, st.st_gid);
  if (owned != 0 && errno == EPERM) owned = ::fchown(fd_.get(), static_cast<uid_t>(-1), st.st_gid);
  if (owned != 0 && errno != EPERM) {
    int err = errno;
    discard();
    return cannotCreate(original_, err);
  }
  if (::fchmod(fd_.get(), st.st_mode & 07777) != 0) {
    int err = errno;
    discard();
    return cannotCreate(original_, err);
  }
  // Opened now, while nothing has changed: a folder this process may write but not read can
  // still take the new file; it is then renamed without the flush, which needs it open.
  folderFd_.reset(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return {};
}

Result<> ReplacementFile::giveName() {
  std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
  for (int attempt = 1;; ++attempt) {
    int linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW);
    // Without /proc, linking the descriptor itself needs a privilege some callers have.
    if (linked != 0 && errno == ENOENT) {
      linked = ::linkat(fd_.get(), "", AT_FDCWD, path_.c_str(), AT_EMPTY_PATH);
    }
    if (linked == 0) break;
    int err = errno;
    if (err != EEXIST || attempt == kNameAttempts) return ioFailure("create", path_, err);
    path_ = hiddenName(target_);
  }
  unnamed_ = false;
  named_ = true;
  return {};
}

Result<> ReplacementFile::commit() {
  if (::fsync(fd_.get()) != 0) {
    Failure failure = ioFailure("flush to disk", path_, errno);
    discard();
    return failure;
  }
  if (unnamed_) {
    if (auto named = giveName(); !named) {
      discard();
      return named;
    }
  }
  if (int err = fd_.close(); err != 0) {
    Failure failure = ioFailure("write", path_, err);
    discard();
    return failure;
  }
  if (::rename(path_.c_str(), target_.c_str()) != 0) {
    Failure failure = ioFailure("replace " + original_ + " by", path_, errno);
    discard();
    return failure;
  }
  named_ = false;
  // The rename is only on disk once the folder is. A file system that cannot flush a folder
  // (EINVAL) has nothing to flush.
  if (folderFd_.valid() && ::fsync(folderFd_.get()) != 0 && errno != EINVAL) {
    return Failure{kExitIo, "ivlomerge: " + original_ + " was replaced, but its folder " + folder_ +
                                " cannot be flushed to disk: " + std::strerror(errno) + "\n"};
  }
  return {};
}
