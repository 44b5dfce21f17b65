/*
 * Benchmarks base::Dict insertion and lookup with generated keys "key_0", "key_1" and so on, at a
 * few dozen and a few hundred entries, with the constructor's boolean argument both set and clear.
 * The insert case builds a fresh dict on every iteration, while the lookup case fills one dict
 * once and then cycles through its keys.
 */
#include "base/dict.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// A POS request has a few dozen keys; measure at that size and a larger one.
std::vector<std::string> make_keys(int n) {
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) keys.push_back("key_" + std::to_string(i));
  return keys;
}

void BM_DictInsert(benchmark::State& state) {
  const auto keys = make_keys(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Constructed inside the timed loop, so each iteration pays for building the dict as well as
    // the inserts.
    base::Dict d(state.range(1) != 0);
    for (const auto& k : keys) d.set(k, "value");
    benchmark::DoNotOptimize(d);
  }
  // One item per key inserted, so the rate reads as inserts per second.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// Each Args pair is {key count, constructor flag}.
BENCHMARK(BM_DictInsert)->Args({16, 1})->Args({64, 1})->Args({32, 0})->Args({32, 1})->Args({256, 0});

void BM_DictGet(benchmark::State& state) {
  const auto keys = make_keys(static_cast<int>(state.range(0)));
  base::Dict d(state.range(1) != 0);
  for (const auto& k : keys) d.set(k, "value");
  std::size_t i = 0;
  for (auto _ : state) {
    // The modulo cycles through every key in order: with 32 keys, iteration 33 asks for key_0
    // again.
    benchmark::DoNotOptimize(d.get(keys[i++ % keys.size()]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DictGet)->Args({32, 0})->Args({32, 1})->Args({256, 0});

}  // namespace
