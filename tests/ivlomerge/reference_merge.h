// A reference model of the merge, for differential tests: written line by line from the
// merge's description, on whole lines held in strings, with no buffers, no threads and no
// cleverness, so that it can be checked by reading. It shares no code with the program.
#pragma once

#include <string>

struct ReferenceRequest {
  std::string Original;  // the files' contents
  std::string Extra;
  std::string OriginalName;  // as given on the command line
  std::string ExtraName;
  bool Append = false;
  bool Verbose = false;
};

struct ReferenceResult {
  int Status = 0;
  std::string Output;     // what goes to standard output, or into the original with Append
  std::string Messages;   // standard error
  bool Replaced = false;  // with Append: whether the original now holds Output
};

ReferenceResult referenceMerge(const ReferenceRequest& request);
