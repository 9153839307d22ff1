// The permission bits an upload gets.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "sys_error.h"

inline constexpr mode_t folderMode = 0755;
inline constexpr mode_t fileMode = 0644;

// Gives the object open as fd (an O_PATH descriptor, never a link) the mode of its kind: a
// folder folderMode, a regular file fileMode, both replacing set-id and sticky bits; anything
// else (pipe, socket, device) keeps its mode. Fails with "stat <path>: reason" when the status
// cannot be read and "chmod <path>: reason" when the mode cannot be changed.
Error setPermissions(int fd, std::string_view path);

// How the mode of an O_PATH descriptor is changed: Kernel asks fchmodat2 and falls back to
// ProcFd (chmod of /proc/self/fd/N, which reaches the same object) where the kernel lacks it.
enum class ModeChange { Kernel, ProcFd };

// Sets the mode of the object open as fd; 0 or the errno.
int changeMode(int fd, mode_t mode, ModeChange how = ModeChange::Kernel);
