#include "permissions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "unique_fd.h"

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452  // the same number on every architecture; older headers lack it
#endif

namespace {

std::atomic<bool> fchmodat2Unavailable{false};

int changeModeByProc(int fd, mode_t mode) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return chmod(path, mode) == 0 ? 0 : errno;
}

int changeModeOfEntry(int folder, const std::string& name, mode_t mode) {
  UniqueFd entry(openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat status;
  if (!entry.valid() || fstat(entry.get(), &status) != 0) return errno;
  // A link would be followed by the chmod through /proc; links have no mode of their own.
  if (S_ISLNK(status.st_mode)) return EOPNOTSUPP;
  return changeModeByProc(entry.get(), mode);
}

}  // namespace

int changeMode(int folder, std::string_view name, mode_t mode, ModeChange how) {
  const std::string entry(name);
  if (how == ModeChange::Kernel && !fchmodat2Unavailable.load(std::memory_order_relaxed)) {
    const int flags = entry.empty() ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
    if (syscall(SYS_fchmodat2, folder, entry.c_str(), mode, flags) == 0) return 0;
    int err = errno;
    if (err == ENOSYS) fchmodat2Unavailable.store(true, std::memory_order_relaxed);
    // EINVAL: a kernel whose fchmodat2 does not take these flags; EPERM may be a seccomp
    // filter. A real refusal comes back the same way from the fallback.
    if (err != ENOSYS && err != EINVAL && err != EPERM) return err;
  }
  return entry.empty() ? changeModeByProc(folder, mode) : changeModeOfEntry(folder, entry, mode);
}

Error setPermissions(int folder, std::string_view name, const struct stat& status,
                     std::string_view path) {
  mode_t mode;
  if (S_ISDIR(status.st_mode)) {
    mode = folderMode;
  } else if (S_ISREG(status.st_mode)) {
    mode = fileMode;
  } else {
    return {};
  }
  if (int err = changeMode(folder, name, mode)) return Error::system("chmod", path, err);
  return {};
}
