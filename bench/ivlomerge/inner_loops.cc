// inner_loops: the merge's two loops over every byte, timed inside one process with the input
// in memory, where a change to them shows without the noise of whole runs:
//   convert  the extra recording's conversion, from its first marker line, into nowhere (the
//            file read through a 64 KiB window, as the merge of small inputs reads it)
//   search   the search of a recording for count lines, over the whole file in memory
//
//   inner_loops FILE [RUNS]
//
// Prints the median, min and max of RUNS runs (default 31) of each, in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "extra_converter.h"
#include "file_scan.h"
#include "input_file.h"
#include "line_kinds.h"
#include "snapshot_scan.h"

namespace {

template <class Work>
void timeRuns(const char* name, int runs, Work work) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    work();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-8s median %8.3f ms, min %8.3f, max %8.3f\n", name, ms[ms.size() / 2], ms.front(),
              ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: inner_loops FILE [RUNS]\n");
    return 64;
  }
  const int runs = argc == 3 ? std::atoi(argv[2]) : 31;
  if (runs < 1) {
    std::fprintf(stderr, "inner_loops: RUNS must be at least 1\n");
    return 64;
  }
  Result<InputFile> in = InputFile::open(argv[1], "cannot open");
  if (!in) {
    std::fputs(in.failure().Message.c_str(), stderr);
    return 1;
  }
  Result<FirstMarker> marker = findFirstMarker(*in);
  if (!marker || !marker->Found) {
    std::fprintf(stderr, "inner_loops: %s has no marker line\n", argv[1]);
    return 1;
  }
  long long converted = 0;
  timeRuns("convert", runs, [&] {
    WriteThrough nowhere(nullptr, std::size_t{1} << 16);
    Result<ExtraCounts> counts =
        convertExtra(*in, marker->Start, 1000, nowhere,
                     ConversionSizes{InputView::Access::Read, std::size_t{1} << 16,
                                     std::size_t{1} << 16});
    if (!counts) std::exit(1);
    converted = counts->Converted;
  });
  std::string bytes(static_cast<std::size_t>(in->size()), '\0');
  if (!in->readAt(0, bytes.data(), bytes.size())) return 1;
  std::size_t found = 0;
  timeRuns("search", runs, [&] {
    found = 0;
    for (std::size_t at = 0; at < bytes.size();) {
      std::size_t nl = findNewlineThen(bytes.data() + at, bytes.size() - at, kCountPrefix);
      if (nl == bytes.size() - at) break;
      ++found;
      at += nl + 1;
    }
  });
  std::printf("%lld lines converted, %zu count lines found\n", converted, found);
  return 0;
}
