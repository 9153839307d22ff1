/*
 * Turns the argument list into a single ParseOutcome and copies three environment variables into
 * Settings. parseCommandLine sorts each argument into long option, short group or path; a Reader
 * handles the options and collects the results in its opts. Both of its read methods look the name
 * up in optionTable and then go through apply. An empty optional means "carry on", while a filled
 * one is the final outcome and stops the loop. The help text is built from the same tables as the
 * lookup.
 */
#include "options.h"

#include <array>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "help_text.h"
#include "utf8.h"

namespace {

// In help order; the help option is the parser's own, in a group of its own after the
// application's options.
constexpr std::array<OptionInfo, 2> optionTable = {{
    {OptionInfo::Name::Scan, "Application Options", 's', "scan-virus", "Scan file for virus"},
    {OptionInfo::Name::Help, "Help Options", 'h', "help", "Show this help message"},
}};

constexpr std::array<HelpArgument, 1> argumentTable = {{
    {"path", "Paths of uploaded files"},
}};

ParseOutcome failure(std::string message) {
  ParseOutcome outcome;
  outcome.kind = ParseOutcome::Kind::Error;
  outcome.text = std::move(message);
  return outcome;
}

// Reads the arguments left to right into opts; the first error or help request ends the reading
// with its outcome.
class Reader {
 public:
  Reader(std::string_view programName, int width) : programName_(programName), width_(width) {}

  std::optional<ParseOutcome> readLong(std::string_view name);
  std::optional<ParseOutcome> readShortGroup(std::string_view letters);

  Options opts;

 private:
  std::optional<ParseOutcome> apply(const OptionInfo& option, bool hasValue);
  ParseOutcome help() const;

  // Only a view, so the caller's program name must outlive the reader.
  std::string_view programName_;
  int width_;
};

// The result points into the constant table, so it stays valid; null means no exact match.
const OptionInfo* findLong(std::string_view name) {
  for (const OptionInfo& option : optionTable)
    if (option.Long == name) return &option;
  return nullptr;
}

const OptionInfo* findShort(std::string_view letter) {
  // The size test keeps a multi-byte character from matching on its first byte.
  for (const OptionInfo& option : optionTable)
    if (letter.size() == 1 && option.Short == letter[0]) return &option;
  return nullptr;
}

std::optional<ParseOutcome> Reader::readLong(std::string_view name) {
  // Cuts at the first "=", so "--help=" still counts as having a value, though an empty one. The
  // lookup comes before that value is refused: "--bogus=1" reports the unknown flag.
  std::size_t equals = name.find('=');
  bool hasValue = equals != std::string_view::npos;
  if (hasValue) name = name.substr(0, equals);
  const OptionInfo* option = findLong(name);
  if (!option) return failure("unknown flag `" + std::string(name) + "'");
  return apply(*option, hasValue);
}

std::optional<ParseOutcome> Reader::readShortGroup(std::string_view letters) {
  // Steps by whole characters, so an unknown multi-byte letter appears complete in the message.
  for (std::size_t at = 0; at < letters.size();) {
    std::size_t length = characterLength(letters, at);
    std::string_view letter = letters.substr(at, length);
    const OptionInfo* option = findShort(letter);
    if (!option) return failure("unknown flag `" + std::string(letter) + "'");
    // Only the group's first letter can carry a value; a later "=" is just another letter.
    bool hasValue = at == 0 && letters.substr(length).starts_with('=');
    // Help ends the group here: in "-sh=1" the "=" is never reached.
    if (std::optional<ParseOutcome> end = apply(*option, hasValue)) return end;
    at += length;
  }
  return std::nullopt;
}

std::optional<ParseOutcome> Reader::apply(const OptionInfo& option, bool hasValue) {
  // Tested before the switch, so "--help=1" is an error and not a help request.
  if (hasValue) {
    return failure("bool flag `-" + std::string(1, option.Short) + ", --" +
                   std::string(option.Long) + "' cannot have an argument");
  }
  // An option added without a case here would be accepted and do nothing.
  switch (option.Id) {
    case OptionInfo::Name::Help:
      return help();
    case OptionInfo::Name::Scan:
      opts.Scan = true;
      break;
  }
  return std::nullopt;
}

ParseOutcome Reader::help() const {
  HelpPage page;
  page.Usage = std::string(programName_) + " [OPTIONS]";
  for (const HelpArgument& argument : argumentTable)
    page.Usage += " [" + std::string(argument.Name) + "...]";
  page.Options = optionTable;
  page.Arguments = argumentTable;

  ParseOutcome outcome;
  outcome.kind = ParseOutcome::Kind::Help;
  outcome.text = layoutHelp(page, width_) + "\n";
  return outcome;
}

// A lone "-" is too short and so becomes a path.
bool isShortGroup(std::string_view arg) {
  return arg.size() >= 2 && arg[0] == '-' && arg[1] != '-';
}

// "---x" fails here and in isShortGroup, which makes it a path.
bool isLongOption(std::string_view arg) {
  return arg.size() >= 3 && arg.starts_with("--") && arg[2] != '-';
}

}  // namespace

std::span<const OptionInfo> commandOptions() {
  return optionTable;
}

ParseOutcome parseCommandLine(const std::vector<std::string>& args, std::string_view programName,
                              int terminalWidth) {
  Reader reader(programName, terminalWidth);
  bool optionsEnded = false;
  for (const std::string& arg : args) {
    std::optional<ParseOutcome> end;
    // Once set, the flag skips all three option tests, so a second "--" is kept as a path.
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && isLongOption(arg)) {
      end = reader.readLong(std::string_view(arg).substr(2));
    } else if (!optionsEnded && isShortGroup(arg)) {
      end = reader.readShortGroup(std::string_view(arg).substr(1));
    } else {
      reader.opts.Args.SrcPaths.push_back(arg);
    }
    // Without the move, the outcome would be copied, since *end is an lvalue.
    if (end) return std::move(*end);
  }

  // Checked only once every argument was read without an error or a help request.
  if (reader.opts.Args.SrcPaths.empty()) {
    return failure("the required argument `" + std::string(argumentTable[0].Name) +
                   " (at least 1 argument)` was not provided");
  }

  ParseOutcome outcome;
  outcome.kind = ParseOutcome::Kind::Run;
  outcome.opts = std::move(reader.opts);
  return outcome;
}

namespace {

std::string settingText(const char* variable) {
  // getenv gives null for an unset variable, which must not reach the std::string constructor.
  const char* value = std::getenv(variable);
  return value ? value : "";
}

}  // namespace

Settings readSettings() {
  // Filled by position: the order must follow the members of Settings, and as all are strings, a
  // swap would still compile.
  return {settingText(clamdVariable), settingText(recordVariable), settingText(checkVariable)};
}
