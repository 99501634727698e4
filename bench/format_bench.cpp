// Rendering cost by set size, in each format: it should grow linearly.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "internal/format/format.hpp"

namespace {

using tamrix::VariableSet;

// A set of `n` variables whose values mix the cases the quotings treat differently.
const VariableSet& Sample(int64_t n) {
  // The set for each size is built once and reused by every benchmark and repetition that asks for
  // that size.
  static std::map<int64_t, VariableSet> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  const char* kinds[] = {"plain-token-0123456789abcdef", "with space and 'quote'",
                         "$HOME/bin:/usr/bin",           "multi\nline\r\nvalue",
                         "h\xC3\xA9llo w\xC3\xB6rld",    "back\\slash\"double\""};
  // A fixed seed makes the names the same on every run. The "_" + i suffix keeps every name
  // distinct even when the random parts collide.
  std::mt19937 rng(1);
  VariableSet vars;
  vars.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    std::string name = "VAR_" + std::to_string(rng() % 1000000000u) + "_" + std::to_string(i);
    // Values cycle through the six kinds, so a set of 10 holds kinds 0 to 5 and then 0 to 3 again.
    vars.Add(name, kinds[i % 6]);
  }
  // Finish is called once, after every Add and before the set is cached.
  vars.Finish();
  return cache.emplace(n, std::move(vars)).first->second;
}

template <std::string (*Render)(const VariableSet&)>
void BM_Render(benchmark::State& state) {
  const VariableSet& vars = Sample(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = Render(vars);
    // Only the last output's size is kept, and bytes processed multiplies it by the iteration
    // count. That works because every render of the same set gives the same output.
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  // Together with Complexity() on the registrations, this lets the library fit a growth order
  // across the sizes 10, 1000 and 100000.
  state.SetComplexityN(state.range(0));
}

// The floor under any rendering: visiting every name and value of the set once.
void BM_VisitSet(benchmark::State& state) {
  const VariableSet& vars = Sample(state.range(0));
  for (auto _ : state) {
    // The sum reads one byte of every name and value so the loop cannot be dropped. Indexing with
    // back() and [0] relies on every generated name and value being non-empty.
    size_t sum = 0;
    for (const auto& [name, value] : vars)
      sum += static_cast<unsigned char>(name.back()) + value[0];
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_VisitSet)->Arg(10)->Arg(1000)->Arg(100000);

// The floor under any sorted rendering: visiting every name and value in name order.
void BM_VisitSetSorted(benchmark::State& state) {
  const VariableSet& vars = Sample(state.range(0));
  std::vector<const VariableSet::value_type*> sorted;
  // The pointers are gathered and sorted outside the timed loop, so only the ordered visit is
  // measured, not the sort.
  for (const auto& entry : vars) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (auto _ : state) {
    size_t sum = 0;
    for (const auto* e : sorted) sum += static_cast<unsigned char>(e->first.back()) + e->second[0];
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_VisitSetSorted)->Arg(10)->Arg(1000)->Arg(100000);

BENCHMARK_TEMPLATE(BM_Render, tamrix::format::FormatShellExports)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(100000)
    ->Complexity();
BENCHMARK_TEMPLATE(BM_Render, tamrix::format::FormatFishExports)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(100000)
    ->Complexity();
BENCHMARK_TEMPLATE(BM_Render, tamrix::format::FormatDotEnv)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(100000)
    ->Complexity();

}  // namespace

BENCHMARK_MAIN();
