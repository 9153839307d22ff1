#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expected_help.h"

namespace {

using Kind = ParseOutcome::Kind;

const std::string noPath = "the required argument `path (at least 1 argument)` was not provided";
const std::string boolScan = "bool flag `-s, --scan-virus' cannot have an argument";
const std::string boolHelp = "bool flag `-h, --help' cannot have an argument";

struct Case {
  std::vector<std::string> args;
  Kind kind;
  bool scan = false;                    // Run only
  std::vector<std::string> paths = {};  // Run only
  std::string message = {};             // Error only; Help always expects wideHelpText
};

const Case cases[] = {
    // Paths, options and their mixing.
    {{"/a"}, Kind::Run, false, {"/a"}},
    {{"-s", "/a", "--scan-virus", "/b"}, Kind::Run, true, {"/a", "/b"}},
    {{"/a", "-ss"}, Kind::Run, true, {"/a"}},
    {{"-", "", "---x", "---"}, Kind::Run, false, {"-", "", "---x", "---"}},
    {{"a=b", "-"}, Kind::Run, false, {"a=b", "-"}},
    // The first "--" is dropped and ends the options; a later one is a path.
    {{"--", "-h"}, Kind::Run, false, {"-h"}},
    {{"-s", "--", "--", "-s", "--help"}, Kind::Run, true, {"--", "-s", "--help"}},
    {{"/a", "--", "--bogus", "-s=1"}, Kind::Run, false, {"/a", "--bogus", "-s=1"}},
    // A path is required, but only once everything was read without an error or help.
    {{}, Kind::Error, false, {}, noPath},
    {{"-s"}, Kind::Error, false, {}, noPath},
    {{"--"}, Kind::Error, false, {}, noPath},
    {{"-s", "--bogus"}, Kind::Error, false, {}, "unknown flag `bogus'"},
    // Help, also inside a group, ends the reading at once.
    {{"-h"}, Kind::Help},
    {{"--help"}, Kind::Help},
    {{"-h", "/a"}, Kind::Help},
    {{"/a", "-s", "--help"}, Kind::Help},
    {{"-sh"}, Kind::Help},
    {{"-hx"}, Kind::Help},
    {{"-h", "--bogus"}, Kind::Help},
    {{"-sh=1"}, Kind::Help},
    // Names match exactly: no abbreviation, case counts.
    {{"--bogus"}, Kind::Error, false, {}, "unknown flag `bogus'"},
    {{"--scan", "/a"}, Kind::Error, false, {}, "unknown flag `scan'"},
    {{"--Scan-virus", "/a"}, Kind::Error, false, {}, "unknown flag `Scan-virus'"},
    {{"--helpx"}, Kind::Error, false, {}, "unknown flag `helpx'"},
    {{"-S", "/a"}, Kind::Error, false, {}, "unknown flag `S'"},
    {{"-H"}, Kind::Error, false, {}, "unknown flag `H'"},
    // A malformed sequence is as many letters as it has bytes: the first is the unknown one.
    {{"-\xed\xa0\x80"}, Kind::Error, false, {}, "unknown flag `\xed'"},
    {{"-\xf0\x8f\xbf\xbf"}, Kind::Error, false, {}, "unknown flag `\xf0'"},
    {{"-\xe2\x82\xac"}, Kind::Error, false, {}, "unknown flag `\xe2\x82\xac'"},
    {{"-xh"}, Kind::Error, false, {}, "unknown flag `x'"},
    {{"-ssq", "-h"}, Kind::Error, false, {}, "unknown flag `q'"},
    {{"--bogus", "-h"}, Kind::Error, false, {}, "unknown flag `bogus'"},
    {{"-\xC3\xA9"}, Kind::Error, false, {}, "unknown flag `\xC3\xA9'"},
    {{"-s\xFF"}, Kind::Error, false, {}, "unknown flag `\xFF'"},
    // "=" gives a long option a value anywhere after its name...
    {{"--scan-virus=yes", "/a"}, Kind::Error, false, {}, boolScan},
    {{"--help=1"}, Kind::Error, false, {}, boolHelp},
    {{"--help="}, Kind::Error, false, {}, boolHelp},
    {{"--bogus=1"}, Kind::Error, false, {}, "unknown flag `bogus'"},
    {{"--=x"}, Kind::Error, false, {}, "unknown flag `'"},
    // ...and a short option one only right after the group's first letter.
    {{"-s=yes", "/a"}, Kind::Error, false, {}, boolScan},
    {{"/a", "-s="}, Kind::Error, false, {}, boolScan},
    {{"-h="}, Kind::Error, false, {}, boolHelp},
    {{"-x=1"}, Kind::Error, false, {}, "unknown flag `x'"},
    {{"-ss=1", "/a"}, Kind::Error, false, {}, "unknown flag `='"},
    {{"-=", "/a"}, Kind::Error, false, {}, "unknown flag `='"},
};

std::string describe(const std::vector<std::string>& args) {
  std::string out = "args:";
  for (const std::string& arg : args) out += " [" + arg + "]";
  return out;
}

TEST(ParseCommandLine, OutcomeOfEachArgumentList) {
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.args));
    ParseOutcome outcome = parseCommandLine(c.args, "tolvane", 80);
    ASSERT_EQ(outcome.kind, c.kind);
    switch (c.kind) {
      case Kind::Run:
        EXPECT_EQ(outcome.opts.Scan, c.scan);
        EXPECT_EQ(outcome.opts.Args.SrcPaths, c.paths);
        break;
      case Kind::Help:
        EXPECT_EQ(outcome.text, wideHelpText);
        break;
      case Kind::Error:
        EXPECT_EQ(outcome.text, c.message);
        break;
    }
  }
}

}  // namespace
