// The confinement the virus scanner runs in. The scanner is given the upload's path as text and,
// running as root, would read, and with its quarantine option move, whatever that path leads to
// when it opens it. Under a Landlock ruleset (no privilege needed) it may read only the held
// upload (beneath it, for a folder) and the system files a scanner needs, and create or remove
// only in the quarantine, in its temporary folder and in the upload's own held parent folder:
// wherever an uploader redirects the path, nothing of another uploader or outside the storage is
// read or taken away.
#pragma once

#include <string_view>

#include "unique_fd.h"

// What the scanner of one upload may reach, as held descriptors (O_PATH).
struct ScanScope {
  int Object = -1;           // the upload
  bool Folder = false;       // the upload is a folder, scanned with everything beneath it
  int Parent = -1;           // the folder holding it, or -1 (the base, a path ending in "/")
  int Quarantine = -1;       // where an infected file is moved
  std::string_view Scanner;  // the scanner program
};

// The ruleset for scope, or an invalid descriptor where the kernel has no Landlock (the scanner
// then runs unconfined, and the watches on its path alone tell whether it read the upload). The
// rights a kernel does not know are left out, so an older ABI confines less but never refuses.
UniqueFd scannerRuleset(const ScanScope& scope);

// Applies ruleset to the calling process, which is the scanner's child between fork and exec:
// system calls only. Sets no_new_privs (the scanner is no set-id program) and lets the child read
// its own entry in /proc first. Returns 0 or the errno.
int confineSelf(int ruleset);
