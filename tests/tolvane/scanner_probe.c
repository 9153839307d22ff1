// A stand-in for the virus scanner, bound over /usr/bin/clamscan by the end-to-end tests. It
// appends to the file named by SCANNER_PROBE_RECORD what it was started with: every argument
// (argument zero included, which a script could not see), whether standard input, output and
// error are the null device opened the right way, the working directory, its parent's process
// id, the mode, owner, link count and contents of the scanned path (its last argument) at that
// moment and whether the quarantine folder exists. Then it exits with the status in
// SCANNER_PROBE_EXIT (0 when unset). Without SCANNER_PROBE_RECORD it exits 99: the environment
// was not passed on.
// With SCANNER_PROBE_WAIT=DIR it first makes DIR/scanning and waits for DIR/go (a racing
// uploader acts meanwhile), records the contents again, and removes both; 97 when no go came
// within a minute. With SCANNER_PROBE_MOVE=1 it does what clamscan does with an infected file:
// moves the scanned file into the folder of its --move= argument, and exits 1.
// SCANNER_PROBE_TRY holds what it tries besides, to show its confinement: words "read:PATH"
// (open for reading) and "create:PATH" (make a new file, removed again at once), a PATH of
// "@/NAME" naming NAME beside the scanned path; each is recorded as allowed or denied.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static const char* describeStream(int fd, int wantWrite) {
  struct stat null;
  struct stat st;
  if (fstat(fd, &st) != 0) return "closed";
  if (stat("/dev/null", &null) != 0) return "no /dev/null to compare with";
  if (!S_ISCHR(st.st_mode) || st.st_rdev != null.st_rdev) return "not the null device";
  int access = fcntl(fd, F_GETFL) & O_ACCMODE;
  if (wantWrite) return access == O_RDONLY ? "/dev/null, not writable" : "/dev/null writable";
  return access == O_WRONLY ? "/dev/null, not readable" : "/dev/null readable";
}

// The first bytes of a regular file on one line (a newline shown as "|"), "(folder)" for a folder.
static void recordContents(FILE* record, const char* label, const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) {
    fprintf(record, "%s=(cannot stat)\n", label);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    fprintf(record, "%s=(folder)\n", label);
    return;
  }
  char text[201];
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  ssize_t length = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
  if (fd >= 0) close(fd);
  if (length < 0) {
    fprintf(record, "%s=(cannot read)\n", label);
    return;
  }
  for (ssize_t i = 0; i < length; i++) {
    if (text[i] == '\n') text[i] = '|';
  }
  text[length] = '\0';
  fprintf(record, "%s=%s\n", label, text);
}

// Tries each word of tries (see above) and records whether the system let it.
static void tryAccess(FILE* record, char* tries, const char* scanned) {
  for (char* word = strtok(tries, " "); word; word = strtok(NULL, " ")) {
    char* colon = strchr(word, ':');
    if (!colon) continue;
    *colon = '\0';
    const char* given = colon + 1;
    char path[4096];
    if (strncmp(given, "@/", 2) == 0) {
      const char* slash = strrchr(scanned, '/');
      int folder = slash ? (int)(slash - scanned) : 0;
      snprintf(path, sizeof path, "%.*s/%s", folder, scanned, given + 2);
    } else {
      snprintf(path, sizeof path, "%s", given);
    }
    int fd = -1;
    if (strcmp(word, "read") == 0) {
      fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } else if (strcmp(word, "create") == 0) {
      fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) unlink(path);
    }
    fprintf(record, "try %s %s: %s\n", word, given, fd >= 0 ? "allowed" : strerror(errno));
    if (fd >= 0) close(fd);
  }
}

static int waitForGo(const char* dir) {
  char scanning[4096], go[4096];
  snprintf(scanning, sizeof scanning, "%s/scanning", dir);
  snprintf(go, sizeof go, "%s/go", dir);
  int mark = open(scanning, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (mark < 0) return 0;
  close(mark);
  const struct timespec pause = {0, 1000000};
  for (int waited = 0; waited < 60000; waited++) {
    if (access(go, F_OK) == 0) return 1;
    nanosleep(&pause, NULL);
  }
  return 0;
}

static void endWait(const char* dir) {
  char path[4096];
  snprintf(path, sizeof path, "%s/go", dir);
  unlink(path);
  snprintf(path, sizeof path, "%s/scanning", dir);
  unlink(path);
}

// clamscan's --move: the file goes into the quarantine under its own name.
static int moveIntoQuarantine(int argc, char** argv) {
  const char* quarantine = NULL;
  for (int i = 1; i < argc - 1; i++) {
    if (strncmp(argv[i], "--move=", 7) == 0) quarantine = argv[i] + 7;
  }
  if (!quarantine || argc < 2) return 0;
  const char* name = strrchr(argv[argc - 1], '/');
  char target[4096];
  snprintf(target, sizeof target, "%s/%s", quarantine, name ? name + 1 : argv[argc - 1]);
  return rename(argv[argc - 1], target) == 0;
}

int main(int argc, char** argv) {
  // The streams are described before anything is opened here, so no descriptor of ours can
  // take the place of a closed one.
  const char* streams[3] = {describeStream(0, 0), describeStream(1, 1), describeStream(2, 1)};

  const char* recordPath = getenv("SCANNER_PROBE_RECORD");
  if (recordPath == NULL) return 99;
  FILE* record = fopen(recordPath, "a");
  if (record == NULL) return 98;

  for (int i = 0; i < argc; i++) fprintf(record, "argv[%d]=%s\n", i, argv[i]);
  for (int fd = 0; fd < 3; fd++) fprintf(record, "fd%d=%s\n", fd, streams[fd]);
  char cwd[4096];
  fprintf(record, "cwd=%s\n", getcwd(cwd, sizeof cwd) ? cwd : "(unknown)");
  fprintf(record, "parent=%d\n", (int)getppid());
  struct stat st;
  if (argc > 1 && lstat(argv[argc - 1], &st) == 0) {
    fprintf(record, "mode=%04o\nowner=%u\nlinks=%u\n", (unsigned)(st.st_mode & 07777),
            (unsigned)st.st_uid, (unsigned)st.st_nlink);
  } else {
    fprintf(record, "mode=(cannot stat)\n");
  }
  if (argc > 1) recordContents(record, "contents", argv[argc - 1]);
  int haveQuarantine = stat("/home/ftp/storage/quarantine", &st) == 0 && S_ISDIR(st.st_mode);
  fprintf(record, "quarantine=%s\n", haveQuarantine ? "folder" : "missing");
  const char* tries = getenv("SCANNER_PROBE_TRY");
  if (tries && argc > 1) {
    char* words = strdup(tries);
    if (words) tryAccess(record, words, argv[argc - 1]);
    free(words);
  }
  if (fflush(record) != 0) return 98;

  const char* waitDir = getenv("SCANNER_PROBE_WAIT");
  if (waitDir) {
    int went = waitForGo(waitDir);
    if (argc > 1) recordContents(record, "contents after the wait", argv[argc - 1]);
    endWait(waitDir);
    if (!went) {
      fclose(record);
      return 97;
    }
  }
  const char* move = getenv("SCANNER_PROBE_MOVE");
  if (move && strcmp(move, "1") == 0) {
    int moved = moveIntoQuarantine(argc, argv);
    fprintf(record, "moved=%s\n", moved ? "yes" : "no");
    if (fclose(record) != 0) return 98;
    return moved ? 1 : 2;
  }
  if (fclose(record) != 0) return 98;

  const char* exitStatus = getenv("SCANNER_PROBE_EXIT");
  return exitStatus ? atoi(exitStatus) : 0;
}
