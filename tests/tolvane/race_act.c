// An uploader racing the program. Starts PROGRAM, waits for one moment of its run, has the
// uploader do one thing then, and writes one line to REPORT saying whether it acted, at which
// moment, and what came of it:
//   race_act [-u UID:GID] -o REPORT MOMENT ACTION ARGS... -- PROGRAM ARGS...
// The action is done by a child made before the program starts, running as UID:GID when given
// (the uploader), so it has only the uploader's rights. Moments:
//   syscall:NAME[:exit][=TEXT][#N]
//                               the program stopped (ptrace) at the entry of its first (Nth)
//                               call of the system call NAME (at its exit with ":exit") that has
//                               TEXT among its path arguments; it stays stopped until the action
//                               is done, then runs on untraced. Deterministic.
//   scanning:DIR                a stand-in scanner (scanner_probe, SCANNER_PROBE_WAIT=DIR) made
//                               DIR/scanning and waits for DIR/go, made once the action is done.
//                               Deterministic.
//   opened:DIR                  a file in DIR was opened (inotify): the real scanner reading its
//                               signatures. The program runs on meanwhile: timing-based, so the
//                               report says whether the scanner was still running after the
//                               action.
// Actions:
//   exchange A B      exchange A and B (renameat2 RENAME_EXCHANGE)
//   rename A B        rename A over B
//   replace A B C     rename A to B, then C to A (a decoy in A's place)
//   append PATH TEXT  open PATH for appending and write TEXT
//   break PATTERN     open the first file PATTERN (a glob) matches for writing, without
//                     waiting: a lease on it makes the open fail, and starts to break it
//   remove PATH       unlink PATH
//   shell COMMAND     /bin/sh -c COMMAND, with RACE_PID the program's process id
//   kill              kill the program (SIGKILL; done by race_act itself)
// The report: "acted MOMENT: OUTCOME", OUTCOME being "done", "denied: REASON", "exit status N"
// or "killed"; or "missed: WHY" when the moment never came (or, timing-based, came too late).
// Exits with the program's status (128+N for signal N), 125 on a failure of its own.
#define _GNU_SOURCE
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

static FILE* report;

static void fatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fprintf(stderr, "race_act: ");
  vfprintf(stderr, format, args);
  fprintf(stderr, "\n");
  va_end(args);
  exit(125);
}

// The system's reason in lower case, as the program logs it ("permission denied").
static const char* reason(int err) {
  static char text[256];
  snprintf(text, sizeof text, "%s", strerror(err));
  text[0] = (char)tolower((unsigned char)text[0]);
  return text;
}

static const struct {
  const char* Name;
  long Number;
} syscalls[] = {
    {"linkat", SYS_linkat},     {"renameat2", SYS_renameat2}, {"unlinkat", SYS_unlinkat},
    {"wait4", SYS_wait4},       {"fchownat", SYS_fchownat},   {"fchmodat2", SYS_fchmodat2},
    {"setxattr", SYS_setxattr}, {"mkdirat", SYS_mkdirat},     {"openat", SYS_openat},
    {"sendmsg", SYS_sendmsg},
};

static long syscallNumber(const char* name) {
  for (size_t i = 0; i < sizeof syscalls / sizeof syscalls[0]; i++) {
    if (strcmp(syscalls[i].Name, name) == 0) return syscalls[i].Number;
  }
  fatal("unknown system call %s", name);
  return -1;
}

// The action, as given on the command line.
struct Action {
  const char* Verb;
  char** Args;
  int Count;
};

