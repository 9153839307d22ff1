// Keeps exchanging pairs of names atomically (renameat2 with RENAME_EXCHANGE), as fast as it can,
// the way an uploader racing the program would swap a folder for a link to somewhere else.
//   swap_loop A1 B1 [A2 B2 ...]
// Prints "ready" once every pair has been exchanged for the first time, runs until SIGTERM or
// SIGINT, then prints the number of exchange rounds and exits 0. A pair whose name has gone (the
// program moved it away) is passed over; any other failure ends it with status 1.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

static volatile sig_atomic_t stopRequested = 0;

static void requestStop(int signo) {
  (void)signo;
  stopRequested = 1;
}

int main(int argc, char** argv) {
  if (argc < 3 || argc % 2 == 0) {
    fprintf(stderr, "usage: swap_loop A1 B1 [A2 B2 ...]\n");
    return 2;
  }
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = requestStop;
  sigaction(SIGTERM, &action, NULL);
  sigaction(SIGINT, &action, NULL);

  unsigned long rounds = 0;
  int pairs = (argc - 1) / 2;
  while (!stopRequested) {
    for (int i = 0; i < pairs; i++) {
      const char* a = argv[1 + 2 * i];
      const char* b = argv[2 + 2 * i];
      if (renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) != 0 && errno != ENOENT) {
        fprintf(stderr, "swap_loop: exchange %s %s: %s\n", a, b, strerror(errno));
        return 1;
      }
    }
    if (rounds++ == 0) {
      puts("ready");
      fflush(stdout);
    }
  }
  printf("%lu\n", rounds);
  return 0;
}
