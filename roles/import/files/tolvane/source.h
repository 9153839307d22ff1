// The upload being filed: found beneath the base without following any link and held open from
// then on, so that its mode change, its scan and its move all reach that object and no other,
// whatever bears its name meanwhile. The record is carried from the lookup through the checks to
// the move, and every step fails with the Error the program logs.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "containment.h"
#include "lease.h"
#include "sys_error.h"
#include "tree.h"
#include "unique_fd.h"

struct Source {
  UniqueFd Parent;                // the folder holding Name; invalid when there is no name to move
                                  // (the base itself, a last element "", "." or "..")
  std::string Name;               // the path's last element as written
  UniqueFd Object;                // what the path names, O_PATH, never a link
  struct stat Status {};          // its status as found
  struct stat Reference {};       // its status once its mode was set: later checks compare with it
  bool IsBase = false;            // the path names the base itself (without a trailing "/")
  std::vector<Passage> Trail;     // with a scan: every step of the lookup, for its watches
  TreeSnapshot Contents;          // a folder that moves: everything beneath it, as checked
  std::vector<ReadLease> Leases;  // with a scan: on the file, or on every file of the folder
  bool Scanned = false;           // the scanner passed it: the move must file exactly that

  bool movable() const { return Parent.valid(); }
  bool isFolder() const { return S_ISDIR(Status.st_mode); }
};

// Finds and holds what rest (the path after the base's elements, such as "/incoming/a") names,
// with its status; srcPath is the path as passed. withTrail keeps every folder passed (a scan
// watches them). Fails with the base-dir line for a symbolic link on the way or as the last
// element and for a ".." above the base, else with "stat <srcPath>: reason".
Error locateSource(const Base& base, std::string_view rest, std::string_view srcPath,
                   bool withTrail, Source& source, Lookup lookup = Lookup::Kernel);

// The checks made before anything changes: a regular file with more than one hard link is
// refused ("file has more than one hard link: <srcPath>"), and a folder that is to move whole
// must hold neither a link nor a hard-linked file (see tree.h), its contents kept. With
// withLeases, read leases are taken (see lease.h): a file open for writing is refused as changed.
Error checkBeforeChange(const Base& base, std::string_view srcPath, bool withLeases,
                        Source& source);

// Reads the Reference status of the held object (after its mode was set).
Error takeReference(std::string_view srcPath, Source& source);

// Whether the leases still hold and, for a folder, its contents are as checked: no error, or
// "file changed while being processed: <srcPath>".
Error checkHeld(const Base& base, std::string_view srcPath, const Source& source);

// Whether status (of what bears the name now) is the held object, unchanged since Reference.
bool isUnchangedObject(const Source& source, const struct stat& status);
