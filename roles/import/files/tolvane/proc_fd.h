// Paths through /proc/self/fd: each reaches the very object a descriptor holds, whatever names
// it has now, for the calls that take a path and have no form taking a descriptor.
#pragma once

#include <cstdio>
#include <string>

inline std::string procFdPath(int fd) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return path;
}
