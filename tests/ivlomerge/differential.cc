// Differential test of the built ivlomerge against the reference model (reference_merge.h):
//
//   ivlomerge_differential IVLOMERGE
//
// Generates pairs of recordings (seeded, so a run is repeatable) with the things a merge can
// get wrong: stamps with their comma at every position from 1 to 14, numbers of odd widths,
// signs, white space and leading zeros, numbers and sums outside 32 bits, negative offsets, NUL
// bytes, empty lines, count lines anywhere, last lines without a newline, and now and then
// lines longer than the program's pieces (a mebibyte) or its windows (eight). Each pair is
// merged by the program, its output a regular file, a pipe, or (with -a) the original, its
// inputs files or named pipes, with and without -v; the output, the messages, the exit status
// and the files left in the folder must be the model's.
//
// Environment: DIFFERENTIAL_CASES (default 1500), DIFFERENTIAL_SEED (default 20260101). A
// failing case is kept in a folder whose name is printed, with the command that reruns it.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "reference_merge.h"

extern char** environ;

namespace {

// splitmix64: small, fast, and the same everywhere.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  bool chance(unsigned percent) { return below(100) < percent; }
  long long between(long long low, long long high) {
    return low + static_cast<long long>(next() % static_cast<std::uint64_t>(high - low + 1));
  }

 private:
  std::uint64_t state_;
};

