#include "quarantine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "filed_name.h"
#include "move.h"

Error quarantineSource(Staging& staging, Linker& links, Source& source, int quarantine,
                       std::string_view quarantinePath, std::string_view srcPath,
                       std::string& quarantined) {
  if (source.isFolder() && source.Staged < 0) {
    if (Error err = checkName(source, srcPath)) return err;
    if (Error err = stage(staging, links, source, srcPath)) return err;
  }
  int err = EEXIST;
  for (int n = 1; n <= 10000 && err == EEXIST; ++n) {
    const std::string name = n == 1 ? source.Name : counterName(source.Name, n);
    quarantined = std::string(quarantinePath) + "/" + name;
    if (source.Staged >= 0) {
      err = renameNoReplace(source.Staged, source.Name, quarantine, name);
    } else {
      err = links.link(source.Object.get(), quarantine, name);
    }
  }
  if (err) {
    const Error failed = Error::system("rename", srcPath, quarantined, err);
    if (Error kept = unstage(staging, source, srcPath)) return kept;
    return failed;
  }
  source.Staged = -1;
  if (source.isFile()) dropIncomingName(source);
  if (source.isFolder()) staging.forget();
  return {};
}

void dropIncomingName(Source& source) {
  if (source.movable() && namesHeld(source.Parent.get(), source.Name, source)) {
    // Unchecked: a name that stays leaves the quarantined upload in its incoming folder too,
    // the program's own and refused by later runs (a second name); the quarantine holds it.
    unlinkat(source.Parent.get(), source.Name.c_str(), 0);
  }
}
