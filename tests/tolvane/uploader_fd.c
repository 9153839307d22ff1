// An uploader keeping a descriptor on its upload across a run of the program:
//   uploader_fd [-u UID:GID] KIND PATH
// opens PATH as UID:GID (the uploader) when given, as KIND says:
//   read    for reading
//   write   for writing (appending)
//   path    O_PATH, which needs no right on the file at all
//   lease   for reading and writing (appending), with a write lease of its own; the signal
//           that the lease is being broken is ignored, as a hostile uploader would
// prints "held" (or "failed: REASON" and exits 1), then reads commands, one a line, and answers
// each with one line, "done" or "denied: REASON":
//   write TEXT    writes TEXT through the descriptor held
//   reopen TEXT   opens it anew for writing through /proc/self/fd/N, appends TEXT
//   link PATH     gives the file held the name PATH (linkat through /proc/self/fd/N)
// It ends at the end of its input.
#define _GNU_SOURCE
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void answer(int done) {
  if (done) {
    puts("done");
  } else {
    char text[256];
    snprintf(text, sizeof text, "%s", strerror(errno));
    text[0] = (char)tolower((unsigned char)text[0]);
    printf("denied: %s\n", text);
  }
  fflush(stdout);
}

static int writeAll(int fd, const char* text) {
  size_t length = strlen(text);
  return write(fd, text, length) == (ssize_t)length;
}

int main(int argc, char** argv) {
  const char* ids = NULL;
  if (argc > 2 && strcmp(argv[1], "-u") == 0) {
    ids = argv[2];
    argv += 2;
    argc -= 2;
  }
  if (argc != 3) {
    fprintf(stderr, "usage: uploader_fd [-u UID:GID] read|write|path|lease PATH\n");
    return 2;
  }
  if (ids) {
    unsigned uid, gid;
    if (sscanf(ids, "%u:%u", &uid, &gid) != 2 || setgroups(0, NULL) != 0 ||
        setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) {
      fprintf(stderr, "uploader_fd: cannot become %s: %s\n", ids, strerror(errno));
      return 1;
    }
  }
  const char* kind = argv[1];
  int flags = O_RDONLY;
  if (strcmp(kind, "write") == 0) flags = O_WRONLY | O_APPEND;
  if (strcmp(kind, "path") == 0) flags = O_PATH;
  if (strcmp(kind, "lease") == 0) flags = O_RDWR | O_APPEND;
  int fd = open(argv[2], flags | O_NOFOLLOW | O_CLOEXEC);
  int held = fd >= 0;
  if (held && strcmp(kind, "lease") == 0) {
    signal(SIGIO, SIG_IGN);
    held = fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
  }
  if (!held) {
    printf("failed: %s\n", strerror(errno));
    return 1;
  }
  puts("held");
  fflush(stdout);

  char proc[64];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  char line[4096];
  while (fgets(line, sizeof line, stdin)) {
    line[strcspn(line, "\n")] = '\0';
    char* arg = strchr(line, ' ');
    if (arg) *arg++ = '\0';
    if (!arg) arg = line + strlen(line);
    if (strcmp(line, "write") == 0) {
      answer(writeAll(fd, arg));
    } else if (strcmp(line, "reopen") == 0) {
      int again = open(proc, O_WRONLY | O_APPEND | O_CLOEXEC);
      answer(again >= 0 && writeAll(again, arg));
      if (again >= 0) close(again);
    } else if (strcmp(line, "link") == 0) {
      answer(linkat(AT_FDCWD, proc, AT_FDCWD, arg, AT_SYMLINK_FOLLOW) == 0);
    } else {
      puts("unknown command");
      fflush(stdout);
    }
  }
  return 0;
}
