// The permission bits an upload gets.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string_view>

#include "sys_error.h"

inline constexpr mode_t folderMode = 0755;
inline constexpr mode_t fileMode = 0644;

// Gives the object name in the folder open as folder (never following a link there), or the
// object open as folder itself when name is empty, the mode of its kind as status tells it: a
// folder folderMode, a regular file fileMode, both replacing set-id and sticky bits; anything
// else (pipe, socket, device) keeps its mode. Fails with "chmod <path>: reason".
Error setPermissions(int folder, std::string_view name, const struct stat& status,
                     std::string_view path);

// How a mode is changed: Kernel asks fchmodat2, relative to the folder and without following a
// link, and falls back to ProcFd where the kernel lacks it: the object opened (O_PATH, not
// following) and changed by chmod of /proc/self/fd/N, which reaches that very object.
enum class ModeChange { Kernel, ProcFd };

// Sets the mode of name in folder, or of folder itself when name is empty; 0 or the errno
// (EOPNOTSUPP for a link).
int changeMode(int folder, std::string_view name, mode_t mode, ModeChange how = ModeChange::Kernel);
