// ivlomerge: joins two recordings of the ivlo data collector, the second renumbered to continue
// the first. This unit reads the command line and hands the merge request to the merge.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "failure.h"
#include "merge.h"

namespace {

const char* const kUsage[] = {
    "Hint: convert an ivlo file so it can be merged with an older one",
    "Syntax: ivlomerge [-a] [-v] original-file extra-file",
    "\t[-a] append converted extra-file data to end of the original-file",
    "\t[-v] verbose extra details are output",
    "",
    "Without -a the merged data is send to stdout, so redirect it (\">\") to",
    "\tsave the converted data.",
    "Note: that header lines are striped out of the 2nd file as they are already",
    "\tin the original file. This assumes no configuration changes like new",
    "\tdisks, LUNs, adapters, networks etc., which would cause header and",
    "\tdata column mismatches",
    "Note: only the timestamps (Tnnnn) and the number of snapshots are modified",
    "\teverything else is unchanged.",
    "Note: be careful as you might have \"missing\" snapshots in the time",
    "\tbetween the data files.",
    "Note: an extra line is added, starting \"AAA,note\" and the filename",
    "\tthis line is ignored other tools but will help in diagnosing errors",
    "Note: do NOT sort the ivlo file before merging (sorting not needed now anyway)",
    "Note: with -a the original-file is only replaced once the merged data is complete",
    "Example: to merge three files a.ivlo, b.ivlo and c.ivlo",
    "\tivlomerge -a a.ivlo b.ivlo",
    "\tivlomerge -a a.ivlo c.ivlo",
    "\tNow a.ivlo contains all the data",
    "Example: to merge three files a.ivlo, b.ivlo and c.ivlo",
    "\tivlomerge a.ivlo b.ivlo >x.ivlo",
    "\tivlomerge x.ivlo c.ivlo >y.ivlo",
    "\trm x.ivlo",
    "\tNow y.ivlo contains all the data",
};

}  // namespace

// Writes the usage text to stream and ends the process with status. Asked-for help goes to
// standard output with status 0; after a wrong command line it goes to standard error.
[[noreturn]] void hint(std::FILE* stream, int status) {
  for (const char* line : kUsage) {
    std::fputs(line, stream);
    std::fputc('\n', stream);
  }
  if (std::fflush(stream) != 0 && stream == stdout) {
    std::fprintf(stderr, "ivlomerge: cannot write standard output: %s\n", std::strerror(errno));
    std::exit(kExitIo);
  }
  std::exit(status);
}

int main(int argc, char** argv) {
  // A reader that goes away is a write error to report, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  int appendCount = 0;
  int verboseCount = 0;
  for (;;) {
    optopt = 0;
    int option = getopt(argc, argv, "?hva");
    if (option == -1) break;
    switch (option) {
      case 'a':
        ++appendCount;
        break;
      case 'v':
        ++verboseCount;
        break;
      case 'h':
        hint(stdout, kExitOk);
      default:
        // "?" is both -? and a letter getopt does not know (it has complained about that one,
        // naming it in optopt).
        if (optopt == 0 || optopt == '?') hint(stdout, kExitOk);
        hint(stderr, kExitUsage);
    }
  }
  if (argc - optind != 2) {
    std::fputs("Error: this command expects two filenames (ivlo collected data files)\n", stderr);
    hint(stderr, kExitUsage);
  }
  MergeRequest request{argv[optind], argv[optind + 1], appendCount > 0, verboseCount > 0};
  if (Result<> merged = merge(request); !merged) {
    const Failure& failure = merged.failure();
    std::fwrite(failure.Message.data(), 1, failure.Message.size(), stderr);
    return failure.Status;
  }
  return kExitOk;
}
