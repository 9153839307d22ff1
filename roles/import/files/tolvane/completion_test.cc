#include "completion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
  std::vector<std::string> args;
  std::string plain;    // candidates without descriptions
  std::string verbose;  // the same in verbose mode
};

const std::string bothLong = "--help\n--scan-virus\n";
const std::string bothLongVerbose =
    "--help        # Show this help message\n"
    "--scan-virus  # Scan file for virus\n";

const Case cases[] = {
    // Nothing to complete: no argument, an empty one, a path.
    {{}, "", ""},
    {{""}, "", ""},
    {{"/home/ftp/storage/incoming/a"}, "", ""},
    {{"-s", "/home/x"}, "", ""},
    // A lone "-" offers every long option; only the last argument counts.
    {{"-"}, bothLong, bothLongVerbose},
    {{"/a", "--", "-"}, bothLong, bothLongVerbose},
    // "--" and a prefix: long names beginning with it, exactly as typed.
    {{"--"}, bothLong, bothLongVerbose},
    {{"--s"}, "--scan-virus\n", "--scan-virus\n"},
    {{"-", "--he"}, "--help\n", "--help\n"},
    {{"--help"}, "--help\n", "--help\n"},
    {{"--S"}, "", ""},
    {{"--x"}, "", ""},
    {{"---"}, "", ""},
    {{"--help="}, "", ""},
    {{"--s=1"}, "", ""},
    // Short letters come back unchanged unless a value is attached to the first.
    {{"-s"}, "-s\n", "-s\n"},
    {{"-sh"}, "-sh\n", "-sh\n"},
    {{"-x"}, "-x\n", "-x\n"},
    {{"-sx="}, "-sx=\n", "-sx=\n"},
    {{"-s="}, "", ""},
    {{"-h=1"}, "", ""},
    // Characters, not bytes: "=" is the third character of "-\u00e9=", not its fourth byte.
    {{"-\xC3\xA9="}, "", ""},
    {{"-\xE2\x82\xAC=x"}, "", ""},
    {{"-\xF0\x9F\x98\x80="}, "", ""},
    {{"-\xC3\xA9"}, "-\xC3\xA9\n", "-\xC3\xA9\n"},
    {{"-\xC3\xA9x="}, "-\xC3\xA9x=\n", "-\xC3\xA9x=\n"},
    // A malformed byte is a character of its own.
    {{"-\xFF="}, "", ""},
    {{"-\xC3="}, "", ""},
    {{"-\xC3\xA9\xA9="}, "-\xC3\xA9\xA9=\n", "-\xC3\xA9\xA9=\n"},
    // A surrogate, an overlong form and a value above U+10FFFF are malformed: their first byte
    // is the second character, so "=" is not the third.
    {{"-\xED\xA0\x80="}, "-\xED\xA0\x80=\n", "-\xED\xA0\x80=\n"},
    {{"-\xE0\x80\xAF="}, "-\xE0\x80\xAF=\n", "-\xE0\x80\xAF=\n"},
    {{"-\xF4\x90\x80\x80="}, "-\xF4\x90\x80\x80=\n", "-\xF4\x90\x80\x80=\n"},
    {{"-\xED\x9F\xBF="}, "", ""},  // U+D7FF, the last before the surrogates
};

std::string describe(const std::vector<std::string>& args) {
  std::string out = "args:";
  for (const std::string& arg : args) out += " [" + arg + "]";
  return out;
}

TEST(CompleteArguments, CandidatesForTheLastArgument) {
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.args));
    EXPECT_EQ(completeArguments(c.args, false), c.plain);
    EXPECT_EQ(completeArguments(c.args, true), c.verbose);
  }
}

}  // namespace
