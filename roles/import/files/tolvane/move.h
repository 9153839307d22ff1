// Where an upload goes: its target folder, made beneath the base, and the move into it.
#pragma once

#include <string_view>

#include "containment.h"
#include "source.h"
#include "sys_error.h"
#include "unique_fd.h"

// Makes dir (a path as text, which must lie inside the base both by text and as the kernel
// resolves it, with no symbolic link on the way) with its missing parents, mode 0775 before the
// umask; an existing folder is fine. Fails with the base-dir line naming srcPath (the upload) or
// with "mkdir <path>: reason", path being dir up to the element that failed.
Error makeFolder(const Base& base, std::string_view dir, std::string_view srcPath, UniqueFd& folder,
                 Lookup lookup = Lookup::Kernel);

// Looks for the folder dir (as makeFolder would reach it) without making anything, so that a
// link on the way refuses the upload before anything changes: the folder, or an invalid
// descriptor when (some of) it is still to be made. Fails only with the base-dir line.
Error findFolder(const Base& base, std::string_view dir, std::string_view srcPath, UniqueFd& folder,
                 Lookup lookup = Lookup::Kernel);

// Moves the held source (not the base) to dstName in the folder dstDir, dstPath naming the target
// in error texts: exactly the object that was checked (and scanned), never whatever bears its
// name now. An existing folder at the target (dstName empty: dstDir itself) is never replaced:
// "rename <src> <dst>: file exists". Anything else there is replaced. When the source's name no
// longer names the held object, or the object changed since its Reference (or, scanned, since
// the scanner read it), nothing moves: "file changed while being processed: <srcPath>".
Error moveInto(const Base& base, Source& source, int dstDir, std::string_view dstName,
               std::string_view srcPath, std::string_view dstPath);
