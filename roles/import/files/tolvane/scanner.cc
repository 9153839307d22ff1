#include "scanner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "sandbox.h"
#include "unique_fd.h"

extern char** environ;

namespace {

// A null device on a descriptor above the standard ones (dup2 onto itself would keep its
// close-on-exec flag and leave the child without that stream), into null: 0 or the errno.
int openNullDevice(UniqueFd& null) {
  UniqueFd opened(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!opened.valid()) return errno;
  if (opened.get() > STDERR_FILENO) {
    null = std::move(opened);
    return 0;
  }
  null.reset(fcntl(opened.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  return null.valid() ? 0 : errno;
}

// What the child writes to the parent when it cannot become the scanner.
struct ChildFailure {
  int Errno;
};

// Leaves the child only its standard streams and report, which closes at the exec.
void closeAllBut(int report) {
  if (close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11 know no CLOSE_RANGE_CLOEXEC; before 5.9 no close_range at all.
  if (close_range(STDERR_FILENO + 1, report - 1, 0) == 0 && close_range(report + 1, ~0U, 0) == 0) {
    return;
  }
  struct rlimit limit {};
  const int last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536
                       ? static_cast<int>(limit.rlim_cur)
                       : 65536;
  for (int fd = STDERR_FILENO + 1; fd < last; ++fd) {
    if (fd != report) close(fd);
  }
}

// The child, between fork and exec: its streams on the null device, the confinement, no other
// descriptor (ours are close-on-exec already, and what the program itself inherited is no
// business of the scanner), then the program. System calls only: the parent may have threads.
[[noreturn]] void becomeScanner(char* const* args, int nullFd, int ruleset, int report) {
  int err = 0;
  for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (!err && dup2(nullFd, stream) < 0) err = errno;
  }
  if (!err && ruleset >= 0) err = confineSelf(ruleset);
  if (!err) closeAllBut(report);
  if (!err) {
    execve(args[0], args, environ);
    err = errno;
  }
  ChildFailure failure{err};
  ssize_t ignored = write(report, &failure, sizeof failure);
  (void)ignored;
  _exit(127);
}

// Starts the scanner; 0 or the reason it could not be started (the child then already reaped).
int spawn(pid_t& pid, const std::vector<std::string>& argv, int nullFd, int ruleset) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return errno;
  UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  // With a standard stream closed, the pipe may sit where the child puts the null device.
  if (writeEnd.get() <= STDERR_FILENO) {
    writeEnd.reset(fcntl(writeEnd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!writeEnd.valid()) return errno;
  }
  pid = fork();
  if (pid < 0) return errno;
  if (pid == 0) becomeScanner(args.data(), nullFd, ruleset, writeEnd.get());
  writeEnd.reset();
  // The report's end closes at the exec: nothing to read means the scanner runs.
  ChildFailure failure{0};
  ssize_t got;
  do {
    got = read(readEnd.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof failure)) return 0;
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return failure.Errno ? failure.Errno : EIO;
}

// A SIGCHLD ignored by whoever started us would have the kernel reap the scanner unasked and
// leave nothing to wait for; its default disposition is to be ignored anyway.
void keepChildrenWaitable() {
  struct sigaction current;
  if (sigaction(SIGCHLD, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
    signal(SIGCHLD, SIG_DFL);
  }
}

}  // namespace

std::vector<std::string> scannerArguments(std::string_view scanner, std::string_view quarantine,
                                          std::string_view path) {
  std::string move = "--move=";
  move.append(quarantine);
  return {std::string(scanner),
          "--quiet",
          "--infected",
          "--recursive",
          std::move(move),
          "--max-scantime=600000",
          "--max-filesize=4000M",
          "--max-scansize=4000M",
          "--max-files=200",
          "--max-recursion=6",
          "--max-dir-recursion=6",
          std::string(path)};
}

Error waitStatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Error::failure("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error::failure(std::move(text));
  }
  return Error::failure("wait status " + std::to_string(status));
}

Error runToCompletion(const std::vector<std::string>& argv, int ruleset, int* exitStatus) {
  if (exitStatus) *exitStatus = -1;
  UniqueFd null;
  if (int err = openNullDevice(null)) return Error::system("open", "/dev/null", err);
  keepChildrenWaitable();
  pid_t pid = 0;
  if (int err = spawn(pid, argv, null.get(), ruleset)) {
    return Error::system("fork/exec", argv[0], err);
  }
  null.reset();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::system("wait", argv[0], errno);
  }
  if (exitStatus && WIFEXITED(status)) *exitStatus = WEXITSTATUS(status);
  return waitStatusError(status);
}

Error virusScan(std::string_view scanner, std::string_view quarantine, std::string_view path,
                int ruleset) {
  int exitStatus = -1;
  Error err = runToCompletion(scannerArguments(scanner, quarantine, path), ruleset, &exitStatus);
  if (exitStatus == 1) return std::move(err).as(Error::Kind::Infected);
  return err;
}
