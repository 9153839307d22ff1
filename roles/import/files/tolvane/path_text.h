// Path arithmetic on text alone: nothing here looks at the file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The shortest path naming the same place by text: repeated "/" collapsed, "." elements
// dropped, ".." resolved against the element before it (a ".." at the root stays at the root,
// one leading a relative path is kept). The empty path cleans to ".".
std::string lexicalClean(std::string_view path);

// True when path, cleaned, is base itself or lies below it. base is a clean absolute path.
bool lexicallyWithin(std::string_view path, std::string_view base);

// path cut after its last "/": Dir keeps that "/", File is the rest. Without a "/", Dir is empty.
struct PathSplit {
  std::string_view Dir;
  std::string_view File;
};
PathSplit splitAtLastSlash(std::string_view path);

// text with every occurrence of from (not empty) replaced by to, left to right, without
// rescanning what was put in.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);

// The elements of path that name something: the empty ones and "." left out.
std::vector<std::string> namingElements(std::string_view path);

// When the absolute path begins with the elements leading (empty and "." elements between them
// ignored), the text of path after the last of them, such as "/incoming/a" or "" or "/";
// otherwise nothing. A ".." among the leading elements does not match.
std::optional<std::string_view> restBeneath(std::string_view path,
                                            const std::vector<std::string>& leading);

// The path a failed "create with missing parents" of dir names, when creating its element that
// ends at offset elementEnd failed: dir up to that element (as "mkdir -p" walks it, keeping all
// but one of the slashes before the next element), or dir whole when no element follows.
std::string creationFailurePath(std::string_view dir, size_t elementEnd);
