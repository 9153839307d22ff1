// The contents of a folder upload, which moves whole: claimed entry by entry before anything is
// decided, and compared at the move with what was claimed, so that a folder is filed only as it
// was checked (and scanned).
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "lease.h"
#include "sys_error.h"
#include "unique_fd.h"

// One entry beneath the folder: its place, its identity and what a change of it shows in.
struct TreeEntry {
  std::string Path;  // relative to the folder
  dev_t Dev;
  ino_t Ino;
  mode_t Mode;
  uid_t Owner;
  nlink_t Links;
  off_t Size;
  struct timespec Modified;
  struct timespec Changed;

  bool operator==(const TreeEntry&) const;
};
using TreeSnapshot = std::vector<TreeEntry>;

// How many folders a folder upload may nest beneath its top, so that no upload decides how deep
// the program's walks go (each level is a frame and a descriptor held) nor how long the paths it
// keeps are.
inline constexpr int maxFolderDepth = 256;

// How a folder is claimed.
struct TreeClaim {
  uid_t Owner = 0;     // every entry is given to this account (its group kept)
  off_t MaxSize = -1;  // a larger regular file is refused as too large to scan (-1: any)
  int MaxDepth = -1;   // a regular file more folders below the top is too deep (-1: any)
  std::vector<ReadLease>* Leases = nullptr;  // where the leases that must last are kept
};

// Claims the folder held as folder (O_PATH) and everything beneath it, for the upload srcPath:
// each folder is given to claim.Owner and mode 0755 before it is listed, so that once it is
// ours nobody else can add to it; each regular file gets a read lease first (refused as changed
// when someone writes to it), then the owner and mode 0644. A lease stays in claim.Leases while
// the file's former owner is claim.Owner (who could still open it for writing); once a file
// changed hands, nobody else can, and its lease is given up. snapshot receives every entry as
// claimed, in a stable order. Refuses, naming the entry (srcPath/relative): a symbolic link
// (Error::linkInFolder), a regular file with another hard link (Error::hardLinked), anything but
// files and folders (Error::notFileOrFolder), and with limits a file too large or too deep to
// scan (Error::tooLargeToScan, Error::tooDeepToScan, naming srcPath). A folder nested more than
// maxFolderDepth folders beneath the top is refused before anything changes (Error::tooDeep,
// naming srcPath; nested so after that look, once the walk meets it). Other failures: the
// system's reason for the open, stat, chown or chmod, naming the entry.
Error claimTree(int folder, std::string_view srcPath, const TreeClaim& claim,
                TreeSnapshot& snapshot);

// Opens the regular file entry of the claimed folder held as folder for reading, never through a
// link, and only if it is still the entry claimed: 0 or the errno (ESTALE for another object).
int openClaimed(int folder, const TreeEntry& entry, UniqueFd& file);

// Lists everything beneath the folder held as folder, never following a link, in the order
// claimTree keeps; entries that claimTree would refuse are listed as they are, but no deeper than
// claimTree walks (Error::tooDeep, naming srcPath).
Error snapshotTree(int folder, std::string_view srcPath, TreeSnapshot& snapshot);
