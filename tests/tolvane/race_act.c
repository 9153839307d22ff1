// An uploader racing the program: waits, with an inotify watch on the uploader's own folder,
// until the upload NAME in FOLDER has its mode changed (the program has checked it and set its
// mode) or, with -e closed, until a reader of it closes it (the scanner has read it), then at
// once does one thing an uploader may do:
//   race_act exchange FOLDER NAME OTHER      exchange NAME with OTHER (renameat2 RENAME_EXCHANGE)
//   race_act rename FOLDER NAME OTHER        rename OTHER over NAME
//   race_act append FOLDER NAME TEXT         append TEXT to NAME
//   race_act away FOLDER NAME AWAY DECOY     rename FOLDER to AWAY and DECOY to FOLDER; once
//                                            NAME in the decoy has been opened (or after a
//                                            second), put both back
// Prints "ready" once it watches, then one line saying what it did ("acted", or "missed: " and
// why, when the upload had gone before it could act). Exits 1 on a failure of its own.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

static int fail(const char* what) {
  fprintf(stderr, "race_act: %s: %s\n", what, strerror(errno));
  return 1;
}

// Waits up to timeoutMs for an event in mask on name in the folder watched as wd.
static int waitFor(int inotifyFd, int wd, const char* name, uint32_t mask, int timeoutMs) {
  char buffer[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
  for (;;) {
    struct pollfd ready = {inotifyFd, POLLIN, 0};
    int polled = poll(&ready, 1, timeoutMs);
    if (polled <= 0) return 0;
    ssize_t length = read(inotifyFd, buffer, sizeof buffer);
    if (length <= 0) return 0;
    for (char* at = buffer; at < buffer + length;) {
      const struct inotify_event* event = (const struct inotify_event*)at;
      at += sizeof *event + event->len;
      if (event->wd == wd && (event->mask & mask) && event->len && strcmp(event->name, name) == 0)
        return 1;
    }
  }
}

static void report(int done, const char* what) {
  if (done) {
    puts("acted");
  } else {
    printf("missed: %s: %s\n", what, strerror(errno));
  }
}

int main(int argc, char** argv) {
  uint32_t trigger = IN_ATTRIB;
  if (argc > 2 && strcmp(argv[1], "-e") == 0) {
    trigger = strcmp(argv[2], "closed") == 0 ? IN_CLOSE_NOWRITE : IN_ATTRIB;
    argv += 2;
    argc -= 2;
  }
  if (argc < 5) {
    fprintf(stderr, "usage: race_act [-e closed] ACTION FOLDER NAME ARGS...\n");
    return 2;
  }
  const char* action = argv[1];
  const char* folder = argv[2];
  const char* name = argv[3];
  char path[PATH_MAX];
  snprintf(path, sizeof path, "%s/%s", folder, name);

  int inotifyFd = inotify_init1(IN_CLOEXEC);
  if (inotifyFd < 0) return fail("inotify_init1");
  int wd = inotify_add_watch(inotifyFd, folder, trigger);
  if (wd < 0) return fail(folder);
  puts("ready");
  fflush(stdout);
  if (!waitFor(inotifyFd, wd, name, trigger, 20000)) {
    puts("missed: no event");
    return 0;
  }

  if (strcmp(action, "exchange") == 0) {
    report(renameat2(AT_FDCWD, path, AT_FDCWD, argv[4], RENAME_EXCHANGE) == 0, "exchange");
  } else if (strcmp(action, "rename") == 0) {
    report(rename(argv[4], path) == 0, "rename");
  } else if (strcmp(action, "append") == 0) {
    int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    size_t length = strlen(argv[4]);
    report(fd >= 0 && write(fd, argv[4], length) == (ssize_t)length, "append");
    if (fd >= 0) close(fd);
  } else if (strcmp(action, "away") == 0 && argc == 6) {
    const char* away = argv[4];
    const char* decoy = argv[5];
    if (rename(folder, away) != 0) return report(0, "away"), 0;
    if (rename(decoy, folder) != 0) return fail(decoy);
    // The decoy's name is watched now: the scanner's open of it, or a second without one.
    int decoyWd = inotify_add_watch(inotifyFd, folder, IN_OPEN);
    if (decoyWd < 0) return fail(folder);
    int opened = waitFor(inotifyFd, decoyWd, name, IN_OPEN, 1000);
    if (rename(folder, decoy) != 0) return fail("decoy back");
    if (rename(away, folder) != 0) return fail("folder back");
    puts(opened ? "acted" : "acted: decoy not opened");
  } else {
    fprintf(stderr, "race_act: unknown action %s\n", action);
    return 2;
  }
  return 0;
}
