#include "permissions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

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

}  // namespace

int changeMode(int fd, mode_t mode, ModeChange how) {
  if (how == ModeChange::Kernel && !fchmodat2Unavailable.load(std::memory_order_relaxed)) {
    if (syscall(SYS_fchmodat2, fd, "", mode, AT_EMPTY_PATH) == 0) return 0;
    int err = errno;
    if (err == ENOSYS) fchmodat2Unavailable.store(true, std::memory_order_relaxed);
    // EINVAL: a kernel whose fchmodat2 does not take AT_EMPTY_PATH; EPERM may be a seccomp
    // filter. A real refusal comes back the same way from the fallback.
    if (err != ENOSYS && err != EINVAL && err != EPERM) return err;
  }
  return changeModeByProc(fd, mode);
}

Error setPermissions(int fd, std::string_view path) {
  struct stat status;
  if (fstat(fd, &status) != 0) return Error::system("stat", path, errno);
  mode_t mode;
  if (S_ISDIR(status.st_mode)) {
    mode = folderMode;
  } else if (S_ISREG(status.st_mode)) {
    mode = fileMode;
  } else {
    return {};
  }
  if (int err = changeMode(fd, mode)) return Error::system("chmod", path, err);
  return {};
}
