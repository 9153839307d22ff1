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

int changeMode(int object, mode_t mode, ModeChange how) {
  if (how == ModeChange::Kernel && !fchmodat2Unavailable.load(std::memory_order_relaxed)) {
    if (syscall(SYS_fchmodat2, object, "", mode, AT_EMPTY_PATH) == 0) return 0;
    int err = errno;
    if (err == ENOSYS) fchmodat2Unavailable.store(true, std::memory_order_relaxed);
    // EINVAL: a kernel whose fchmodat2 does not take these flags; EPERM may be a seccomp
    // filter. A real refusal comes back the same way from the fallback.
    if (err != ENOSYS && err != EINVAL && err != EPERM) return err;
  }
  return changeModeByProc(object, mode);
}

Error setPermissions(int object, const struct stat& status, std::string_view path) {
  mode_t mode;
  if (S_ISDIR(status.st_mode)) {
    mode = folderMode;
  } else if (S_ISREG(status.st_mode)) {
    mode = fileMode;
  } else {
    return {};
  }
  if (int err = changeMode(object, mode)) return Error::system("chmod", path, err);
  return {};
}
