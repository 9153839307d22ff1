#include "help_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "expected_help.h"
#include "options.h"

namespace {

const std::string& wide = wideHelpText;

// The argument's description is one column longer than its room.
const std::string width43 = R"(Usage:
  tolvane [OPTIONS] [path...]

Application Options:
  -s, --scan-virus  Scan file for virus

Help Options:
  -h, --help        Show this help message

Arguments:
  path:             Paths of uploaded
                    files

)";

const std::string width40 = R"(Usage:
  tolvane [OPTIONS] [path...]

Application Options:
  -s, --scan-virus  Scan file for virus

Help Options:
  -h, --help        Show this help
                    message

Arguments:
  path:             Paths of uploaded
                    files

)";

// "Scan file for virus" is exactly as long as its room, so it stays whole.
const std::string width39 = width40;

// A cut line holds at most room minus one characters: "Paths of uploaded" (17) is cut although
// it is exactly as long as the room, and "Scan file for virus" no longer fits.
const std::string width38 = R"(Usage:
  tolvane [OPTIONS] [path...]

Application Options:
  -s, --scan-virus  Scan file for
                    virus

Help Options:
  -h, --help        Show this help
                    message

Arguments:
  path:             Paths of
                    uploaded files

)";

// The room never shrinks below ten columns, for options and the argument alike.
const std::string width20 = R"(Usage:
  tolvane [OPTIONS] [path...]

Application Options:
  -s, --scan-virus  Scan file
                    for virus

Help Options:
  -h, --help        Show this
                    help
                    message

Arguments:
  path:             Paths of
                    uploaded
                    files

)";

struct WidthCase {
  int width;
  const std::string& expected;
};

const WidthCase widthCases[] = {
    {80, wide},    {1000, wide},  {44, wide},    {43, width43}, {40, width40}, {39, width39},
    {38, width38}, {20, width20}, {30, width20}, {1, width20},  {0, wide},     {-3, wide},
};

TEST(HelpText, LayoutAtEachTerminalWidth) {
  for (const WidthCase& c : widthCases) {
    SCOPED_TRACE("width " + std::to_string(c.width));
    ParseOutcome outcome = parseCommandLine({"-h"}, "tolvane", c.width);
    ASSERT_EQ(outcome.kind, ParseOutcome::Kind::Help);
    EXPECT_EQ(outcome.text, c.expected);
  }
}

TEST(HelpText, UsageLineNamesTheProgramAsInvoked) {
  ParseOutcome outcome = parseCommandLine({"--help"}, "tolvane.new", 80);
  ASSERT_EQ(outcome.kind, ParseOutcome::Kind::Help);
  const std::string head = "Usage:\n  tolvane.new [OPTIONS] [path...]\n\nApplication Options:\n";
  EXPECT_EQ(outcome.text.substr(0, head.size()), head);
}

struct WrapCase {
  std::string_view text;
  std::size_t room;
  std::vector<std::string_view> lines;
};

const WrapCase wrapCases[] = {
    {"", 10, {""}},
    {"Paths of uploaded files", 23, {"Paths of uploaded files"}},
    {"Paths of uploaded files", 22, {"Paths of uploaded", "files"}},
    {"Paths of uploaded files", 17, {"Paths of", "uploaded files"}},
    {"ab cd ef", 5, {"ab", "cd ef"}},
    {"ab cd ef", 4, {"ab", "cd", "ef"}},
    // A word longer than the room is never split.
    {"abcdefghijklmno xyz", 10, {"abcdefghijklmno", "xyz"}},
    {"ab abcdefghijklmno", 10, {"ab", "abcdefghijklmno"}},
    {"abcdefghijklmnop", 10, {"abcdefghijklmnop"}},
};

TEST(WrapDescription, CutsAtTheLastSpaceWithinTheRoom) {
  for (const WrapCase& c : wrapCases) {
    SCOPED_TRACE(std::string(c.text) + " in " + std::to_string(c.room));
    EXPECT_EQ(wrapDescription(c.text, c.room), c.lines);
  }
}

}  // namespace
