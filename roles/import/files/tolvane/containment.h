// Lookups that cannot leave the storage base: every path is resolved from a descriptor of the
// base and no symbolic link beneath it is ever followed, so that no "..", planted link, or folder
// swapped for a link while the program runs can lead anywhere but to the object the path's own
// elements name inside the base.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "unique_fd.h"

// The storage base, opened once at start. The base itself may be a symbolic link (the
// operator's, for storage mounted elsewhere): it is followed once, here.
struct Base {
  std::string Text;                // its path as configured ("/home/ftp/storage")
  UniqueFd Fd;                     // O_PATH directory; invalid when it could not be opened
  int Errno = 0;                   // why it could not be opened
  std::vector<std::string> Named;  // its elements as configured ("home", "ftp", "storage")
};

Base openBase(std::string_view path);

// The text of path after the base's own elements ("/incoming/a", "/" or "" for the base itself)
// when path lies inside the base both cleaned and as written (its elements naming the base, no
// ".." among them); nothing otherwise. Only the text is looked at.
std::optional<std::string_view> beneathBase(const Base& base, std::string_view path);

// How a lookup is made. Kernel asks openat2 to stay beneath the base and to follow no link, and
// falls back to Walk where the kernel lacks it or cannot decide (a rename racing a ".."). Walk
// opens one element at a time without following links and keeps every folder it passed.
enum class Lookup { Kernel, Walk };

// The outcome of a lookup: an O_PATH descriptor, or why there is none.
struct Reached {
  UniqueFd Fd;
  int Errno = 0;         // the system's reason, as the kernel would give it for the same path
  bool Outside = false;  // the path meets a symbolic link or rises above the base
  size_t FailedEnd = 0;  // createBeneath: offset in rest just past the element that failed

  bool ok() const { return Fd.valid(); }
};

// Opens what rest (a path relative to the base; leading slashes ignored) names. A symbolic link
// anywhere on the way, the last element included, and a ".." rising above the base are Outside;
// a trailing "/" requires a folder. A missing element is no escape: it gives ENOENT. status,
// when given, receives the status of what was opened.
Reached resolveBeneath(const Base& base, std::string_view rest, Lookup lookup = Lookup::Kernel,
                       struct stat* status = nullptr);

// Makes the folder rest names with its missing parents (mode 0775 before the umask) and opens
// it. An existing folder is used as it is; a symbolic link on the way is Outside, and a folder is
// never made through one.
Reached createBeneath(const Base& base, std::string_view rest, Lookup lookup = Lookup::Kernel);
