// Safe file names for the watch-folder tree.
#pragma once

#include <string>
#include <string_view>

// The characters a cleaned name is made of, in no significant order.
inline constexpr std::string_view allowedChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-.";

// Turns filename (UTF-8, possibly with bytes that are not valid UTF-8) into a name made only of
// allowedChars: the name is decomposed canonically, its nonspacing marks (Unicode 11.0.0
// category Mn) are dropped, it is composed again, and every character then outside
// allowedChars becomes one "_" (one per malformed byte). Nothing else changes: no trimming,
// collapsing or case change. Never fails.
std::string cleanName(std::string_view filename);
