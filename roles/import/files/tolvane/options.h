// What a run is told: the command line (the options record and its parser) and the settings the
// environment gives, both read once at start.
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

// The settings of the environment, by variable. Unset and empty are alike: the setting's default.
inline constexpr const char* clamdVariable = "TOLVANE_CLAMD";
inline constexpr const char* recordVariable = "TOLVANE_RECORD_FD";
inline constexpr const char* checkVariable = "TOLVANE_CHECK";

struct Settings {
  std::string Clamd;     // clamd's addresses, tried in order (clamd.h); "": the scanner program
  std::string RecordFd;  // the descriptor outcome records go to (upload_record.h); "": none
  std::string Check;     // the setting to check instead of a run (checkSetting); "": a run
};

// The settings as the environment holds them now, unchecked.
Settings readSettings();
