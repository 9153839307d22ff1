// Lookups that cannot leave the storage base: every path is resolved from a descriptor of the
// base and no symbolic link beneath it is ever followed, so that no "..", planted link, or folder
// swapped for a link while the program runs can lead anywhere but to the object the path's own
// elements name inside the base.
#pragma once

#include <sys/stat.h>

#include <cerrno>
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
  int Errno = 0;                   // why it could not be opened: what every lookup answers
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

// What a lookup answers, beside the system's own reasons, for a path that meets a symbolic link
// or rises above the base (openat2 answers so for a ".." above the base; no lookup here meets it
// otherwise).
inline constexpr int leavesBase = EXDEV;

// Opens what rest (a path relative to the base; leading slashes ignored) names into fd: 0, or the
// errno the kernel would give for the same path, or leavesBase for a symbolic link anywhere on
// the way, the last element included, and a ".." rising above the base. A trailing "/" requires
// a folder. A missing element is no escape: it gives ENOENT. status, when given, receives the
// status of what was opened. An unopened base answers the reason it could not be opened.
int resolveBeneath(const Base& base, std::string_view rest, UniqueFd& fd,
                   Lookup lookup = Lookup::Kernel, struct stat* status = nullptr);

// Makes the folder rest names with its missing parents (mode 0775 before the umask) and opens it
// into fd: 0 or, as resolveBeneath, an errno or leavesBase. An existing folder is used as it is;
// a folder is never made through a link. failedEnd, when given, receives on failure the offset
// in rest just past the element that failed.
int createBeneath(const Base& base, std::string_view rest, UniqueFd& fd,
                  Lookup lookup = Lookup::Kernel, size_t* failedEnd = nullptr);
