/*
 * Measures how fast v_enc_dict_t stores a value under a key and gives it back, for 16- and
 * 100-byte values, reporting throughput in value bytes per iteration.
 */
#include "service/core/enc_dict.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// 16 characters: a card number; 100: a track or an EMV data blob.
void BM_EncDictInsert(benchmark::State& state) {
  const std::string value(static_cast<std::size_t>(state.range(0)), '4');
  v_enc_dict_t dict;
  for (auto _ : state) {
    // Every iteration inserts under the same key "account", so after the first pass each insert
    // meets a duplicate key.
    benchmark::DoNotOptimize(dict.insert("account", value));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncDictInsert)->Arg(16)->Arg(100);

void BM_EncDictGet(benchmark::State& state) {
  const std::string value(static_cast<std::size_t>(state.range(0)), '4');
  v_enc_dict_t dict;
  dict.insert("account", value);
  for (auto _ : state) {
    auto plain = dict.get("account");
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncDictGet)->Arg(16)->Arg(100);

}  // namespace
