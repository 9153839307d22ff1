// Stand-ins and checks for the end-to-end tests with clamd:
//   clamd_helper silent SOCKET      listens on the Unix socket SOCKET, writes "listening" and a
//                                   newline to standard output once it does (then closes it),
//                                   and accepts every connection and keeps it open without a
//                                   word, until killed: a clamd whose reply never comes.
//   clamd_helper ping SOCKET MS     asks the clamd at SOCKET for PONG within MS milliseconds:
//                                   exit status 0 when it answered so, 1 with the reason on
//                                   standard error otherwise.
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static int unixAddress(const char* path, struct sockaddr_un* address) {
  memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (strlen(path) >= sizeof address->sun_path) return -1;
  strcpy(address->sun_path, path);
  return 0;
}

static int silent(const char* path) {
  struct sockaddr_un address;
  int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listening < 0 || unixAddress(path, &address) != 0 ||
      bind(listening, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(listening, 64) != 0) {
    fprintf(stderr, "clamd_helper: cannot listen on %s: %s\n", path, strerror(errno));
    return 1;
  }
  printf("listening\n");
  fclose(stdout);
  // Connections are kept, never read: the peer sees a server that took its request.
  for (;;) {
    if (accept4(listening, NULL, NULL, SOCK_CLOEXEC) < 0 && errno != EINTR) return 1;
  }
}

static long long nowMs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static int ping(const char* path, long long timeoutMs) {
  struct sockaddr_un address;
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0 || unixAddress(path, &address) != 0 ||
      connect(sock, (struct sockaddr*)&address, sizeof address) != 0) {
    fprintf(stderr, "clamd_helper: connect %s: %s\n", path, strerror(errno));
    return 1;
  }
  if (send(sock, "zPING", 6, MSG_NOSIGNAL) != 6) {
    fprintf(stderr, "clamd_helper: send: %s\n", strerror(errno));
    return 1;
  }
  char reply[64];
  size_t have = 0;
  long long deadline = nowMs() + timeoutMs;
  while (have < sizeof reply) {
    long long left = deadline - nowMs();
    struct pollfd entry = {sock, POLLIN, 0};
    int ready = left > 0 ? poll(&entry, 1, (int)left) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      fprintf(stderr, "clamd_helper: no reply to PING within %lld ms\n", timeoutMs);
      return 1;
    }
    ssize_t got = recv(sock, reply + have, sizeof reply - have, 0);
    if (got <= 0) break;
    have += (size_t)got;
    if (memchr(reply, '\0', have)) return strcmp(reply, "PONG") == 0 ? 0 : 1;
  }
  fprintf(stderr, "clamd_helper: no PONG from %s\n", path);
  return 1;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "silent") == 0) return silent(argv[2]);
  if (argc == 4 && strcmp(argv[1], "ping") == 0) return ping(argv[2], atoll(argv[3]));
  fprintf(stderr, "usage: clamd_helper silent SOCKET | clamd_helper ping SOCKET MS\n");
  return 64;
}
