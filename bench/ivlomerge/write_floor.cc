// write_floor: what writing two inputs into one output costs on this machine, whatever does the
// writing: the floor under both cat and ivlomerge. Also the fixed costs a second thread brings.
//
//   write_floor A B OUT [RUNS]
//
// For each way of writing A then B into OUT (truncated to nothing before each run, as the
// shell's ">" does), the median, min and max over RUNS runs (default 15) in milliseconds:
//   read+write 128K   read each input into a buffer and write it, as GNU cat does across file
//                     systems
//   sendfile          the kernel's copy from each input
//   write from memory the same number of bytes written from a buffer already in memory: no
//                     reading at all
// Then, once each in a fresh process image: a thread started and joined, the first and a later
// one, and the first touch of 1 MiB of new memory (256 page faults) against a second touch.
// Exit status 0, 64 for a bad command line, 1 when a file cannot be opened.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Files {
  int In[2] = {-1, -1};
  off_t Size[2] = {0, 0};
  int Out = -1;
};

bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t done = ::write(fd, p, n);
    if (done <= 0) return false;
    p += done;
    n -= static_cast<std::size_t>(done);
  }
  return true;
}

bool readWrite(const Files& f) {
  static char buffer[128 << 10];
  for (int i = 0; i < 2; ++i) {
    for (off_t pos = 0; pos < f.Size[i];) {
      ssize_t got = ::pread(f.In[i], buffer, sizeof buffer, pos);
      if (got <= 0 || !writeAll(f.Out, buffer, static_cast<std::size_t>(got))) return false;
      pos += got;
    }
  }
  return true;
}

bool sendFile(const Files& f) {
  for (int i = 0; i < 2; ++i) {
    for (off_t pos = 0; pos < f.Size[i];) {
      if (::sendfile(f.Out, f.In[i], &pos, static_cast<std::size_t>(f.Size[i] - pos)) <= 0) {
        return false;
      }
    }
  }
  return true;
}

bool fromMemory(const Files& f) {
  static std::vector<char> memory;
  const auto total = static_cast<std::size_t>(f.Size[0] + f.Size[1]);
  if (memory.size() < total) memory.assign(total, 'x');
  for (std::size_t pos = 0; pos < total;) {
    const std::size_t n = std::min<std::size_t>(128 << 10, total - pos);
    if (!writeAll(f.Out, memory.data() + pos, n)) return false;
    pos += n;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: write_floor A B OUT [RUNS]\n");
    return 64;
  }
  const int runs = argc == 5 ? std::atoi(argv[4]) : 15;
  if (runs < 1) {
    std::fprintf(stderr, "write_floor: RUNS must be at least 1\n");
    return 64;
  }
  // Before anything else, while the process has started no thread and touched little memory.
  Clock::time_point start = Clock::now();
  std::thread([] {}).join();
  const double firstThread = msSince(start);
  start = Clock::now();
  std::thread([] {}).join();
  const double laterThread = msSince(start);
  const std::size_t mebibyte = std::size_t{1} << 20;
  void* fresh =
      ::mmap(nullptr, mebibyte, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (fresh == MAP_FAILED) return 1;
  start = Clock::now();
  std::memset(fresh, 1, mebibyte);
  const double firstTouch = msSince(start);
  start = Clock::now();
  std::memset(fresh, 2, mebibyte);
  const double secondTouch = msSince(start);

  Files f;
  for (int i = 0; i < 2; ++i) {
    f.In[i] = ::open(argv[1 + i], O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (f.In[i] < 0 || ::fstat(f.In[i], &st) != 0) {
      std::perror(argv[1 + i]);
      return 1;
    }
    f.Size[i] = st.st_size;
  }
  f.Out = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (f.Out < 0) {
    std::perror(argv[3]);
    return 1;
  }
  struct Way {
    const char* Name;
    std::function<bool(const Files&)> Run;
  };
  const Way ways[] = {
      {"read+write 128K", readWrite}, {"sendfile", sendFile}, {"write from memory", fromMemory}};
  std::printf("%lld + %lld bytes into %s, %d runs each\n", static_cast<long long>(f.Size[0]),
              static_cast<long long>(f.Size[1]), argv[3], runs);
  for (const Way& way : ways) {
    std::vector<double> times;
    for (int r = 0; r < runs + 1; ++r) {
      if (::ftruncate(f.Out, 0) != 0 || ::lseek(f.Out, 0, SEEK_SET) != 0) return 1;
      start = Clock::now();
      if (!way.Run(f)) {
        std::perror(way.Name);
        return 1;
      }
      // The first run warms the page cache and the buffers; it is not counted.
      if (r > 0) times.push_back(msSince(start));
    }
    std::sort(times.begin(), times.end());
    std::printf("%-18s median %8.3f ms, min %8.3f, max %8.3f\n", way.Name, times[times.size() / 2],
                times.front(), times.back());
  }
  std::printf("thread started and joined: first %.1f us, a later one %.1f us\n", firstThread * 1000,
              laterThread * 1000);
  std::printf("1 MiB of new memory: first touch %.1f us, second %.1f us\n", firstTouch * 1000,
              secondTouch * 1000);
  return 0;
}
