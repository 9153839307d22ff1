// Where tolvane works: the storage tree and the scanner, built in.
#pragma once

#include <string>

struct Layout {
  std::string Base;          // the storage base; every path must lie inside it
  std::string Incoming;      // where uploads arrive
  std::string Watchfolder;   // where they are moved to, at the same relative place
  std::string Quarantine;    // where the scanner moves an infected file
  std::string ClamscanPath;  // the virus scanner's program
  std::string Staging;       // the program's private folder, directly beneath the base
};

inline Layout builtInLayout() {
  return {"/home/ftp/storage",
          "/home/ftp/storage/incoming",
          "/home/ftp/storage/watchfolder",
          "/home/ftp/storage/quarantine",
          "/usr/bin/clamscan",
          "/home/ftp/storage/staging"};
}
