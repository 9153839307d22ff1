#include "held_link.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "proc_fd.h"

int Linker::link(int object, int folder, const std::string& name) {
  if (!byProc_) {
    if (linkat(object, "", folder, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    // Without CAP_DAC_READ_SEARCH the kernel answers ENOENT; through /proc it needs none.
    if (errno != ENOENT) return errno;
  }
  if (linkat(AT_FDCWD, procFdPath(object).c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    byProc_ = true;
    return 0;
  }
  return errno;
}
