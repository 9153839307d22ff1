#include "scanner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "unique_fd.h"

extern char** environ;

namespace {

// A null device on a descriptor above the standard ones: dup2 onto itself would keep its
// close-on-exec flag and leave the child without that stream.
UniqueFd openNullDevice() {
  UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null.valid() || null.get() > STDERR_FILENO) return null;
  UniqueFd high(fcntl(null.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  int err = errno;
  null.reset();
  errno = err;
  return high;
}

// The child's streams on the null device and nothing else open: ours are close-on-exec
// already, and what the program itself inherited is no business of the scanner.
int spawn(pid_t& pid, const std::vector<std::string>& argv, int nullFd) {
  posix_spawn_file_actions_t actions;
  if (int err = posix_spawn_file_actions_init(&actions)) return err;
  int err = 0;
  for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (!err) err = posix_spawn_file_actions_adddup2(&actions, nullFd, stream);
  }
  if (!err) err = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  if (!err) err = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return err;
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

Error runToCompletion(const std::vector<std::string>& argv) {
  UniqueFd null = openNullDevice();
  if (!null.valid()) return Error::system("open", "/dev/null", errno);
  keepChildrenWaitable();
  pid_t pid = 0;
  if (int err = spawn(pid, argv, null.get())) return Error::system("fork/exec", argv[0], err);
  null.reset();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::system("wait", argv[0], errno);
  }
  return waitStatusError(status);
}

Error virusScan(std::string_view scanner, std::string_view quarantine, std::string_view path) {
  return runToCompletion(scannerArguments(scanner, quarantine, path));
}
