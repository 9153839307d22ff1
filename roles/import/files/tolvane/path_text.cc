/*
 * Cuts, compares and rebuilds slash-separated paths purely as text. lexicalClean, namingElements
 * and restBeneath share one walk over the elements, and lexicallyWithin builds on lexicalClean;
 * the rest work on offsets directly. Functions that return string views point into the caller's
 * text, which must outlive the result.
 */
#include "path_text.h"

namespace {

// Calls visit(element, endOffset) for each element of path between slashes, empty ones skipped.
template <typename Visit>
void forEachElement(std::string_view path, Visit visit) {
  size_t pos = 0;
  while (pos < path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    // A visitor returns false to stop the walk. The offset it gets is that of the slash after the
    // element, or the path's size for the last one.
    if (end > pos && !visit(path.substr(pos, end - pos), end)) return;
    pos = end + 1;
  }
}

}  // namespace

std::string lexicalClean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  // In "/a/b/../../.." the first two ".." remove b and a, and the third is dropped because the
  // path is rooted. In "a/../../b" the second ".." finds nothing to remove and is kept, giving
  // "../b". A kept ".." is never removed by a later one.
  forEachElement(path, [&](std::string_view element, size_t) {
    if (element == ".") return true;
    if (element != "..") {
      kept.push_back(element);
    } else if (!kept.empty() && kept.back() != "..") {
      kept.pop_back();
    } else if (!rooted) {
      kept.push_back(element);
    }
    return true;
  });
  std::string clean = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) clean += '/';
    clean.append(kept[i]);
  }
  return clean.empty() ? "." : clean;
}

bool lexicallyWithin(std::string_view path, std::string_view base) {
  std::string clean = lexicalClean(path);
  if (clean == base) return true;
  // The root needs its own case: it already ends in the slash that the test below looks for after
  // the base.
  if (base == "/") return clean.front() == '/';
  // The slash check keeps "/a/bx" from counting as below "/a/b".
  return clean.size() > base.size() && clean.starts_with(base) && clean[base.size()] == '/';
}

PathSplit splitAtLastSlash(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {{}, path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string result;
  result.reserve(text.size());
  size_t pos = 0;
  // Continues after the matched text, so replacing "aa" by "b" in "aaa" matches once at 0 and
  // leaves the last "a".
  for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos;
       pos = hit + from.size()) {
    result.append(text.substr(pos, hit - pos)).append(to);
  }
  result.append(text.substr(pos));
  return result;
}

std::vector<std::string> namingElements(std::string_view path) {
  std::vector<std::string> elements;
  forEachElement(path, [&](std::string_view element, size_t) {
    if (element != ".") elements.emplace_back(element);
    return true;
  });
  return elements;
}

std::optional<std::string_view> restBeneath(std::string_view path,
                                            const std::vector<std::string>& leading) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  size_t matched = 0;
  size_t restStart = 1;
  bool mismatch = false;
  forEachElement(path, [&](std::string_view element, size_t end) {
    // Stops as soon as all leading elements matched, so later elements cannot cause a mismatch.
    if (matched == leading.size()) return false;
    if (element == ".") return true;
    if (element != leading[matched]) {
      mismatch = true;
      return false;
    }
    ++matched;
    restStart = end;
    return true;
  });
  // The count catches a path that ends before all leading elements were seen.
  if (mismatch || matched != leading.size()) return std::nullopt;
  return path.substr(leading.empty() ? 0 : restStart);
}

std::string creationFailurePath(std::string_view dir, size_t elementEnd) {
  // In "/s/w//x" with elementEnd 4 the next element starts at 6, so the result is the first 5
  // characters, "/s/w/".
  size_t next = dir.find_first_not_of('/', elementEnd);
  if (next == std::string_view::npos) return std::string(dir);
  return std::string(dir.substr(0, next - 1));
}
