// The folder an upload is filed in (or the quarantine): found, or made, beneath the storage base,
// never through a symbolic link, so that a link an uploader plants on the way refuses the upload
// instead of leading it anywhere.
#pragma once

#include <string_view>

#include "containment.h"
#include "sys_error.h"
#include "unique_fd.h"

// Looks for the folder dir (a path as text, as makeFolder would reach it) without making
// anything, so that a link on the way refuses the upload before anything changes: folder
// receives it, or stays invalid when (some of) it is still to be made. Fails only with the
// refusal of a path outside the base (Error::outsideBase, naming srcPath, the upload).
Error findFolder(const Base& base, std::string_view dir, std::string_view srcPath, UniqueFd& folder,
                 Lookup lookup = Lookup::Kernel);

// Makes dir (which must lie inside the base both by text and as the kernel resolves it, with no
// symbolic link on the way) with its missing parents, mode 0775 before the umask; an existing
// folder is fine. Fails with the refusal of a path outside the base (naming srcPath), or with the
// system's reason for the mkdir, naming dir up to the element that failed; where something that
// is not a folder stands there, that failure is of kind Clash, its place that thing's path.
Error makeFolder(const Base& base, std::string_view dir, std::string_view srcPath, UniqueFd& folder,
                 Lookup lookup = Lookup::Kernel);
