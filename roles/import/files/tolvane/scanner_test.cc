/*
 * Checks the scanner's argument vector, the wording for wait statuses, and real children started
 * by runToCompletion. Those children run without a ruleset, so the Landlock step is skipped. As
 * their output goes to the null device, results come back through the Error text or through a file
 * the child writes in a scratch tree. Some tests change state of the whole process (environment,
 * standard input, SIGCHLD) and must undo it before later tests run.
 */
#include "scanner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "scratch_tree.h"
#include "unique_fd.h"

namespace {

// The path holds a space and accented letters and must come out as one unchanged element;
// comparing whole vectors also pins the order.
TEST(ScannerArguments, FixedOptionsThenThePath) {
  EXPECT_EQ(
      scannerArguments("/usr/bin/clamscan", "/home/ftp/storage/quarantine",
                       "/home/ftp/storage/incoming/a b/Été.txt"),
      (std::vector<std::string>{"/usr/bin/clamscan", "--quiet", "--infected", "--recursive",
                                "--move=/home/ftp/storage/quarantine", "--max-scantime=600000",
                                "--max-filesize=4000M", "--max-scansize=4000M", "--max-files=200",
                                "--max-recursion=6", "--max-dir-recursion=6",
                                "/home/ftp/storage/incoming/a b/Été.txt"}));
}

// The statuses are composed by macro, so no child has to crash: W_EXITCODE(1, 0) is 1 << 8 = 256,
// from which WEXITSTATUS takes 1 again, while a signal number sits in the low bits and WCOREFLAG
// marks the dump.
TEST(WaitStatusError, HowTheChildEnded) {
  struct Case {
    int status;
    const char* text;  // nullptr: no error
  } cases[] = {
      {W_EXITCODE(0, 0), nullptr},
      {W_EXITCODE(1, 0), "exit status 1"},
      {W_EXITCODE(255, 0), "exit status 255"},
      {W_EXITCODE(0, SIGKILL), "signal: killed"},
      {W_EXITCODE(0, SIGTERM), "signal: terminated"},
      {W_EXITCODE(0, SIGSEGV) | WCOREFLAG, "signal: segmentation fault (core dumped)"},
      {W_EXITCODE(0, SIGABRT) | WCOREFLAG, "signal: aborted (core dumped)"},
  };
  for (const Case& c : cases) {
    Error err = waitStatusError(c.status);
    EXPECT_EQ(err.failed(), c.text != nullptr) << c.status;
    if (c.text) {
      EXPECT_EQ(err.text(), c.text);
    }
  }
}

std::vector<std::string> shell(const std::string& script) {
  return {"/bin/sh", "-c", script};
}

// $$ is the shell's own process id, so the direct child dies by the signal and the wait status
// shows that instead of an exit code.
TEST(RunToCompletion, ReportsExitAndSignal) {
  EXPECT_FALSE(runToCompletion(shell("exit 0")));
  EXPECT_EQ(runToCompletion(shell("exit 3")).text(), "exit status 3");
  EXPECT_EQ(runToCompletion(shell("kill -TERM $$")).text(), "signal: terminated");
  EXPECT_EQ(runToCompletion(shell("kill -KILL $$")).text(), "signal: killed");
}

// The errno of the failed execve travels back over the report pipe. A bare name is resolved
// against the working directory, not PATH, hence the same reason as for a missing file.
TEST(RunToCompletion, ProgramThatCannotStart) {
  ScratchTree tree;
  tree.file("not-executable", "#!/bin/sh\n", 0644);
  struct Case {
    std::string program;
    std::string text;
  } cases[] = {
      {tree.at("missing"), "fork/exec " + tree.at("missing") + ": no such file or directory"},
      {tree.at("not-executable"), "fork/exec " + tree.at("not-executable") + ": permission denied"},
      {"clamscan-by-search-path", "fork/exec clamscan-by-search-path: no such file or directory"},
  };
  for (const Case& c : cases) EXPECT_EQ(runToCompletion({c.program}).text(), c.text);
}

// The child sees the null device on its three streams and no other descriptor, whether ours
// (close-on-exec) or one the program inherited (not); the environment and working directory are
// the program's.
TEST(RunToCompletion, StreamsOnTheNullDeviceAndNothingElseOpen) {
  ScratchTree tree;
  const std::string report = tree.at("report");
  // Without O_CLOEXEC this descriptor would survive the exec, so its absence from the report shows
  // that closeAllBut did its work.
  UniqueFd inherited(open("/dev/zero", O_RDONLY));
  UniqueFd ours(open("/dev/zero", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(inherited.valid() && ours.valid());
  setenv("TOLVANE_TEST_MARK", "inherited", 1);
  // find, a child of the shell, lists the shell's descriptors while the shell holds no more
  // than it was started with (no redirection, no pipe).
  const std::string script =
      "find /proc/$$/fd -mindepth 1 -fprintf \"$0\" ' %f=%l';"
      "printf '|%s|%s' \"$TOLVANE_TEST_MARK\" \"$(pwd -P)\" >> \"$0\"";
  // The first argument after the script becomes $0, which is how the shell learns where to write
  // the report.
  EXPECT_FALSE(runToCompletion({"/bin/sh", "-c", script, report}));
  unsetenv("TOLVANE_TEST_MARK");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(tree.contents("report"),
            " 0=/dev/null 1=/dev/null 2=/dev/null|inherited|" + std::string(cwd));
}

// The program's own standard streams may be closed: the null device must still reach all three.
TEST(RunToCompletion, ClosedStandardInput) {
  ScratchTree tree;
  // The copy goes to 10 or above, clear of the standard streams, and is close-on-exec.
  const int savedIn = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 10);
  ASSERT_GE(savedIn, 0);
  // With 0 free, opening the null device lands there and openNullDevice has to move it above 2;
  // the pipe's read end can then take 0, which the child overwrites with dup2.
  close(STDIN_FILENO);
  Error err = runToCompletion({"/bin/sh", "-c", "readlink /proc/$$/fd/0 > \"$0\"", tree.at("in")});
  // Standard input is put back before the expectations, so a failing one cannot leave it closed.
  dup2(savedIn, STDIN_FILENO);
  close(savedIn);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(tree.contents("in"), "/dev/null\n");
}

TEST(RunToCompletion, WaitsEvenWhenChildrenAreIgnored) {
  struct sigaction ignore {
  }, saved{};
  // While SIGCHLD is ignored the kernel reaps children itself and waitpid would fail with ECHILD,
  // giving a "wait" error in place of the status.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &ignore, &saved);
  Error err = runToCompletion(shell("exit 4"));
  // runToCompletion leaves the default disposition behind, so the one saved above is restored
  // here.
  sigaction(SIGCHLD, &saved, nullptr);
  EXPECT_EQ(err.text(), "exit status 4");
}

}  // namespace
