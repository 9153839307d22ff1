// The bare cost of a clamd scan as tolvane's client makes it (clamd.h), for
// bench/tolvane/clamd_scan:
//   tolvane_clamd_bench SETTING FILE...
// opens each file, has the clamd of SETTING scan it and closes it, one after the other, and
// prints "FILES files in SECONDS s: MS ms each, PER_HOUR an hour". Exit status 1, with the
// verdict, when any file is not clean: a benchmark of verdicts that failed measures nothing.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "clamd.h"
#include "unique_fd.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: tolvane_clamd_bench SETTING FILE...\n");
    return 64;
  }
  std::vector<ClamdAddress> addresses;
  if (Error err = parseClamdSetting(argv[1], addresses)) {
    std::fprintf(stderr, "tolvane_clamd_bench: %s\n", err.text().c_str());
    return 64;
  }
  const auto start = std::chrono::steady_clock::now();
  for (int i = 2; i < argc; ++i) {
    UniqueFd file(open(argv[i], O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!file.valid()) {
      std::fprintf(stderr, "tolvane_clamd_bench: open %s: %s\n", argv[i],
                   systemText(errno).c_str());
      return 1;
    }
    ClamdVerdict verdict = clamdScan(addresses, file.get());
    if (verdict.Outcome != ClamdVerdict::Kind::Clean) {
      std::fprintf(stderr, "tolvane_clamd_bench: %s: not clean: %s\n", argv[i],
                   verdict.Outcome == ClamdVerdict::Kind::Failed ? verdict.failureText().c_str()
                                                                 : verdict.Detail.c_str());
      return 1;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int files = argc - 2;
  std::printf("%d files in %.3f s: %.2f ms each, %.0f an hour\n", files, seconds,
              seconds * 1000 / files, files * 3600 / seconds);
  return 0;
}
