// Watches on the path of an upload for the length of its scan. The scanner is given the path as
// text and resolves it itself; an uploader can rename a folder of that path away, put something
// else in its place while the scanner opens it, and rename the folder back. Neither the held
// objects nor their status can tell (a folder's change time moves with every upload arriving
// beside), so every folder the path passed is watched for its own move or removal and for its
// entry the path takes, and the object itself for writes and changes of its status.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "containment.h"
#include "sys_error.h"
#include "unique_fd.h"

class PathWatch {
 public:
  // Starts watching the steps of trail (the path's lookup, the last step leading to object) and
  // object, then checks that each step still leads to what it led to, so that a change made
  // before the watches began is not missed either: such a change is "file changed while being
  // processed: <srcPath>". A watch that cannot be set fails with "inotify_add_watch <srcPath>:
  // reason".
  Error start(const std::vector<Passage>& trail, int object, std::string_view srcPath);

  // True when anything watched changed since start (or the kernel dropped events).
  bool changed();

 private:
  struct Watched {
    int Wd;
    std::vector<std::string> Names;  // entries whose coming, going or renaming matters
    bool Object;                     // the upload itself
  };
  int add(int fd, uint32_t mask, std::string_view srcPath, Error& err);

  UniqueFd inotify_;
  std::vector<Watched> watched_;
};
