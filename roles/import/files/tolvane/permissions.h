// The owner and the permission bits an upload gets.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string_view>

#include "sys_error.h"

inline constexpr mode_t folderMode = 0755;
inline constexpr mode_t fileMode = 0644;

// Gives the object held as object (an O_PATH descriptor, never a link) the mode of its kind as
// status tells it: a folder folderMode, a regular file fileMode, both replacing set-id and sticky
// bits; anything else (pipe, socket, device) keeps its mode. Fails with the system's reason for the chmod.
Error setPermissions(int object, const struct stat& status, std::string_view path);

// Gives the object held as object (as status found it) to owner, keeping its group, unless it is
// owner's already. Fails with the system's reason for the chown.
Error setOwner(int object, const struct stat& status, uid_t owner, std::string_view path);

// Removes from the object held as object (any descriptor, never a link) what its former owner
// may have set on it and that would steer the program or a consumer: its access and default ACLs
// (a default ACL would reach every file and folder made beneath it later) and every extended
// attribute of the user namespace (the program's own records among them). A file system without
// extended attributes has none to remove. Fails with the system's reason for the removal.
Error dropAttributes(int object, std::string_view path);

// The same for the access and default ACLs alone, on a folder the program made: 0 or the errno.
int dropAccessLists(int object);

// How a mode or owner is changed: Kernel asks the system call that takes the descriptor itself
// and falls back to ProcFd where the kernel lacks it: the call on /proc/self/fd/N, which reaches
// that very object.
enum class ModeChange { Kernel, ProcFd };

// Sets the mode of the object held as object (no link); 0 or the errno.
int changeMode(int object, mode_t mode, ModeChange how = ModeChange::Kernel);

// Sets the owner of the object held as object (no link), its group left as it is; 0 or the errno.
int changeOwner(int object, uid_t owner, ModeChange how = ModeChange::Kernel);
