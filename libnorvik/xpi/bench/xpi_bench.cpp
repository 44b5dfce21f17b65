// The XPI driver's cost: the unwrapper on short and long length-prefixed replies, whole and
// arriving byte by byte (next to the core's default STX/ETX reader on the same bytes), and the
// CPU time of one open against the in-process simulator on a manual clock.
#include "xpi_sim.h"

#include "libnorvik/core/kd_load.h"
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/core/kd_ops.h"
#include "libnorvik/xpi/xpi_message.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

// A C33 reply with `data_bytes` of data behind its length, framed.
std::string c33_frame(std::size_t data_bytes) {
  std::string payload = "C3300";
  payload += static_cast<char>(data_bytes >> 8);
  payload += static_cast<char>(data_bytes & 0xFF);
  for (std::size_t i = 0; i < data_bytes; ++i) payload += static_cast<char>('A' + i % 26);  // no ETX: both readers apply
  return xpisim::frame(payload);
}

using Unwrapper = int (*)(KD_dev_t*, base::Buffer&, base::Buffer&, int);

void run_whole(benchmark::State& state, Unwrapper unwrap) {
  const std::string bytes = c33_frame(static_cast<std::size_t>(state.range(0)));
  base::Buffer message;
  for (auto _ : state) {
    base::Buffer in(bytes);
    message.clear();
    if (unwrap(nullptr, in, message, 2) != 0) state.SkipWithError("not taken");
    benchmark::DoNotOptimize(message);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

// Each byte arrives on its own and the reader is asked again, as on a slow serial line.
void run_bytewise(benchmark::State& state, Unwrapper unwrap) {
  const std::string bytes = c33_frame(static_cast<std::size_t>(state.range(0)));
  base::Buffer message;
  for (auto _ : state) {
    base::Buffer in;
    message.clear();
    int code = 1;
    for (char c : bytes) {
      in.push_back(static_cast<std::uint8_t>(c));
      code = unwrap(nullptr, in, message, 2);
    }
    if (code != 0) state.SkipWithError("not taken");
    benchmark::DoNotOptimize(message);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void BM_XpiUnwrapperWhole(benchmark::State& state) { run_whole(state, KD_dev_xpi_unwrapper); }
void BM_CoreUnwrapperWhole(benchmark::State& state) { run_whole(state, KD_messaging_fan_unwrap); }
void BM_XpiUnwrapperBytewise(benchmark::State& state) { run_bytewise(state, KD_dev_xpi_unwrapper); }
void BM_CoreUnwrapperBytewise(benchmark::State& state) { run_bytewise(state, KD_messaging_fan_unwrap); }

BENCHMARK(BM_XpiUnwrapperWhole)->Arg(5)->Arg(4096);
BENCHMARK(BM_CoreUnwrapperWhole)->Arg(5)->Arg(4096);
BENCHMARK(BM_XpiUnwrapperBytewise)->Arg(5)->Arg(4096);
BENCHMARK(BM_CoreUnwrapperBytewise)->Arg(5)->Arg(4096);

struct Done {
  int count = 0;
  KD_result_t result = KD_RESULT_NONE;
  static void cb(KD_result_t result, base::Dict&, void* arg) {
    auto* done = static_cast<Done*>(arg);
    ++done->count;
    done->result = result;
  }
};

// Open and close against the simulator over a pseudo-terminal on one manual-clock loop; the
// clock moves 10 ms whenever the loop has nothing to do (the driver delays each write 50 ms).
void BM_XpiOpen(benchmark::State& state) {
  KD_init();
  base::EventLoop loop{base::ClockMode::manual};
  xpisim::XpiSim sim(loop);
  std::string error;
  if (!sim.terminal().open_pty("", error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  auto load = KD_load_create();
  KD_load_set_configfield(load.get(), KD_CONFIGFIELD_IDLE_MESSAGE, "WELCOME");
  auto dev = KD_create(loop, KD_CONN_SERIAL, KD_DEV_TYPE_VERIFONE_VX, sim.terminal().pty_path(), load.get(), 0);
  auto pump = [&](const Done& done) {
    for (int steps = 0; done.count == 0 && steps < 2000; ++steps) {
      if (!loop.run_until([&] { return done.count > 0; }, std::chrono::milliseconds(2))) loop.advance(10);
    }
    return done.count > 0;
  };
  for (auto _ : state) {
    Done opened;
    KD_open(dev.get(), Done::cb, &opened);
    if (!pump(opened) || opened.result != KD_RESULT_SUCCESS) {
      state.SkipWithError("open failed");
      break;
    }
    state.PauseTiming();
    Done closed;
    KD_close(dev.get(), Done::cb, &closed);
    pump(closed);
    state.ResumeTiming();
  }
  dev.reset();
  KD_deinit();
}
BENCHMARK(BM_XpiOpen)->Unit(benchmark::kMillisecond);

}  // namespace