std::string printed(const char* format, long long value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Whether the case at hand may hold numbers outside 32 bits: most do not, so that most runs go
// to the end.
bool gWild = false;

// A stamp or marker number for value, written as recordings write it, or now and then oddly.
std::string numberText(Random& random, long long value, bool marker) {
  std::size_t style = random.below(marker ? 14 : 11);
  if (!gWild && (style == 3 || style == 6)) style = 0;
  switch (style) {
    case 0:
      return printed("%lld", value);
    case 1:
      return std::string(random.below(12), '0') + printed("%lld", value < 0 ? -value : value);
    case 2:
      return printed("%05lld", value);
    case 3:  // outside 32 bits, however written
      return random.chance(50) ? "2147483648"
                               : std::string(1 + random.below(3), '9') + "99999999999";
    case 4:
      return std::string(30 + random.below(40), '0') + "7";
    case 5:
      return printed("%lld", random.between(9990, 10010));
    case 6:
      return printed("%lld", random.between(2147483000, 2147483647));
    // Only a marker's number is read with white space and a sign before its digits.
    case 11:
      return std::string(1 + random.below(3), random.chance(50) ? ' ' : '\t') +
             printed("%lld", value);
    case 12:
      return (random.chance(50) ? "+" : "-") + printed("%lld", value);
    case 13:
      return random.chance(50) ? "x" : "";
    default:
      return printed("%04lld", value);
  }
}

// Bytes after a stamp: more fields, often; now and then NUL bytes or nothing at all.
std::string fields(Random& random) {
  switch (random.below(8)) {
    case 0:
      return "";
    case 1:
      return std::string(",\0x\0", 4);
    case 2:
      return "x,1.0";
    default: {
      std::string text;
      for (std::size_t i = random.below(6); i > 0; --i)
        text += "," + std::to_string(random.below(1000)) + ".5";
      return text;
    }
  }
}

// A first field of length bytes: the stamp's comma then lies at length.
std::string firstField(Random& random, std::size_t length) {
  static const char kBytes[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789 ";
  std::string field;
  for (std::size_t i = 0; i < length; ++i) {
    field += random.chance(3) ? '\0' : kBytes[random.below(sizeof kBytes - 1)];
  }
  return field;
}

// One line of a recording's body, near snapshot.
std::string bodyLine(Random& random, long long snapshot) {
  switch (random.below(20)) {
    case 0:
      return "BBBP,00" + std::to_string(random.below(10)) + ",ps,\"note\"";
    case 1:
      return "UARG,+T" + printed("%04lld", snapshot) + ",0001234,postgres";
    case 2:
      return "";
    case 3:
      return "CPU_ALL,T" + std::string(1, "x-+ "[random.below(4)]) + "0001,1.0";
    case 4:
      return "AAA,snapshots," + std::to_string(random.below(500));
    case 5:
      return firstField(random, random.below(15)) + ",T" + numberText(random, snapshot, false) +
             fields(random);
    case 6:
      return "TOP," + printed("%07lld", random.between(0, 9999999)) + ",T" +
             numberText(random, snapshot, false) + fields(random);
    case 7:
      return "ZZZZ,T" + numberText(random, snapshot, false) + ",12:00:00,01-JAN-2026";
    default:
      return firstField(random, 3 + random.below(9)) + ",T" + printed("%04lld", snapshot) +
             fields(random);
  }
}

// A line longer than the program's pieces, now and then even than its windows.
std::string longLine(Random& random, long long snapshot) {
  std::size_t bytes =
      random.chance(15) ? (std::size_t{9} << 20) : (std::size_t{1} << 20) + random.below(1 << 20);
  std::string head =
      random.chance(70) ? "DISKBUSY,T" + numberText(random, snapshot, false) : "BBBP,999,";
  std::string line = head;
  line.reserve(bytes);
  while (line.size() < bytes) line += ",12.5";
  return line;
}

std::string joinLines(Random& random, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  if (!text.empty() && random.chance(20)) text.pop_back();
  return text;
}

struct Case {
  std::string Original;
  std::string Extra;
};

Case generate(Random& random) {
  Case generated;
  gWild = random.chance(15);
  const bool big = random.chance(1);
  std::vector<std::string> lines = {"AAA,progname,ivlo"};
  if (random.chance(80)) lines.push_back("AAA,snapshots," + std::to_string(random.below(100)));
  long long snapshot = random.chance(10) ? random.between(-60, -1) : random.between(1, 12000);
  if (gWild && random.chance(20)) snapshot = random.between(2147480000, 2147483647);
  const std::size_t snapshots = random.chance(3) ? 0 : 1 + random.below(big ? 20000 : 12);
  long long first = snapshot - static_cast<long long>(snapshots);
  for (std::size_t s = 0; s < snapshots; ++s) {
    long long number = first + static_cast<long long>(s) + 1;
    lines.push_back("ZZZZ,T" +
                    (s + 1 == snapshots && random.chance(10) ? numberText(random, number, true)
                                                             : printed("%04lld", number)) +
                    ",12:00:00,01-JAN-2026");
    for (std::size_t i = random.below(big ? 40 : 6); i > 0; --i)
      lines.push_back(bodyLine(random, number));
  }
  // Now and then a line longer than a piece, or than a window, somewhere.
  if (random.chance(3) && !lines.empty()) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(random.below(lines.size())),
                 longLine(random, snapshot));
  }
  if (random.chance(2)) lines.push_back("ZZZZ,T0000,00:00:00");
  generated.Original = joinLines(random, lines);

  lines.clear();
  for (std::size_t i = random.below(8); i > 0; --i) {
    lines.push_back(random.chance(30) ? bodyLine(random, 1) : "AAA,header," + std::to_string(i));
  }
  if (random.chance(10)) lines.push_back(" ZZZZ,T0001,not a marker");
  long long stamp = random.chance(10) ? random.between(-20, 20) : random.between(1, 9000);
  if (random.chance(90)) {
    lines.push_back("ZZZZ,T" + numberText(random, stamp, true) + ",12:00:00,01-JAN-2026");
    const std::size_t later = big ? 200000 : random.below(random.chance(10) ? 3000 : 60);
    for (std::size_t i = 0; i < later; ++i) {
      if (random.chance(15)) ++stamp;
      lines.push_back(bodyLine(random, stamp));
    }
    for (std::size_t i = random.chance(6) ? 1 + random.below(2) : 0; i > 0; --i) {
      lines.insert(lines.end() - static_cast<std::ptrdiff_t>(random.below(later + 1)),
                   longLine(random, stamp));
    }
  }
  generated.Extra = joinLines(random, lines);
  return generated;
}

bool writeFile(const std::string& path, const std::string& content) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
  return std::fclose(file) == 0 && written;
}

std::string readFile(const std::string& path) {
  std::string content;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return "(missing)";
  char buf[1 << 16];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) content.append(buf, n);
  std::fclose(file);
  return content;
}

