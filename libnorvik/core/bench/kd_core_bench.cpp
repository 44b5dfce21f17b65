#include "libnorvik/core/kd_load.h"
#include "libnorvik/core/kd_log.h"
#include "libnorvik/core/kd_msg.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

void BM_MsgToString(benchmark::State& state) {
  std::uint32_t id = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(KD_msg_to_string(KD_LANG_FR, KD_msg_t{id % 90 + 1}));
    ++id;
  }
}
BENCHMARK(BM_MsgToString);

// A load set the size of a real one: 8 RIDs with 4 AIDs each, 20 fields per table. The worst
// look-up is a contactless one that falls through every level to the terminal.
std::unique_ptr<KD_load_t> big_load() {
  auto ld = KD_load_create();
  for (int r = 0; r < 8; ++r) {
    char rid[24];
    std::snprintf(rid, sizeof rid, "A0000000%02d", r);
    for (int a = 0; a < 4; ++a) {
      const std::string aid = std::string(rid) + std::to_string(1010 + a);
      for (std::uint32_t f = 1; f <= 20; ++f) {
        KD_load_set_emvfield(ld.get(), aid, KD_emvfield_t{f}, "00", true);
        KD_load_set_emvfield(ld.get(), aid, KD_emvfield_t{f}, "00", false);
      }
    }
    for (std::uint32_t f = 1; f <= 20; ++f) KD_load_set_emvfield(ld.get(), rid, KD_emvfield_t{f}, "00", false);
  }
  KD_load_set_emvfield(ld.get(), "", KD_EMVFIELD_LOAD_ID, "L1", false);
  return ld;
}

void BM_LoadGetField(benchmark::State& state) {
  const auto ld = big_load();
  const bool fall_through = state.range(0) != 0;
  const KD_emvfield_t field = fall_through ? KD_EMVFIELD_LOAD_ID : KD_EMVFIELD_TERMCAPS;
  for (auto _ : state) benchmark::DoNotOptimize(KD_load_get_emvfield(ld.get(), "A0000000071013", field, true));
}
BENCHMARK(BM_LoadGetField)->Arg(0)->Arg(1);

void BM_LoadDuplicate(benchmark::State& state) {
  const auto ld = big_load();
  for (auto _ : state) benchmark::DoNotOptimize(KD_load_duplicate(ld.get()));
}
BENCHMARK(BM_LoadDuplicate);

struct Dev : KD_log_dev_t {};

// A device without outputs must cost next to nothing per line; with a memory buffer taking
// other levels, the line is still dropped before formatting.
void BM_DevLogNoOutput(benchmark::State& state) {
  KD_init_logging();
  {
    Dev dev;
    if (state.range(0) != 0) KD_dev_logging_enable_buffer(&dev, KD_LOG_ERROR, 4096);
    for (auto _ : state) KD_dev_log(&dev, KD_LOG_DEBUG, "State: %s %d", "waiting", 42);
  }
  KD_deinit_logging();
}
BENCHMARK(BM_DevLogNoOutput)->Arg(0)->Arg(1);

void BM_DevLogToBuffer(benchmark::State& state) {
  KD_init_logging();
  {
    Dev dev;
    KD_dev_logging_enable_buffer(&dev, KD_LOG_ALL, 1 << 16);
    for (auto _ : state) KD_dev_log(&dev, KD_LOG_DEBUG, "State: %s %d", "waiting", 42);
  }
  KD_deinit_logging();
}
BENCHMARK(BM_DevLogToBuffer);

}  // namespace
