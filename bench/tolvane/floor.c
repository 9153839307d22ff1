// The system-call floor of filing away uploads: for each path only what any implementation of
// the job must do, one status read, one mode change, one look at the target folder (made when
// missing), one rename and one log line, and nothing else: no containment walk, no name
// cleaning, no scanner. The benchmark runner times tolvane against it on the same uploads.
//   tolvane_floor PATH...          (each PATH under /home/ftp/storage/incoming/)
//   tolvane_floor --held PATH...   the same job done on the object held open, as a mover that
//                                  never files what an uploader swapped in or still writes to
//                                  must do it: the upload opened (O_PATH, no link followed), its
//                                  status read; opened for reading through that descriptor and a
//                                  read lease taken; given to the program's account when it is
//                                  another's, its mode set; the descriptor linked into the target
//                                  folder, the source's name removed, the descriptors closed
//   tolvane_floor --held --origin PATH...
//                                  as --held, and where the name would change (any byte outside
//                                  the letters, digits, "_", "-" and "." a clean name keeps) the
//                                  original name recorded in user.tolvane.name first, as a mover
//                                  that never replaces another upload's file must record it
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

static const char incoming[] = "/home/ftp/storage/incoming";
static const char watchfolder[] = "/home/ftp/storage/watchfolder";

static void logMove(const char* from, const char* to) {
  time_t now = time(NULL);
  struct tm local;
  localtime_r(&now, &local);
  fprintf(stderr, "%04d/%02d/%02d %02d:%02d:%02d %s moved to %s\n", local.tm_year + 1900,
          local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, from, to);
}

static int held = 0;
static int origin = 0;

static int nameChanges(const char* name) {
  for (const char* c = name; *c; c++) {
    if (!strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-.", *c)) return 1;
  }
  return 0;
}

static int fileAway(const char* srcPath) {
  struct stat st;
  int fd = -1;
  int leased = -1;
  if (held) {
    fd = open(srcPath, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &st) != 0) return perror(srcPath), 1;
    if (S_ISREG(st.st_mode)) {
      char proc[32];
      snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
      leased = open(proc, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (leased < 0 || fcntl(leased, F_SETLEASE, F_RDLCK) != 0) return perror(srcPath), 1;
    }
    if (st.st_uid != geteuid() && fchownat(fd, "", geteuid(), (gid_t)-1, AT_EMPTY_PATH) != 0) {
      return perror(srcPath), 1;
    }
    if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) {
      if (syscall(452, fd, "", S_ISDIR(st.st_mode) ? 0755 : 0644, AT_EMPTY_PATH) != 0) {
        return perror(srcPath), 1;  // fchmodat2
      }
    }
  } else {
    if (stat(srcPath, &st) != 0) return perror(srcPath), 1;
    if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) {
      if (chmod(srcPath, S_ISDIR(st.st_mode) ? 0755 : 0644) != 0) return perror(srcPath), 1;
    }
  }
  size_t prefix = sizeof incoming - 1;
  if (strncmp(srcPath, incoming, prefix) != 0) return fprintf(stderr, "not incoming\n"), 1;
  char dstPath[8192];
  int length = snprintf(dstPath, sizeof dstPath, "%s%s", watchfolder, srcPath + prefix);
  if (length < 0 || (size_t)length >= sizeof dstPath) return fprintf(stderr, "too long\n"), 1;

  char* slash = strrchr(dstPath, '/');
  *slash = '\0';
  if (stat(dstPath, &st) != 0 && mkdir(dstPath, 0775) != 0) return perror(dstPath), 1;
  *slash = '/';

  if (held && origin && leased >= 0 && nameChanges(slash + 1)) {
    if (fsetxattr(leased, "user.tolvane.name", slash + 1, strlen(slash + 1), 0) != 0) {
      return perror(srcPath), 1;
    }
  }
  if (held) {
    if (linkat(fd, "", AT_FDCWD, dstPath, AT_EMPTY_PATH) != 0 || unlink(srcPath) != 0) {
      return perror(srcPath), 1;
    }
    close(fd);
    if (leased >= 0) close(leased);
  } else if (rename(srcPath, dstPath) != 0) {
    return perror(srcPath), 1;
  }
  logMove(srcPath, dstPath);
  return 0;
}

int main(int argc, char** argv) {
  int first = 1;
  if (argc > 1 && strcmp(argv[1], "--held") == 0) {
    held = 1;
    first = 2;
    if (argc > 2 && strcmp(argv[2], "--origin") == 0) {
      origin = 1;
      first = 3;
    }
  }
  for (int i = first; i < argc; i++) {
    if (fileAway(argv[i]) != 0) return 1;
  }
  return 0;
}
