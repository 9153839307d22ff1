// Where an upload goes: its target folder, made beneath the base, and the rename into it.
#pragma once

#include <string_view>

#include "containment.h"
#include "sys_error.h"
#include "unique_fd.h"

// A folder made with its missing parents: its descriptor, or the error, or the verdict that it
// lies outside the base.
struct MadeFolder {
  UniqueFd Fd;
  Error Err;
  bool Outside = false;
};

// Makes dir (a path as text, which must lie inside the base baseText both by text and as the
// kernel resolves it) with its missing parents, mode 0775 before the umask; an existing folder is
// fine. Fails with "mkdir <path>: reason", path being dir up to the element that failed.
MadeFolder makeFolder(const Base& base, std::string_view baseText, std::string_view dir,
                      Lookup lookup = Lookup::Kernel);

// Moves source (as located for srcPath, not the base itself) to dstName in the folder dstDir,
// dstPath naming the target in error texts. An existing folder at the target (dstName empty: dstDir
// itself) is never replaced: "rename <src> <dst>: file exists", unless the source has gone
// meanwhile, which is then the reason given. Anything else at the target is replaced by the rename;
// a link moves as a link.
Error moveInto(const Source& source, std::string_view srcPath, int dstDir, std::string_view dstName,
               std::string_view dstPath);
