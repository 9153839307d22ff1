// The contents of a folder upload, which moves whole: what lies beneath it, as it was when it was
// checked, so that a folder is filed only as it was checked (and scanned).
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "lease.h"
#include "sys_error.h"

// One entry beneath the folder: its place, its identity and what a change of it shows in.
struct TreeEntry {
  std::string Path;  // relative to the folder
  dev_t Dev;
  ino_t Ino;
  mode_t Mode;
  nlink_t Links;
  off_t Size;
  struct timespec Modified;
  struct timespec Changed;

  bool operator==(const TreeEntry&) const;
};
using TreeSnapshot = std::vector<TreeEntry>;

// Lists everything beneath the folder held as folder (O_PATH), never following a link, in a
// stable order. Refuses, for the upload srcPath, a symbolic link anywhere beneath it (it would be
// filed and followed by whoever reads the watch folder) with the base-dir line of base, and a
// regular file with another hard link (its contents could change through the other name after the
// scan) with the hard-link line. With leases, takes a read lease on every regular file; a file
// open for writing is refused as changed. Other failures: "open" or "stat", srcPath and the entry,
// ": " and the reason.
Error snapshotTree(int folder, std::string_view base, std::string_view srcPath,
                   TreeSnapshot& snapshot, std::vector<ReadLease>* leases = nullptr);