// What the uploader's child does: one system call, or a shell command. Returns the outcome text.
static void act(const struct Action* action, pid_t program, char* outcome, size_t size) {
  const char* verb = action->Verb;
  char** args = action->Args;
  int done = 0;
  if (strcmp(verb, "exchange") == 0) {
    done = renameat2(AT_FDCWD, args[0], AT_FDCWD, args[1], RENAME_EXCHANGE) == 0;
  } else if (strcmp(verb, "rename") == 0) {
    done = rename(args[0], args[1]) == 0;
  } else if (strcmp(verb, "replace") == 0) {
    done = rename(args[0], args[1]) == 0 && rename(args[2], args[0]) == 0;
  } else if (strcmp(verb, "break") == 0) {
    glob_t found;
    int fd = -1;
    errno = ENOENT;
    if (glob(args[0], 0, NULL, &found) == 0) {
      fd = open(found.gl_pathv[0], O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      globfree(&found);
    }
    done = fd >= 0;
    if (fd >= 0) close(fd);
  } else if (strcmp(verb, "remove") == 0) {
    done = unlink(args[0]) == 0;
  } else if (strcmp(verb, "append") == 0) {
    int fd = open(args[0], O_WRONLY | O_APPEND | O_CLOEXEC);
    size_t length = strlen(args[1]);
    done = fd >= 0 && write(fd, args[1], length) == (ssize_t)length;
    int err = errno;
    if (fd >= 0) close(fd);
    errno = err;
  } else if (strcmp(verb, "shell") == 0) {
    char pid[32];
    snprintf(pid, sizeof pid, "%d", (int)program);
    setenv("RACE_PID", pid, 1);
    pid_t shell = fork();
    if (shell == 0) {
      execl("/bin/sh", "sh", "-c", args[0], (char*)NULL);
      _exit(127);
    }
    int status = 0;
    if (shell < 0 || waitpid(shell, &status, 0) < 0) {
      snprintf(outcome, size, "denied: %s", reason(errno));
    } else {
      snprintf(outcome, size, "exit status %d",
               WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    return;
  }
  if (done) {
    snprintf(outcome, size, "done");
  } else {
    snprintf(outcome, size, "denied: %s", reason(errno));
  }
}

// The uploader: a child that takes the uploader's ids at once and waits for the program's pid
// on its pipe (end of file: the moment never came), acts, and writes the outcome back.
struct Uploader {
  pid_t Pid;
  int Go;      // write the program's pid here
  int Result;  // the outcome comes back here
};

static struct Uploader startUploader(const struct Action* action, const char* ids) {
  int go[2], result[2];
  if (pipe2(go, O_CLOEXEC) != 0 || pipe2(result, O_CLOEXEC) != 0) fatal("pipe: %s", reason(errno));
  pid_t pid = fork();
  if (pid < 0) fatal("fork: %s", reason(errno));
  if (pid == 0) {
    close(go[1]);
    close(result[0]);
    if (ids) {
      unsigned uid, gid;
      if (sscanf(ids, "%u:%u", &uid, &gid) != 2) _exit(125);
      if (setgroups(0, NULL) != 0 || setresgid(gid, gid, gid) != 0 ||
          setresuid(uid, uid, uid) != 0) {
        fprintf(stderr, "race_act: cannot become %s: %s\n", ids, reason(errno));
        _exit(125);
      }
    }
    pid_t program;
    if (read(go[0], &program, sizeof program) != (ssize_t)sizeof program) _exit(0);
    char outcome[512];
    act(action, program, outcome, sizeof outcome);
    ssize_t ignored = write(result[1], outcome, strlen(outcome));
    (void)ignored;
    _exit(0);
  }
  close(go[0]);
  close(result[1]);
  return (struct Uploader){pid, go[1], result[0]};
}

// Has the uploader act now; its outcome in outcome.
static void uploaderActs(struct Uploader* up, pid_t program, char* outcome, size_t size) {
  if (write(up->Go, &program, sizeof program) != (ssize_t)sizeof program) {
    fatal("the uploader is gone: %s", reason(errno));
  }
  ssize_t got = read(up->Result, outcome, size - 1);
  if (got <= 0) fatal("the uploader could not act (see its message)");
  outcome[got] = '\0';
}

static void dismissUploader(struct Uploader* up) {
  close(up->Go);
  close(up->Result);
  waitpid(up->Pid, NULL, 0);
}

static int exitCodeOf(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

static void sleepMs(long ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&pause, NULL);
}

// Reads a NUL-terminated string of the stopped tracee at address; 0 when none could be read.
static int peekString(pid_t pid, uint64_t address, char* text, size_t size) {
  if (address < 4096) return 0;
  size_t at = 0;
  while (at + sizeof(long) < size) {
    errno = 0;
    long word = ptrace(PTRACE_PEEKDATA, pid, (void*)(uintptr_t)(address + at), NULL);
    if (errno != 0) return 0;
    memcpy(text + at, &word, sizeof word);
    for (size_t i = 0; i < sizeof word; i++) {
      if (text[at + i] == '\0') return 1;
    }
    at += sizeof word;
  }
  return 0;
}

static int hasPathArgument(pid_t pid, const struct __ptrace_syscall_info* info, const char* text) {
  char arg[PATH_MAX];
  for (int i = 0; i < 5; i++) {
    if (peekString(pid, info->entry.args[i], arg, sizeof arg) && strcmp(arg, text) == 0) return 1;
  }
  return 0;
}

// The program, started stopped under ptrace; returns once it is at the moment (1) or has ended
// (0, its wait status in status).
static int runToSyscall(pid_t pid, const char* given, int* status, char* moment, size_t size) {
  char form[PATH_MAX + 64], name[64] = "", text[PATH_MAX] = "";
  snprintf(form, sizeof form, "%s", given);
  int wantedCount = 1;
  char* hash = strrchr(form, '#');
  if (hash) {
    wantedCount = atoi(hash + 1);
    *hash = '\0';
    if (wantedCount < 1) fatal("bad moment syscall:%s", given);
  }
  const char* equals = strchr(form, '=');
  size_t nameLength = equals ? (size_t)(equals - form) : strlen(form);
  if (nameLength >= sizeof name) fatal("bad moment syscall:%s", given);
  memcpy(name, form, nameLength);
  if (equals) snprintf(text, sizeof text, "%s", equals + 1);
  int atExit = 0;
  char* colon = strchr(name, ':');
  if (colon) {
    if (strcmp(colon, ":exit") != 0) fatal("bad moment syscall:%s", given);
    *colon = '\0';
    atExit = 1;
  }
  const long wanted = syscallNumber(name);
  snprintf(moment, size, "at %s%s%s%s", atExit ? "the return of " : "", name, equals ? " of " : "",
           text);
  if (wantedCount > 1) {
    size_t length = strlen(moment);
    snprintf(moment + length, size - length, " (call %d)", wantedCount);
  }

  if (waitpid(pid, status, 0) < 0 || !WIFSTOPPED(*status)) fatal("the program did not stop");
  if (ptrace(PTRACE_SETOPTIONS, pid, NULL,
             (void*)(long)(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC)) != 0) {
    fatal("ptrace: %s", reason(errno));
  }
  int inject = 0, execs = 0, matchedEntry = 0, matches = 0;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, NULL, (void*)(long)inject) != 0)
      fatal("ptrace: %s", reason(errno));
    inject = 0;
    if (waitpid(pid, status, 0) < 0) fatal("wait: %s", reason(errno));
    if (!WIFSTOPPED(*status)) return 0;
    const int sig = WSTOPSIG(*status);
    if (sig == (SIGTRAP | 0x80)) {
      struct __ptrace_syscall_info info;
      if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, (void*)sizeof info, &info) <= 0) {
        fatal("ptrace: %s", reason(errno));
      }
      // Only the program's own calls count, not those of race_act's child before the exec.
      if (execs == 0) continue;
      if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        matchedEntry =
            (long)info.entry.nr == wanted && (!equals || hasPathArgument(pid, &info, text));
        if (matchedEntry && ++matches < wantedCount) matchedEntry = 0;
        if (matchedEntry && !atExit) return 1;
      } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && matchedEntry && atExit) {
        return 1;
      }
    } else if (*status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) {
      execs++;
    } else if (sig != SIGTRAP) {
      inject = sig;  // a signal for the program: delivered as it would be untraced
    }
  }
}

