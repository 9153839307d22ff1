// A stand-in for the virus scanner, bound over /usr/bin/clamscan by the end-to-end tests. It
// appends to the file named by SCANNER_PROBE_RECORD what it was started with: every argument
// (argument zero included, which a script could not see), whether standard input, output and
// error are the null device opened the right way, the working directory, the mode of the
// scanned path at that moment and whether the quarantine folder exists. Then it exits with the
// status in SCANNER_PROBE_EXIT (0 when unset). Without SCANNER_PROBE_RECORD it exits 99: the
// environment was not passed on.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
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
  struct stat st;
  if (argc > 1 && stat(argv[argc - 1], &st) == 0) {
    fprintf(record, "mode=%04o\n", (unsigned)(st.st_mode & 07777));
  } else {
    fprintf(record, "mode=(cannot stat)\n");
  }
  int haveQuarantine = stat("/home/ftp/storage/quarantine", &st) == 0 && S_ISDIR(st.st_mode);
  fprintf(record, "quarantine=%s\n", haveQuarantine ? "folder" : "missing");
  if (fclose(record) != 0) return 98;

  const char* exitStatus = getenv("SCANNER_PROBE_EXIT");
  return exitStatus ? atoi(exitStatus) : 0;
}
