// Standard output a non-blocking pipe with a slow reader: the program waits for the pipe to take
// more instead of spinning on its refusals, and every byte arrives.
//
//   ivlomerge_slow_reader IVLOMERGE
//
// The inputs, some MiB, are merged once into a regular file for the bytes to expect; then the
// program writes them into a pipe whose writing end is non-blocking, read 16 KiB at a time every
// few milliseconds. The pipe must have been seen at least half full, with the output many times
// its size: the reader was then the slower side, so the program's writes met a full pipe (else
// the test proved nothing). The bytes and the exit status must be those of the run into the
// file, and the program's processor time must stay well under the time the reading took: a
// program that retried at once would spend all of it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

extern char** environ;

namespace {

int failed(const std::string& what) {
  std::fprintf(stderr, "FAIL: %s\n", what.c_str());
  return 1;
}

// A recording of snapshots first .. first + count - 1, each with procs process lines.
std::string recording(int first, int count, int procs) {
  std::string s = "AAA,progname,ivlo\nAAA,snapshots," + std::to_string(count) + "\n";
  s += "TOP,+PID,Time,%CPU,%Usr,%Sys,Command\n";
  char line[128];
  for (int n = first; n < first + count; ++n) {
    std::snprintf(line, sizeof line, "ZZZZ,T%04d,12:00:00,01-JAN-2026\n", n);
    s += line;
    for (int p = 0; p < procs; ++p) {
      std::snprintf(line, sizeof line, "TOP,%07d,T%04d,%d.5,1.0,0.5,command%d\n", 1000 + p, n,
                    p % 100, p);
      s += line;
    }
  }
  return s;
}

bool writeFile(const std::string& path, const std::string& content) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
  return std::fclose(f) == 0 && ok;
}

std::string readFile(const std::string& path) {
  std::string content;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return content;
  char buf[1 << 16];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) content.append(buf, n);
  std::fclose(f);
  return content;
}

// Starts program a.ivlo b.ivlo in folder with standard output on out; -1 when it cannot start.
pid_t start(const char* program, const std::string& folder, int out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  char a[] = "a.ivlo", b[] = "b.ivlo", name[] = "ivlomerge";
  char* argv[] = {name, a, b, nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program, &actions, nullptr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ivlomerge_slow_reader IVLOMERGE\n");
    return 2;
  }
  // The program runs in the scratch folder.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(argv[1], nullptr), &std::free);
  if (!resolved) return failed(std::string("no program ") + argv[1]);
  const char* program = resolved.get();
  const char* tmp = std::getenv("TMPDIR");
  std::string folder =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ivlomerge-slow-reader.XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) return failed("cannot make a scratch folder");
  struct Cleanup {
    std::string Folder;
    ~Cleanup() { std::system(("rm -rf '" + Folder + "'").c_str()); }
  } cleanup{folder};
  if (!writeFile(folder + "/a.ivlo", recording(1, 300, 80)) ||
      !writeFile(folder + "/b.ivlo", recording(1, 300, 80))) {
    return failed("cannot write the inputs");
  }

  // 1. The bytes to expect: the same merge into a regular file.
  int file = ::open((folder + "/expected").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (file < 0) return failed("cannot create the expected output");
  pid_t pid = start(program, folder, file);
  ::close(file);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
    return failed("cannot run " + std::string(program));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return failed("the run into a file failed");
  const std::string expected = readFile(folder + "/expected");

  // 2. The same merge into a non-blocking pipe, read slowly.
  int ends[2];
  if (::pipe(ends) != 0) return failed("cannot make a pipe");
  ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
  const int capacity = ::fcntl(ends[0], F_GETPIPE_SZ);
  const auto began = std::chrono::steady_clock::now();
  pid = start(program, folder, ends[1]);
  ::close(ends[1]);
  if (pid < 0) return failed("cannot run " + std::string(program));
  std::string got;
  int most = 0;  // the most bytes seen waiting in the pipe
  char buf[16384];
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    int waiting = 0;
    if (::ioctl(ends[0], FIONREAD, &waiting) == 0 && waiting > most) most = waiting;
    ssize_t n = ::read(ends[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) return failed("cannot wait for the program");
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;

  if (most < capacity / 2 || expected.size() < 8 * static_cast<std::size_t>(capacity)) {
    return failed("the pipe held at most " + std::to_string(most) + " of its " +
                  std::to_string(capacity) + " bytes: the program may have met no refusal");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return failed("the run into the pipe ended with status " + std::to_string(status));
  }
  if (got != expected) {
    return failed("the pipe got " + std::to_string(got.size()) + " bytes, not the " +
                  std::to_string(expected.size()) + " of the run into a file");
  }
  std::printf("%zu bytes in %.2f s of reading, %.3f s of the program's processor time\n",
              got.size(), wall, cpu);
  if (cpu > wall / 4) return failed("the program spent its time retrying the full pipe");
  std::printf("ok\n");
  return 0;
}
