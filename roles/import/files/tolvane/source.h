// The upload being filed: found beneath the base without following any link and held open from
// then on, so that its claim, its scan and its move all reach that object and no other, whatever
// bears its name meanwhile. The record is carried from the lookup through the claim and the scan
// to the move, and every step fails with the Error the program logs.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "containment.h"
#include "folder_cache.h"
#include "lease.h"
#include "sys_error.h"
#include "tree.h"
#include "unique_fd.h"

struct Source {
  HeldFolder Parent;              // the folder holding Name; invalid when there is no name to move
                                  // (the base itself, a last element "", "." or "..")
  std::string Name;               // the path's last element as written
  std::string Rest;               // the path beneath the base, as written ("/incoming/a/x")
  UniqueFd Object;                // what the path names, O_PATH, never a link
  struct stat Status {};          // its status as found
  struct stat Reference {};       // its status once claimed: later checks compare with it
  bool IsBase = false;            // the path names the base itself (without a trailing "/")
  ReadLease Lease;                // a regular file's, where the file system has leases
  TreeSnapshot Contents;          // a folder's contents, as claimed
  std::vector<ReadLease> Leases;  // leases on a folder's files that must last until the move
  int Staged = -1;                // the run's staging folder once the upload waits there

  bool movable() const { return Parent.valid(); }
  bool isFolder() const { return S_ISDIR(Status.st_mode); }
  bool isFile() const { return S_ISREG(Status.st_mode); }
};

// Finds and holds what rest (the path after the base's elements, such as "/incoming/a") names,
// with its status; srcPath is the path as passed. Fails with Error::outsideBase for a symbolic
// link on the way or as the last element and for a ".." above the base, with
// Error::notFileOrFolder for anything else that can be named, else with the system's reason for
// the stat (of kind Gone when the name is missing from a folder that is there). With folders, the folder holding the name is taken from there when
// it is kept under its path beneath the base (rest up to its last "/") and still holds, under
// the name, what the whole path names now; else it is found anew and kept there.
Error locateSource(const Base& base, std::string_view rest, std::string_view srcPath,
                   Source& source, Lookup lookup = Lookup::Kernel, FolderCache* folders = nullptr);

// What a scan can cover: a larger regular file, or one deeper in a folder, is refused before
// anything changes (-1: no limit).
struct ScanLimits {
  off_t MaxSize = -1;
  int MaxDepth = -1;
};

// Takes the held upload over for owner, the account the program runs as: a regular file with
// another hard link is refused (Error::hardLinked), one larger than limits allow too
// (Error::tooLargeToScan); a read lease is taken (someone writing to it: Error::changed); then it
// is given to owner, its group kept, and its mode set (the system's reason for the chown or
// chmod); its Reference status is read, which must show no write since it was found
// (Error::changed, or Error::removed when its last name went). A folder is claimed with
// everything in it (see tree.h). Nothing the upload's former owner does afterwards
// can change it; the lease tells whether a writer that came before survived.
Error claimSource(std::string_view srcPath, uid_t owner, const ScanLimits& limits, Source& source);

// Whether a and b, statuses of one object, show the same contents: a write by anyone shows in the
// size or the modification time (a claim or a link of the program's own changes neither).
bool sameContents(const struct stat& a, const struct stat& b);
