// The help layout: usage line, option groups and arguments, descriptions wrapped to the terminal.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"

struct HelpArgument {
  std::string_view Name;
  std::string_view Description;
};

struct HelpPage {
  std::string Usage;                    // the line under "Usage:", without its indent
  std::span<const OptionInfo> Options;  // consecutive options of one Group share a heading
  std::span<const HelpArgument> Arguments;
};

// Descriptions are never squeezed into fewer columns than this, however narrow the terminal.
inline constexpr std::size_t minimumRoom = 10;

// Lays out page for a terminal width columns wide (0 or less counts as 80). Every line ends in a
// newline; the text ends with the last argument line.
std::string layoutHelp(const HelpPage& page, int width);

// Splits text into lines for a column of room characters: while the rest is longer than room it
// is cut at the last space among its first room characters, which the cut drops. A word longer
// than room stays whole on a line of its own.
std::vector<std::string_view> wrapDescription(std::string_view text, std::size_t room);
