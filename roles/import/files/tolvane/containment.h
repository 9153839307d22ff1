// Lookups that cannot leave the storage base: every path is resolved as the kernel resolves it,
// but from a descriptor of the base, so that no folder, "..", or symbolic link on the way (and no
// folder swapped for a link while the program runs) can lead outside.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "unique_fd.h"

// The storage base, opened once at start.
struct Base {
  UniqueFd Fd;                     // O_PATH directory; invalid when it could not be opened
  int Errno = 0;                   // why it could not be opened
  std::vector<std::string> Named;  // its elements as configured ("home", "ftp", "storage")
  std::vector<std::string> Real;   // the elements of the path it resolves to
};

// Resolves path (absolute; it may be or pass through symbolic links) and opens it.
Base openBase(std::string_view path);

// How a lookup is made. Kernel asks openat2 to stay beneath the base and falls back to Walk where
// the kernel lacks it or refuses what Walk may accept (an absolute link into the base). Walk
// opens one element at a time without following links, reading and checking each link itself.
enum class Lookup { Kernel, Walk };

// The outcome of a lookup: an O_PATH descriptor, or why there is none.
struct Reached {
  UniqueFd Fd;
  int Errno = 0;         // the system's reason, as the kernel would give it for the same path
  bool Outside = false;  // the path leads outside the base (or it cannot be told that it does not)
  size_t FailedEnd = 0;  // createBeneath: offset in rest just past the element that failed

  bool ok() const { return Fd.valid(); }
};

// Opens what rest (a path relative to the base; leading slashes ignored) names. Links on the way
// are followed while they stay inside the base, with at most 40 of them; the last element is
// followed when followLast is set or rest ends in "/". A ".." never rises above the base, and an
// absolute link target counts as inside only when it begins with the base's configured or real
// elements. A missing element is no escape: it gives ENOENT.
Reached resolveBeneath(const Base& base, std::string_view rest, bool followLast,
                       Lookup lookup = Lookup::Kernel);

// Makes the folder rest names with its missing parents (mode 0775 before the umask) and opens
// it. An existing element, or a link to a folder inside the base, is used as it is; links are
// never created through: a link that cannot be resolved fails with EEXIST and one to something
// else with ENOTDIR, as the kernel's mkdir reports them.
Reached createBeneath(const Base& base, std::string_view rest, Lookup lookup = Lookup::Kernel);

// The source of a move. rest is what follows the base's elements in the path ("/incoming/a").
// What it names is reached either as Name in Parent, when that is no link, or as Object, opened
// by a lookup from the base (a link followed, ".", "..", a trailing "/", the base itself).
struct Source {
  UniqueFd Parent;        // folder holding Name; invalid when Name is empty or IsBase
  std::string Name;       // the path's last element as written
  UniqueFd Object;        // what the path names, when it had to be looked up
  struct stat Status {};  // the status of what the path names, a last link followed
  bool IsBase = false;    // the path names the base itself, without a trailing "/"
  bool Found = false;
  int Errno = 0;
  bool Outside = false;

  bool ok() const { return Found; }
  // The folder and name to change the mode through: Object itself (name empty) or Name in
  // Parent.
  int modeFolder() const { return Object.valid() ? Object.get() : Parent.get(); }
  std::string_view modeName() const { return Object.valid() ? std::string_view() : Name; }
};

// Finds the source named by rest and reads its status. A link as the last element is itself
// the thing that moves, so Parent and Name address the link; Object is its target, which must
// lie inside the base too.
Source locateSource(const Base& base, std::string_view rest, Lookup lookup = Lookup::Kernel);
