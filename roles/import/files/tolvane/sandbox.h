// The confinement the virus scanner runs in, a second wall behind the staging folder. The scanner
// is given a path to open through the staging folder, which no uploader can change; should that
// ever fail, it runs as root and would read, and with its quarantine option move, whatever the
// path leads to. Under a Landlock ruleset (no privilege needed) it may read only the held upload
// (beneath it, for a folder) and the system files a scanner needs, and create or remove only in
// the quarantine, in its temporary folder and in the run's staging folder that holds the upload.
#pragma once

#include <string_view>

#include "unique_fd.h"

// What the scanner of one upload may reach, as held descriptors (O_PATH).
struct ScanScope {
  int Object = -1;           // the upload
  bool Folder = false;       // the upload is a folder, scanned with everything beneath it
  int Staged = -1;           // the run's staging folder, which holds it
  int Quarantine = -1;       // where an infected file is moved
  std::string_view ClamscanPath;  // the scanner program
};

// The ruleset for scope, or an invalid descriptor where the kernel has no Landlock (the scanner
// then runs unconfined, and the watches on its path alone tell whether it read the upload). The
// rights a kernel does not know are left out, so an older ABI confines less but never refuses.
UniqueFd scannerRuleset(const ScanScope& scope);

// Applies ruleset to the calling process, which is the scanner's child between fork and exec:
// system calls only. Sets no_new_privs (the scanner is no set-id program) and lets the child read
// its own entry in /proc first. Returns 0 or the errno.
int confineSelf(int ruleset);
