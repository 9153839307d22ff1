/*
 * Turns the last argument of a command line into completion text. candidatesFor chooses a rule by
 * the word's leading dashes and gives nothing for a word without one; completeArguments then sorts
 * the candidates and, in verbose mode, aligns their descriptions in a column. Long names and
 * descriptions come from commandOptions, so the matching here holds no option list of its own.
 */
#include "completion.h"

#include <algorithm>
#include <string_view>

#include "options.h"
#include "utf8.h"

namespace {

struct Candidate {
  std::string Text;
  std::string_view Description;  // empty unless the candidate names an option
};

std::vector<Candidate> longOptionsStartingWith(std::string_view prefix) {
  std::vector<Candidate> found;
  for (const OptionInfo& option : commandOptions()) {
    if (option.Long.starts_with(prefix))
      found.push_back({"--" + std::string(option.Long), option.Description});
  }
  return found;
}

std::vector<Candidate> candidatesFor(std::string_view word) {
  if (word == "-") return longOptionsStartingWith("");
  if (word.starts_with("--")) {
    std::string_view prefix = word.substr(2);
    if (prefix.find('=') != std::string_view::npos) return {};
    return longOptionsStartingWith(prefix);
  }
  // A group of short letters is already complete as typed; one whose first letter carries a
  // value ("=" as its third character, counted in characters) is not completed.
  if (word.size() >= 2 && word[0] == '-') {
    const std::size_t afterFirst = 1 + characterLength(word, 1);
    if (afterFirst < word.size() && word[afterFirst] == '=') return {};
    return {{std::string(word), {}}};
  }
  return {};
}

}  // namespace

std::string completeArguments(const std::vector<std::string>& args, bool verbose) {
  std::vector<Candidate> candidates = candidatesFor(args.empty() ? "" : args.back());
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.Text < b.Text; });

  std::size_t width = 0;
  for (const Candidate& candidate : candidates) width = std::max(width, candidate.Text.size());
  bool describe = verbose && candidates.size() >= 2;

  std::string out;
  for (const Candidate& candidate : candidates) {
    out += candidate.Text;
    if (describe && !candidate.Description.empty()) {
      // With "--help" and "--scan-virus" width is 12, so "--help" gets 6 spaces.
      out.append(width - candidate.Text.size(), ' ');
      out += "  # ";
      out += candidate.Description;
    }
    out += '\n';
  }
  return out;
}
