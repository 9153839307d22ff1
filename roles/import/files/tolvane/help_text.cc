/*
 * Builds the help text as one string. layoutHelp first fixes a single description column for
 * options and arguments together, then hands each entry's head and description to appendEntry,
 * which pads the head to that column and indents the further lines wrapDescription returns. The
 * terminal width affects only the wrapping, never the column.
 */
#include "help_text.h"

#include <algorithm>

namespace {

constexpr int defaultWidth = 80;
constexpr std::string_view indent = "  ";

// The column where every description starts: the longest name plus a gap of two, then the room
// taken by "-x" and by ", --" in front of the names, then the indent.
std::size_t descriptionColumn(const HelpPage& page) {
  std::size_t longest = 0;
  for (const OptionInfo& option : page.Options) longest = std::max(longest, option.Long.size());
  for (const HelpArgument& argument : page.Arguments)
    longest = std::max(longest, argument.Name.size());
  // With "scan-virus" (10) as the longest name this is 10 + 2 + 2 = 14, and the options' 6 make it
  // 20.
  std::size_t column = longest + 2 + indent.size();
  if (!page.Options.empty()) column += 2 + 4;
  return column;
}

std::size_t roomAfter(int width, std::size_t used) {
  std::size_t columns = static_cast<std::size_t>(width);
  // Compared as a sum because the unsigned difference would wrap when used exceeds columns. With
  // used 20, width 40 leaves 20 and width 20 gives the minimum of 10.
  return columns > used + minimumRoom ? columns - used : minimumRoom;
}

void appendEntry(std::string& out, const std::string& head, std::string_view description,
                 std::size_t column, std::size_t room) {
  out += head;
  if (head.size() < column) out.append(column - head.size(), ' ');
  bool first = true;
  for (std::string_view line : wrapDescription(description, room)) {
    if (!first) {
      out += '\n';
      out.append(column, ' ');
    }
    out += line;
    first = false;
  }
  out += '\n';
}

}  // namespace

// The lines are views into text, so its characters must outlive them. Empty text still gives one
// empty line.
std::vector<std::string_view> wrapDescription(std::string_view text, std::size_t room) {
  std::vector<std::string_view> lines;
  while (text.size() > room) {
    // The search ends at index room - 1, so a space just past the room is not seen: "Paths of
    // uploaded files" in 17 is cut at index 8, not 17.
    std::size_t cut = room == 0 ? std::string_view::npos : text.rfind(' ', room - 1);
    if (cut == std::string_view::npos) cut = text.find(' ', room);
    if (cut == std::string_view::npos) break;
    lines.push_back(text.substr(0, cut));
    text.remove_prefix(cut + 1);
  }
  lines.push_back(text);
  return lines;
}

std::string layoutHelp(const HelpPage& page, int width) {
  if (width <= 0) width = defaultWidth;
  const std::size_t column = descriptionColumn(page);

  std::string out = "Usage:\n";
  out += indent;
  out += page.Usage;
  out += '\n';

  // Starts empty, so leading options with an empty Group get no heading.
  std::string_view group;
  for (const OptionInfo& option : page.Options) {
    if (option.Group != group) {
      group = option.Group;
      out += '\n';
      out += group;
      out += ":\n";
    }
    std::string head(indent);
    head += '-';
    head += option.Short;
    head += ", --";
    head += option.Long;
    appendEntry(out, head, option.Description, column, roomAfter(width, column));
  }

  if (!page.Arguments.empty()) out += "\nArguments:\n";
  for (const HelpArgument& argument : page.Arguments) {
    std::string head(indent);
    head += argument.Name;
    head += ':';
    // An argument's description is given one column less room than an option's.
    appendEntry(out, head, argument.Description, column, roomAfter(width, column + 1));
  }
  return out;
}
