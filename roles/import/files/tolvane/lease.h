// Read leases: the kernel's word that nobody is writing to a file. While a read lease is held,
// nobody has the file open for writing; an open for writing or a truncate by anyone breaks it,
// and the opener waits until the lease is given up (at most /proc/sys/fs/lease-break-time
// seconds), so a write that began before the lease was taken or while it was held cannot go
// unnoticed. The upload's bytes the scanner read are then the bytes that are filed.
#pragma once

#include "unique_fd.h"

class ReadLease {
 public:
  enum class Outcome {
    Held,        // nobody writes to the file while the lease is intact
    Writer,      // someone has the file open for writing now
    Unsupported  // no lease on this file system, or without the right to take one
  };

  // Takes a lease on the regular file open for reading as readable, which the lease keeps.
  static Outcome take(UniqueFd readable, ReadLease& lease);

  // The regular file held as object (an O_PATH descriptor, never a link) opened for reading,
  // the very object and not whatever bears its name now; invalid when that cannot be done.
  static UniqueFd reopenForReading(int object);

  // True while the lease has been neither broken nor given up.
  bool intact() const;

 private:
  UniqueFd fd_;
};
