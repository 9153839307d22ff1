// Test support: the help text at any terminal at least 44 columns wide, written out by hand, for
// the tests of the parser and of the help layout alike.
#pragma once

#include <string>

inline const std::string wideHelpText = R"(Usage:
  tolvane [OPTIONS] [path...]

Application Options:
  -s, --scan-virus  Scan file for virus

Help Options:
  -h, --help        Show this help message

Arguments:
  path:             Paths of uploaded files

)";
