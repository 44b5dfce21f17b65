// The device lists' cost: devicetypes and hidlist round trips through the real VantrelHeadless
// against a ping on the same connection (the difference is the list itself), and one hidapi
// enumeration on this machine (what hidlist does three times, once per id record).
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <string>

#include "base/hid.h"
#include "service/core/bench/headless_program.h"
#include "service/core/tests/comm_test_client.h"

namespace {

bench::HeadlessProgram& program() {
  static bench::HeadlessProgram p;
  return p;
}

comm_test::Client& client() {
  static comm_test::Client c("127.0.0.1", program().port(), true);
  return c;
}

void round_trips(benchmark::State& state, const std::string& request) {
  if (!client().ok()) {
    state.SkipWithError("no connection");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    client().send(request);
    const std::string reply = client().reply();
    if (reply.empty()) state.SkipWithError("no reply");
    bytes = reply.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void BM_ProgramPing(benchmark::State& state) { round_trips(state, comm_test::frame("1", "v_action=ping\r\n")); }
BENCHMARK(BM_ProgramPing)->UseRealTime();

void BM_ProgramDeviceTypes(benchmark::State& state) {
  round_trips(state, comm_test::frame("1", "v_action=devicetypes\r\n"));
}
BENCHMARK(BM_ProgramDeviceTypes)->UseRealTime();

void BM_ProgramHidList(benchmark::State& state) { round_trips(state, comm_test::frame("1", "v_action=hidlist\r\n")); }
BENCHMARK(BM_ProgramHidList)->UseRealTime();

void BM_HidapiEnumeration(benchmark::State& state) {
  const auto backend = base::make_system_hid_backend();
  constexpr std::array<std::uint16_t, 5> rba_products{0x71, 0x72, 0x73, 0x74, 0x76};
  for (auto _ : state) benchmark::DoNotOptimize(backend->enumerate(0x0B00, rba_products));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HidapiEnumeration)->UseRealTime();

}  // namespace
