// Read leases: the kernel's word that nobody is writing to a file. A read lease is granted only
// while nobody has the file open for writing; an open for writing or a truncate by anyone breaks
// it, and the opener waits until the lease is given up (at most /proc/sys/fs/lease-break-time
// seconds), so a writer that began before the lease was taken or while it was held cannot go
// unnoticed. Taken before a file changes hands and checked at its move, it proves that no
// descriptor open for writing survives the filing.
#pragma once

#include "unique_fd.h"

class ReadLease {
 public:
  enum class Outcome {
    Held,        // nobody writes to the file while the lease is intact
    Writer,      // someone has the file open for writing, or holds a lease of their own that
                 // an open for reading would have to break
    Unreadable,  // the file cannot be opened for reading (errno in err)
    Unsupported  // no leases on this file system, or without the right to take one
  };

  // Opens the regular file held as object (an O_PATH descriptor, never a link) for reading, the
  // very object and not whatever bears its name now, and takes a read lease on it. err receives
  // why it was Unreadable or Unsupported (EACCES: another account's file, taken without
  // CAP_LEASE, as root of a user namespace is).
  static Outcome take(int object, ReadLease& lease, int& err);

  // Takes a lease on the regular file open for reading as readable, which the lease then keeps;
  // without a lease it stays the caller's.
  static Outcome take(UniqueFd& readable, ReadLease& lease);

  // True while the lease has been neither broken nor given up.
  bool intact() const;

  // The file open for reading, for as long as the lease is held; -1 without one.
  int readable() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};