// The process id of a live child of parent, 0 if none.
static pid_t liveChildOf(pid_t parent) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task/%d/children", (int)parent, (int)parent);
  FILE* children = fopen(path, "r");
  if (!children) return 0;
  int child = 0;
  pid_t found = 0;
  while (!found && fscanf(children, "%d", &child) == 1) {
    char statPath[64], state = 'Z';
    snprintf(statPath, sizeof statPath, "/proc/%d/stat", child);
    FILE* stat = fopen(statPath, "r");
    if (stat) {
      // "pid (comm) state ...": comm may hold spaces, the state follows the last ')'.
      char line[1024];
      if (fgets(line, sizeof line, stat)) {
        char* close = strrchr(line, ')');
        if (close && close[1] == ' ') state = close[2];
      }
      fclose(stat);
    }
    if (state != 'Z') found = child;
  }
  fclose(children);
  return found;
}

int main(int argc, char** argv) {
  const char* ids = NULL;
  const char* reportPath = NULL;
  int opt;
  while ((opt = getopt(argc, argv, "+u:o:")) != -1) {
    if (opt == 'u')
      ids = optarg;
    else if (opt == 'o')
      reportPath = optarg;
    else
      fatal("usage: race_act [-u UID:GID] -o REPORT MOMENT ACTION ARGS... -- PROGRAM ARGS...");
  }
  int dashes = optind;
  while (dashes < argc && strcmp(argv[dashes], "--") != 0) dashes++;
  if (!reportPath || argc - optind < 2 || dashes + 1 >= argc) {
    fatal("usage: race_act [-u UID:GID] -o REPORT MOMENT ACTION ARGS... -- PROGRAM ARGS...");
  }
  const char* moment = argv[optind];
  struct Action action = {argv[optind + 1], argv + optind + 2, dashes - optind - 2};
  static const struct {
    const char* Verb;
    int Count;
  } verbs[] = {{"exchange", 2}, {"rename", 2}, {"replace", 3}, {"append", 2},
               {"break", 1},    {"remove", 1}, {"shell", 1},   {"kill", 0}};
  int known = 0;
  for (size_t i = 0; i < sizeof verbs / sizeof verbs[0]; i++) {
    if (strcmp(verbs[i].Verb, action.Verb) == 0 && verbs[i].Count == action.Count) known = 1;
  }
  if (!known) fatal("unknown action %s with %d argument(s)", action.Verb, action.Count);
  char** program = argv + dashes + 1;
  report = fopen(reportPath, "w");
  if (!report) fatal("%s: %s", reportPath, reason(errno));

  const int killing = strcmp(action.Verb, "kill") == 0;
  struct Uploader up = {0, -1, -1};
  if (!killing) up = startUploader(&action, ids);

  const int traced = strncmp(moment, "syscall:", 8) == 0;
  const int scanning = strncmp(moment, "scanning:", 9) == 0;
  const int opened = strncmp(moment, "opened:", 7) == 0;
  if (!traced && !scanning && !opened) fatal("unknown moment %s", moment);
  const char* dir = strchr(moment, ':') + 1;
  int watch = -1;
  if (opened) {
    watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 || inotify_add_watch(watch, dir, IN_OPEN) < 0)
      fatal("%s: %s", dir, reason(errno));
  }
  char scanningPath[PATH_MAX], goPath[PATH_MAX];
  snprintf(scanningPath, sizeof scanningPath, "%s/scanning", dir);
  snprintf(goPath, sizeof goPath, "%s/go", dir);

  // A killed program's children (the scanner) come to race_act, which waits for them before it
  // reports: the row goes on only once nothing of the killed run still works in the tree.
  if (killing && prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fatal("prctl: %s", reason(errno));
  fflush(NULL);
  pid_t pid = fork();
  if (pid < 0) fatal("fork: %s", reason(errno));
  if (pid == 0) {
    if (traced) {
      if (ptrace(PTRACE_TRACEME, 0, NULL, NULL) != 0) _exit(125);
      raise(SIGSTOP);
    }
    execvp(program[0], program);
    fprintf(stderr, "race_act: %s: %s\n", program[0], reason(errno));
    _exit(127);
  }

  int status = 0, ended = 0, reached = 0;
  char when[PATH_MAX + 64] = "", outcome[512] = "";
  if (traced) {
    reached = runToSyscall(pid, moment + 8, &status, when, sizeof when);
    ended = !reached;
  } else {
    snprintf(when, sizeof when, "%s", scanning ? "while the scanner waited" : "");
    // Polled: the program may end without the moment ever coming.
    for (int waited = 0; !reached && waited < 60000; waited++) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        ended = 1;
        break;
      }
      if (scanning) {
        reached = access(scanningPath, F_OK) == 0;
      } else {
        char events[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
        ssize_t length = read(watch, events, sizeof events);
        for (char* at = events; length > 0 && at < events + length;) {
          const struct inotify_event* event = (const struct inotify_event*)at;
          at += sizeof *event + event->len;
          if (event->len > 0 && !(event->mask & IN_ISDIR)) reached = 1;
        }
      }
      if (!reached) sleepMs(1);
    }
  }

  if (!reached) {
    fprintf(report, "missed: %s\n",
            ended ? "the program ended before the moment" : "no moment within a minute");
  } else {
    // Whether the action came while the scanner was still at work, as the row needs: for a kill,
    // asked just before it, since a killed program's children are no longer its own.
    int scannerRan = opened && killing && liveChildOf(pid) != 0;
    if (killing) {
      kill(pid, SIGKILL);
      snprintf(outcome, sizeof outcome, "killed");
    } else {
      uploaderActs(&up, pid, outcome, sizeof outcome);
    }
    int late = 0;
    if (opened) {
      late = killing ? !scannerRan : liveChildOf(pid) == 0;
      snprintf(when, sizeof when, "%s",
               late ? "after the scanner had ended" : "while the scanner ran");
    }
    if (scanning && (access(goPath, F_OK) == 0 || access(scanningPath, F_OK) != 0)) {
      late = 1;
      snprintf(when, sizeof when, "after the scanner stopped waiting");
    }
    fprintf(report, "%s %s: %s\n", late ? "missed: acted" : "acted", when, outcome);
    if (traced && !killing) ptrace(PTRACE_DETACH, pid, NULL, NULL);
    if (scanning) {
      int go = open(goPath, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (go < 0) fatal("%s: %s", goPath, reason(errno));
      close(go);
      // The scanner removes its mark as it ends: its record is complete once it is gone.
      for (int waited = 0; waited < 30000 && access(scanningPath, F_OK) == 0; waited++) sleepMs(1);
    }
  }
  fclose(report);
  if (!killing) dismissUploader(&up);
  if (!ended && waitpid(pid, &status, 0) < 0) fatal("wait: %s", reason(errno));
  if (killing) {
    while (wait(NULL) > 0 || errno == EINTR) {
    }
  }
  return exitCodeOf(status);
}
