/*
 * Names held objects and moves or swaps names, each by one kernel call whose errno is returned;
 * only Linker keeps state, the route its later links take.
 */
#include "held_link.h"

#include <fcntl.h>
#include <stdio.h>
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
    // Set only on success, since ENOENT can also mean a vanished object or folder, which says
    // nothing about the capability.
    byProc_ = true;
    return 0;
  }
  return errno;
}

int renameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to) {
  return renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int exchangeNames(int aDir, const std::string& a, int bDir, const std::string& b) {
  return renameat2(aDir, a.c_str(), bDir, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}
