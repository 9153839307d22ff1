// Shell-completion mode: when TOLVANE_COMPLETION is set and not empty, tolvane only completes
// its last argument and exits.
#pragma once

#include <string>
#include <vector>

inline constexpr const char* completionVariable = "TOLVANE_COMPLETION";

// Returns the candidates for the last of args (an empty argument when args is empty), one per
// line, each ended by a newline, sorted by byte value; verbose adds the option descriptions.
std::string completeArguments(const std::vector<std::string>& args, bool verbose);
