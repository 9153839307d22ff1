// The command line of tolvane: the options record and its parser.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

struct Arguments {
  std::vector<std::string> SrcPaths;  // "Paths of uploaded files", in order given
};

struct Options {
  bool Scan = false;  // -s, --scan-virus
  Arguments Args;
};

struct ParseOutcome {
  enum class Kind { Run, Help, Error };
  Kind kind = Kind::Error;
  Options opts;      // filled when kind is Run
  std::string text;  // Help: the whole text for standard output, final extra newline included;
                     // Error: the message for standard error, without its newline
};

// One option as the parser, the help text and completion know it. No option takes a value.
struct OptionInfo {
  enum class Name { Scan, Help };
  Name Id;
  std::string_view Group;  // heading of its group in the help text
  char Short;              // the letter after "-"
  std::string_view Long;   // the name after "--"
  std::string_view Description;
};

// The options in help order: the application's own, then the built-in help option.
std::span<const OptionInfo> commandOptions();

// Parses the arguments after the program name. programName is the last element of the path the
// program was invoked by (shown in the usage line); terminalWidth lays out the help text, where
// 0 or less counts as 80. Never fails itself: every outcome is in the result.
ParseOutcome parseCommandLine(const std::vector<std::string>& args, std::string_view programName,
                              int terminalWidth);