std::string readAll(int fd) {
  std::string content;
  char buf[1 << 16];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    content.append(buf, static_cast<std::size_t>(n));
  return content;
}

std::set<std::string> names(const std::string& folder) {
  std::set<std::string> found;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const struct dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") found.insert(name);
    }
    ::closedir(dir);
  }
  return found;
}

// Feeds content into the named pipe path once a reader opens it; gives up when told to stop
// before that, or when the reader goes away.
class PipeFeeder {
 public:
  PipeFeeder(const std::string& path, const std::string& content)
      : thread_([this, path, content] {
          int fd = -1;
          // Opening a pipe nobody reads fails at once (ENXIO) when non-blocking: try until the
          // program opens it, or has ended without.
          while ((fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
            if (errno != ENXIO || stop_) return;
            ::usleep(500);
          }
          ::fcntl(fd, F_SETFL, 0);
          for (std::size_t done = 0; done < content.size();) {
            ssize_t n = ::write(fd, content.data() + done, content.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
          }
          ::close(fd);
        }) {}
  // Once the program has ended.
  ~PipeFeeder() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Run {
  int Status = -1;
  std::string Output;
  std::string Messages;
};

enum class Mode { FileOutput, PipeOutput, Append, ExtraPipe, OriginalPipe };

Run runProgram(const std::string& program, const std::string& folder, Mode mode, bool verbose,
               const Case& inputs) {
  Run run;
  std::vector<std::string> args = {"ivlomerge"};
  if (mode == Mode::Append) args.push_back("-a");
  if (verbose) args.push_back("-v");
  args.push_back("a.ivlo");
  args.push_back("b.ivlo");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const bool pipeOut = mode == Mode::PipeOutput || mode == Mode::OriginalPipe;
  int ends[2] = {-1, -1};
  if (pipeOut && ::pipe2(ends, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (pipeOut) {
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "out", O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "err", O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::vector<std::unique_ptr<PipeFeeder>> feeders;
  if (mode == Mode::ExtraPipe)
    feeders.emplace_back(new PipeFeeder(folder + "/b.ivlo", inputs.Extra));
  if (mode == Mode::OriginalPipe) {
    feeders.emplace_back(new PipeFeeder(folder + "/a.ivlo", inputs.Original));
  }
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  std::thread reader;
  if (pipeOut) {
    ::close(ends[1]);
    reader = std::thread([&] { run.Output = readAll(ends[0]); });
  }
  int status = 0;
  if (spawned == 0) ::waitpid(pid, &status, 0);
  if (reader.joinable()) reader.join();
  if (pipeOut) ::close(ends[0]);
  feeders.clear();
  if (spawned != 0) return run;
  run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (!pipeOut) run.Output = readFile(folder + "/out");
  run.Messages = readFile(folder + "/err");
  return run;
}

std::string shown(const std::string& text) {
  std::string out;
  for (char c : text.substr(0, 300)) out += c == '\0' ? std::string("\\0") : std::string(1, c);
  return text.size() > 300 ? out + "... (" + std::to_string(text.size()) + " bytes)" : out;
}

// The first difference of two texts, for the report.
std::string difference(const std::string& expected, const std::string& actual) {
  std::size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
  std::size_t from = at > 80 ? at - 80 : 0;
  return "first difference at byte " + std::to_string(at) + " of " +
         std::to_string(expected.size()) + " expected / " + std::to_string(actual.size()) +
         " actual\n  expected: " + shown(expected.substr(from, 200)) +
         "\n  actual:   " + shown(actual.substr(from, 200));
}

const char* modeName(Mode mode) {
  switch (mode) {
    case Mode::FileOutput:
      return "output to a file";
    case Mode::PipeOutput:
      return "output to a pipe";
    case Mode::Append:
      return "-a";
    case Mode::ExtraPipe:
      return "extra file a named pipe";
    default:
      return "original a named pipe, output to a pipe";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ivlomerge_differential IVLOMERGE\n");
    return 64;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const std::string program = argv[1];
  const char* casesText = std::getenv("DIFFERENTIAL_CASES");
  const char* seedText = std::getenv("DIFFERENTIAL_SEED");
  const long cases = casesText != nullptr ? std::atol(casesText) : 1500;
  const std::uint64_t seed = seedText != nullptr ? std::strtoull(seedText, nullptr, 10) : 20260101;
  const char* tmp = std::getenv("TMPDIR");
  std::string scratch =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ivlomerge-differential-XXXXXX";
  if (::mkdtemp(scratch.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  int failures = 0;
  long checked = 0;
  std::map<int, long> statuses;
  std::size_t bytes = 0;
  for (long index = 0; index < cases && failures < 5; ++index) {
    Random random(seed * 1000003u + static_cast<std::uint64_t>(index));
    const Case inputs = generate(random);
    const auto mode = static_cast<Mode>(random.below(5));
    const bool verbose = random.chance(50);
    const std::string folder = scratch + "/" + std::to_string(index);
    ::mkdir(folder.c_str(), 0700);
    bool made = true;
    made &= mode == Mode::OriginalPipe ? ::mkfifo((folder + "/a.ivlo").c_str(), 0600) == 0
                                       : writeFile(folder + "/a.ivlo", inputs.Original);
    made &= mode == Mode::ExtraPipe ? ::mkfifo((folder + "/b.ivlo").c_str(), 0600) == 0
                                    : writeFile(folder + "/b.ivlo", inputs.Extra);
    if (!made) {
      std::fprintf(stderr, "cannot write the inputs in %s\n", folder.c_str());
      return 1;
    }
    const Run run = runProgram(program, folder, mode, verbose, inputs);
    ReferenceRequest request{inputs.Original, inputs.Extra,         "a.ivlo",
                             "b.ivlo",        mode == Mode::Append, verbose};
    const ReferenceResult expected = referenceMerge(request);
    std::string problems;
    if (run.Status != expected.Status) {
      problems += "exit status " + std::to_string(run.Status) + ", expected " +
                  std::to_string(expected.Status) + "\n";
    }
    if (run.Messages != expected.Messages) {
      problems += "messages:\n  expected: " + shown(expected.Messages) +
                  "\n  actual:   " + shown(run.Messages) + "\n";
    }
    if (mode == Mode::Append) {
      const std::string now = readFile(folder + "/a.ivlo");
      const std::string& wanted = expected.Replaced ? expected.Output : inputs.Original;
      if (now != wanted) problems += "the original afterwards: " + difference(wanted, now) + "\n";
      if (!run.Output.empty()) problems += "standard output: " + shown(run.Output) + "\n";
    } else if (run.Output != expected.Output) {
      problems += "standard output: " + difference(expected.Output, run.Output) + "\n";
    }
    const std::set<std::string> left = names(folder);
    if (left != std::set<std::string>{"a.ivlo", "b.ivlo", "err"} &&
        left != std::set<std::string>{"a.ivlo", "b.ivlo", "err", "out"}) {
      problems += "the folder holds other files afterwards\n";
    }
    bytes += inputs.Original.size() + inputs.Extra.size();
    ++checked;
    ++statuses[expected.Status];
    if (problems.empty()) {
      for (const std::string& name : left) ::unlink((folder + "/" + name).c_str());
      ::rmdir(folder.c_str());
      continue;
    }
    ++failures;
    std::fprintf(
        stderr, "FAIL case %ld (%s%s), kept in %s\n  rerun: cd %s && %s%s%s a.ivlo b.ivlo\n%s\n",
        index, modeName(mode), verbose ? ", -v" : "", folder.c_str(), folder.c_str(),
        program.c_str(), mode == Mode::Append ? " -a" : "", verbose ? " -v" : "", problems.c_str());
  }
  if (failures == 0) ::rmdir(scratch.c_str());
  std::printf("%ld cases (%zu bytes of input, seed %llu): %d failed; by exit status:", checked,
              bytes, static_cast<unsigned long long>(seed), failures);
  for (const auto& [status, count] : statuses) std::printf(" %d: %ld", status, count);
  std::printf("\n");
  return failures == 0 && checked == cases ? 0 : 1;
}
