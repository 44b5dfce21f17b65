// The cost of a chip sale on an XPI terminal: reading C33 and C36 into "icc", and the CPU time
// of a whole sale (payment start, continue, complete) against the in-process simulator on a
// manual clock.
#include "xpi_sim.h"

#include "libnorvik/core/kd_icc.h"
#include "libnorvik/core/kd_load.h"
#include "libnorvik/core/kd_ops.h"
#include "libnorvik/xpi/xpi_replies.h"

#include "base/codec.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

// The bodies (after the code) of the simulator's default card.
const base::Bytes kC33 = *base::hex_decode(
    "0000C200C20131E236" "9F2608A1A2A3A4A5A6A7A89F2701809F100706010A03A000009F02060000000012349F3403420300"
    "9A032612129C01009F33036068C8" "00");
const base::Bytes kC36 = *base::hex_decode(
    "0000E243" "5F2A0208408202200095050000000000" "9A032612129C01009F02060000000012349F03060000000000009F0607"
    "A00000000310109F100706010A03A000009F1A020840");

void BM_XpiC33C36IntoIcc(benchmark::State& state) {
  for (auto _ : state) {
    base::Dict results(true);
    KD_icc_set(results, "4F07A0000000031010", false);
    KD_xpi_card_read_t c33, c36;
    if (!KD_xpi_read_c33(kC33, c33) || !KD_xpi_read_c36(kC36, c36)) state.SkipWithError("not read");
    KD_icc_set(results, c33.tlv, true);
    KD_icc_set(results, c36.tlv, true);
    benchmark::DoNotOptimize(results);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_XpiC33C36IntoIcc);

struct Done {
  int count = 0;
  KD_result_t result = KD_RESULT_NONE;
  static void cb(KD_result_t result, base::Dict&, void* arg) {
    auto* done = static_cast<Done*>(arg);
    ++done->count;
    done->result = result;
  }
};

// One sale per iteration; the clock moves 10 ms whenever the loop has waited 5 ms for nothing
// (the pseudo-terminal's real latency must stay well inside the commands' timeouts).
void BM_XpiChipSale(benchmark::State& state) {
  KD_init();
  base::EventLoop loop{base::ClockMode::manual};
  xpisim::XpiSim sim(loop);
  std::string error;
  if (!sim.terminal().open_pty("", error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  sim.state().card.presentation = xpisim::Presentation::insert;
  auto load = KD_load_create();
  KD_load_set_configfield(load.get(), KD_CONFIGFIELD_IDLE_MESSAGE, "WELCOME");
  KD_load_set_emvfield(load.get(), "A0000000031010", KD_EMVFIELD_TERMCAPS, "E0F8C8", false);
  auto dev = KD_create(loop, KD_CONN_SERIAL, KD_DEV_TYPE_VERIFONE_VX, sim.terminal().pty_path(), load.get(), 0);
  auto pump = [&](const Done& done) {
    for (int steps = 0; done.count == 0 && steps < 5000; ++steps) {
      if (!loop.run_until([&] { return done.count > 0; }, std::chrono::milliseconds(5))) loop.advance(10);
    }
    return done.count > 0 && done.result == KD_RESULT_SUCCESS;
  };
  Done opened;
  KD_open(dev.get(), Done::cb, &opened);
  if (!pump(opened)) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    Done started, continued, completed;
    KD_dev_payment_start(dev.get(), KD_TRANTYPE_PURCHASE, 1234, KD_INTERFACE_CONTACT, -1, Done::cb, nullptr, &started);
    bool ok = pump(started);
    KD_dev_payment_continue(dev.get(), 1234, false, Done::cb, nullptr, &continued);
    ok = ok && pump(continued);
    KD_dev_payment_complete(dev.get(), "8A023030", Done::cb, nullptr, &completed);
    ok = ok && pump(completed);
    if (!ok) {
      state.SkipWithError("sale failed");
      break;
    }
  }
  dev.reset();
  KD_deinit();
}
BENCHMARK(BM_XpiChipSale)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
