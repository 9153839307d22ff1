// cleanName against the same chain built on ICU, over generated upload names.
//
//   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-release --target clean_name_bench
//   build-release/bin/clean_name_bench
//
// Each benchmark cleans every name of its corpus once per iteration; time_per_name is the mean
// time for one name. Goal: cleanName at most 0.3 of the ICU chain's time on the mixed corpus.
// differing_names counts names the two chains clean differently (ICU has a later Unicode).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "clean_name.h"
#include "icu_chain.h"
#include "upload_names.h"

namespace {

constexpr size_t corpusSize = 10000;
constexpr uint32_t corpusSeed = 1102;

// Arg -1: the mixed corpus; otherwise the index of one kind in allNameKinds.
const std::vector<std::string>& corpus(int64_t arg) {
  static std::vector<std::vector<std::string>> corpora = [] {
    std::vector<std::vector<std::string>> all{mixedUploadNames(corpusSize, corpusSeed)};
    for (NameKind kind : allNameKinds) all.push_back(uploadNames(kind, corpusSize, corpusSeed));
    return all;
  }();
  return corpora[static_cast<size_t>(arg + 1)];
}

void setLabelAndCounters(benchmark::State& state, const std::vector<std::string>& names) {
  int64_t arg = state.range(0);
  state.SetLabel(arg < 0 ? "mixed" : nameKindLabel(allNameKinds[arg]));
  int64_t bytes = 0;
  for (const std::string& name : names) bytes += static_cast<int64_t>(name.size());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["time_per_name"] = benchmark::Counter(
      static_cast<double>(names.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  IcuChain icu;
  int differing = 0;
  for (const std::string& name : names) differing += cleanName(name) != icu.clean(name);
  state.counters["differing_names"] = differing;
}

void BM_cleanName(benchmark::State& state) {
  const std::vector<std::string>& names = corpus(state.range(0));
  for (auto _ : state) {
    for (const std::string& name : names) benchmark::DoNotOptimize(cleanName(name));
  }
  setLabelAndCounters(state, names);
}

void BM_icuChain(benchmark::State& state) {
  const std::vector<std::string>& names = corpus(state.range(0));
  IcuChain icu;
  for (auto _ : state) {
    for (const std::string& name : names) benchmark::DoNotOptimize(icu.clean(name));
  }
  setLabelAndCounters(state, names);
}

void corpora(benchmark::internal::Benchmark* b) {
  b->Arg(-1);
  for (size_t k = 0; k < std::size(allNameKinds); ++k) b->Arg(static_cast<int64_t>(k));
}

}  // namespace

BENCHMARK(BM_cleanName)->Apply(corpora);
BENCHMARK(BM_icuChain)->Apply(corpora);

BENCHMARK_MAIN();
