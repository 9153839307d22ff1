// alternate: paired timing of whole processes without a shell between, for differences of a
// few percent at inputs of a megabyte, where a shell's own start is a tenth of the time:
//
//   alternate ROUNDS OUT_FOLDER PROGRAM [ARG...] [-- PROGRAM [ARG...]]...
//
// Each round runs every command once, starting one further on each round, each with standard
// output a file of its own in OUT_FOLDER (alt-K, K its place in the list), opened with O_TRUNC
// by the child before exec as the shell's ">" does. Prints per command the median wall time
// from fork to the parent's wait returning, and the median and quartiles of its time over the
// first command's in the same round.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double runOnce(char** argv, const std::string& out) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("alternate: fork");
    std::exit(1);
  }
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) _exit(126);
    ::close(fd);
    ::execv(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "alternate: %s failed (status %d)\n", argv[0], status);
    std::exit(1);
  }
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: alternate ROUNDS OUT_FOLDER PROGRAM [ARG...] [-- PROGRAM...]\n");
    return 64;
  }
  const int rounds = std::atoi(argv[1]);
  const std::string folder = argv[2];
  std::vector<char**> commands = {argv + 3};
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      argv[i] = nullptr;
      commands.push_back(argv + i + 1);
    }
  }
  const std::size_t count = commands.size();
  std::vector<std::vector<double>> times(count);
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t k = (static_cast<std::size_t>(r) + i) % count;
      times[k].push_back(runOnce(commands[k], folder + "/alt-" + std::to_string(k)));
    }
  }
  for (std::size_t k = 0; k < count; ++k) {
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) ratios.push_back(times[k][r] / times[0][r]);
    std::printf("%-40s median %8.1f us, over the first %.3f (quartiles %.3f to %.3f)\n",
                commands[k][0], quantile(times[k], 0.5), quantile(ratios, 0.5),
                quantile(ratios, 0.25), quantile(ratios, 0.75));
  }
  for (std::size_t k = 0; k < count; ++k) ::unlink((folder + "/alt-" + std::to_string(k)).c_str());
  return 0;
}
