// New names for a held object: a file the program holds open (O_PATH) is linked by its
// descriptor, so that the name it gets is the very object's, whatever bears its old names now;
// a name it already has is moved, never over another.
#pragma once

#include <string>

// A run's way of linking. linkat on the descriptor itself needs CAP_DAC_READ_SEARCH, which a run
// as root of a user namespace lacks; its /proc entry needs none. The first refusal switches the
// run to /proc for every later link.
class Linker {
 public:
  // Links the object held as object under name in folder: 0 or the errno (EEXIST: the name is
  // taken; ENOENT: the held object has no name left, or folder is gone).
  int link(int object, int folder, const std::string& name);

 private:
  bool byProc_ = false;
};

// Moves the name from in the folder fromDir to to in toDir, never over a name there: 0 or the
// errno (EEXIST: to is taken).
int renameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to);

// Swaps what the name a in the folder aDir and the name b in bDir lead to: 0 or the errno
// (ENOENT: one of them is gone).
int exchangeNames(int aDir, const std::string& a, int bDir, const std::string& b);
