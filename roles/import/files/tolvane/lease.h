// Read leases: the kernel's word that nobody is writing to a file. A read lease is granted only
// while nobody has the file open for writing; an open for writing or a truncate by anyone breaks
// it, and the opener waits until the lease is given up (at most /proc/sys/fs/lease-break-time
// seconds), so a writer that began before the lease was taken or while it was held cannot go
// unnoticed. Taken before a file changes hands and checked at its move, it proves that no
// descriptor open for writing survives the filing.
#pragma once

#include <cerrno>

#include "unique_fd.h"

// What an open for reading or a lease answers while someone has the file open for writing, or
// holds a lease of their own that an open for reading would have to break.
inline constexpr int someoneWrites = EAGAIN;
static_assert(EAGAIN == EWOULDBLOCK);

class ReadLease {
 public:
  // Opens the regular file held as object (an O_PATH descriptor, never a link) for reading into
  // readable, the very object and not whatever bears its name now: 0, someoneWrites, or the
  // errno it cannot be read by.
  static int open(int object, UniqueFd& readable);

  // Takes a read lease on the regular file open for reading as readable, which the lease then
  // keeps: 0, or, readable staying the caller's, someoneWrites or why there is no lease (EINVAL:
  // none on this file system; EACCES: another account's file, taken without CAP_LEASE, as root
  // of a user namespace is; EPERM: a system call filter).
  static int take(UniqueFd& readable, ReadLease& lease);

  // True while the lease has been neither broken nor given up.
  bool intact() const;

  // The file open for reading, for as long as the lease is held; -1 without one.
  int readable() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};
