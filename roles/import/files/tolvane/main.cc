// tolvane: files away uploaded files from the incoming tree into the watch-folder tree.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "completion.h"
#include "options.h"
#include "procedure.h"
#include "terminal.h"

namespace {

std::string lastPathElement(const char* invokedAs) {
  std::string_view path = invokedAs ? invokedAs : "tolvane";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Standard output carries the help text and completion candidates; a lost write is a failure.
int flushStdout(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) return 1;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  if (const char* mode = std::getenv(completionVariable); mode && *mode) {
    std::fputs(completeArguments(args, std::strcmp(mode, "verbose") == 0).c_str(), stdout);
    return flushStdout(0);
  }

  const Settings settings = readSettings();
  if (!settings.Check.empty()) return flushStdout(checkSetting(settings));

  ParseOutcome outcome =
      parseCommandLine(args, lastPathElement(argc > 0 ? argv[0] : nullptr), terminalWidth());
  switch (outcome.kind) {
    case ParseOutcome::Kind::Help:
      std::fputs(outcome.text.c_str(), stdout);
      return flushStdout(1);
    case ParseOutcome::Kind::Error:
      std::fprintf(stderr, "%s\n", outcome.text.c_str());
      return 1;
    case ParseOutcome::Kind::Run:
      break;
  }
  return processUploads(outcome.opts, settings);
}
