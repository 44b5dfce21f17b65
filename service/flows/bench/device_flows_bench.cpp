// The device flows' own cost:
// - verification of a terminal kept in the device registry, with the scripted driver answering
//   every operation at once: the device uid and in-use mark, the configuration fields, the real
//   open over a loopback connection, the terminal information and the checks, up to where the
//   request's flow would start (the close that follows is not timed);
// - EMV load data built from the four answers of the fake payment server's fixture (same shapes
//   and sizes), against a hit of the load-data cache merged into a device's load data.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/csv.h"
#include "base/event_loop.h"
#include "libnorvik/core/kd_dev.h"
#include "libnorvik/core/kd_ops.h"
#include "libnorvik/testing/kd_scripted.h"
#include "service/core/devices.h"
#include "service/core/txn.h"
#include "service/core/txn_registry.h"
#include "service/flows/device_done.h"
#include "service/flows/device_load_data.h"
#include "service/flows/verify_device.h"

namespace {

void run_machine(v_txn_t& txn) {
  if (txn.machine) txn.machine->run(&txn);
}

// Runs the record's machine until it has ended.
bool run_to_end(base::EventLoop& loop, v_txn_t& txn) {
  if (txn.machine->run(&txn) != base::sm::kWait) return true;
  return loop.run_until([&] { return txn.machine->finished(); }, std::chrono::seconds(5));
}

void BM_VerifyKeptTerminal(benchmark::State& state) {
  base::EventLoop loop(base::ClockMode::manual);
  loop.set_wall_time(1700000000);
  KD_init();
  {
    kd_script::Driver driver(loop);
    kd_script::Terminal& term = driver.add_ip_terminal();
    term.caps = KD_CAPS_CONFIRM | KD_CAPS_PRINT;
    term.info = base::Dict({{"serialnum", "B1"}}, true);
    v_txn_registry_t registry(loop, "8.4.1 BUILD 51439 (linux)");
    v_devices_t devices(registry, 8123);
    registry.hooks().devices = &devices;
    const v_sm_def_t verify = v_create_state_machine_verify_device();
    const v_sm_def_t done = v_create_state_machine_device_done();

    std::uint64_t serial = 0;
    for (auto _ : state) {
      v_txn_t& txn = v_txn_create(
          registry, base::Dict({{"v_device", term.v_device()}, {"v_devicetype", "ingenico_rba"}}, true), {});
      txn.action = V_ACTION_DEVICEINFO;
      registry.uid_add("b" + std::to_string(++serial), txn);
      txn.merchinfo = std::make_shared<v_merchinfo_t>();
      txn.runner = run_machine;
      txn.machine = std::make_unique<v_txn_machine_t>(verify);
      if (!run_to_end(loop, txn) || !txn.device) state.SkipWithError("verification did not end well");

      state.PauseTiming();
      txn.machine = std::make_unique<v_txn_machine_t>(done);
      run_to_end(loop, txn);
      v_txn_destroy(&txn);
      state.ResumeTiming();
    }
    state.counters["devices_created"] = static_cast<double>(term.created().size());
    registry.hooks().devices = nullptr;
  }
  KD_deinit();
}
BENCHMARK(BM_VerifyKeptTerminal)->UseRealTime();

// ---- Load data ----------------------------------------------------------------------------------

std::string hex(std::size_t bytes, char digit) { return std::string(bytes * 2, digit); }

const std::string& capks_csv() {
  static const std::string text = [] {
    std::string t = "rid,key_index,modulus,exponent,checksum\r\n";
    for (const char* row : {"A000000003,92", "A000000004,F1", "A000000025,C8"}) {
      t += std::string(row) + "," + hex(144, 'B') + ",03," + hex(20, 'C') + "\r\n";
    }
    return t;
  }();
  return text;
}

const std::string aids_csv =
    "aid,description,aid_version,partial_matching\r\n"
    "A0000000031010,VISA CREDIT,008C,1\r\nA0000000041010,MASTERCARD,0002,1\r\nA000000025010801,AMEX,0001,1\r\n";

const std::string cardparams_csv =
    "rid_or_aid,is_contactless,offline_floor_limit,threshold_value_biased,max_percent_biased,target_percent_random,"
    "tac_default,tac_deny,tac_online,default_ddol,default_tdol,term_ctls_rcpt_req,term_option_status,term_trans_info,"
    "merch_type_ind,ctls_floor_limit,ctls_nocvm_limit,ctls_msr_aid_version,ctls_aid_version_list,ctls_default_udol,"
    "termcaps,pinbypass_allowed\r\n"
    "A000000003,false,0,0,0,0,DC4000A800,0010000000,DC4004F800,9F3704,9F0802,0,,,,,,,,,E0F8C8,1\r\n"
    "A000000003,true,0,0,0,0,DC4000A800,0010000000,DC4004F800,9F3704,9F0802,1,,,,5000,2500,,,,E0F8C8,1\r\n"
    "A000000004,false,0,0,0,0,DC4000A800,0010000000,DC4004F800,9F3704,9F0802,0,,,,,,,,,E0F8C8,1\r\n";

const base::Dict& termparams() {
  static const base::Dict answer({{"code", "AUTH"}, {"countrycode", "0840"}, {"currencycode", "0840"},
                                  {"currencyexp", "2"}, {"termcaps", "E0F8C8"}, {"addltermcaps", "F000F0A001"},
                                  {"termtype", "22"}, {"loa_id", "LOA-1"}},
                                 true);
  return answer;
}

std::unique_ptr<KD_load_t> build() {
  auto ld = KD_load_create();
  base::Csv rows;
  rows.parse(capks_csv());
  v_ld_add_capks(*ld, rows);
  rows.parse(aids_csv);
  v_ld_add_aids(*ld, rows);
  rows.parse(cardparams_csv);
  v_ld_add_cardparams(*ld, rows);
  v_ld_add_termparams(*ld, termparams());
  return ld;
}

void BM_LoadDataBuild(benchmark::State& state) {
  for (auto _ : state) {
    auto ld = build();
    benchmark::DoNotOptimize(ld.get());
  }
}
BENCHMARK(BM_LoadDataBuild);

// A cache hit: the look-up by the terminal's load id, and the merge into the device's own load
// data (presets and configuration fields), as a kept device gets it on every verification.
void BM_LoadDataCacheHit(benchmark::State& state) {
  base::EventLoop loop(base::ClockMode::manual);
  v_txn_registry_t registry(loop, "8.4.1 BUILD 51439 (linux)");
  v_device_loads_t loads(loop);
  v_txn_t& txn = v_txn_create(registry, base::Dict(true), {});
  txn.devinfo.set("serialnum", "B1");
  loads.get_device_load("B1").load_id = "LD1";
  loads.save_ld(txn, build());
  std::unique_ptr<KD_load_t> device = KD_load_create();
  KD_load_set_emvfield(device.get(), "", KD_EMVFIELD_CTLS_FLOOR_LIMIT, "9999.99", true);
  KD_load_set_configfield(device.get(), KD_CONFIGFIELD_IDLE_MESSAGE, "Welcome");
  for (auto _ : state) {
    KD_load_merge(device, loads.get_ld(txn));
    benchmark::DoNotOptimize(device.get());
  }
  v_txn_destroy(&txn);
}
BENCHMARK(BM_LoadDataCacheHit);

}  // namespace
