// Drives the clamd client (clamd.h) once, for the end-to-end tests and the benchmark:
//   clamd_probe SETTING FILE [REPLY_MS [CONNECT_MS]]
// opens FILE for reading and has the clamd of SETTING (as TOLVANE_CLAMD takes it) scan it, with
// the client's own timeouts unless given. Prints one line "unreached ADDRESS: REASON" for each
// address skipped, then the verdict: "clean ADDRESS", "found ADDRESS SIGNATURE", "limit
// ADDRESS LIMIT" or "failed: clamd ADDRESS: REASON"; exit status 0, 1, 2 or 3 for these, 64 for
// a wrong command line or setting, 66 when FILE cannot be opened.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "clamd.h"
#include "unique_fd.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: clamd_probe SETTING FILE [REPLY_MS [CONNECT_MS]]\n");
    return 64;
  }
  std::vector<ClamdAddress> addresses;
  if (Error err = parseClamdSetting(argv[1], addresses)) {
    std::fprintf(stderr, "clamd_probe: %s\n", err.text().c_str());
    return 64;
  }
  ClamdTimeouts timeouts;
  if (argc > 3) timeouts.Reply = std::chrono::milliseconds(std::atoll(argv[3]));
  if (argc > 4) timeouts.Connect = std::chrono::milliseconds(std::atoll(argv[4]));
  UniqueFd file(open(argv[2], O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) {
    std::fprintf(stderr, "clamd_probe: open %s: %s\n", argv[2], systemText(errno).c_str());
    return 66;
  }
  ClamdVerdict verdict = clamdScan(addresses, file.get(), timeouts);
  for (const ClamdVerdict::Unreached& skipped : verdict.Skipped) {
    std::printf("unreached %s: %s\n", skipped.Address.c_str(), skipped.Reason.c_str());
  }
  const char* address = verdict.Address.c_str();
  switch (verdict.Outcome) {
    case ClamdVerdict::Kind::Clean:
      std::printf("clean %s\n", address);
      return 0;
    case ClamdVerdict::Kind::Found:
      std::printf("found %s %s\n", address, verdict.Detail.c_str());
      return 1;
    case ClamdVerdict::Kind::LimitExceeded:
      std::printf("limit %s %s\n", address, verdict.Detail.c_str());
      return 2;
    case ClamdVerdict::Kind::Failed:
      break;
  }
  std::printf("failed: %s\n", verdict.failureText().c_str());
  return 3;
}
