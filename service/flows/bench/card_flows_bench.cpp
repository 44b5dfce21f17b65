// The card flows' own cost, per attempt: one card entry on a kept terminal of the scripted
// driver that answers the payment start at once with a swiped card (the payment machine from
// its start to the card data), then the card-type decisions on the payment server's answer (the
// query built, the answer read; the send itself is not timed) and the card-class decision.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/event_loop.h"
#include "libnorvik/core/kd_dev.h"
#include "libnorvik/testing/kd_scripted.h"
#include "service/core/devices.h"
#include "service/core/txn.h"
#include "service/core/txn_registry.h"
#include "service/flows/card_class.h"
#include "service/flows/card_entry.h"
#include "service/flows/card_type.h"
#include "service/flows/device_done.h"
#include "service/flows/verify_device.h"

namespace {

void run_machine(v_txn_t& txn) {
  if (txn.machine) txn.machine->run(&txn);
}

bool run_to_end(base::EventLoop& loop, v_txn_t& txn) {
  if (txn.machine->run(&txn) != base::sm::kWait) return true;
  return loop.run_until([&] { return txn.machine->finished(); }, std::chrono::seconds(5));
}

void BM_CardEntryAttemptAndDecisions(benchmark::State& state) {
  base::EventLoop loop(base::ClockMode::manual);
  loop.set_wall_time(1700000000);
  KD_init();
  {
    kd_script::Driver driver(loop);
    kd_script::Terminal& term = driver.add_ip_terminal();
    term.caps = KD_CAPS_PIN | KD_CAPS_CARDCLASS;
    term.info = base::Dict({{"serialnum", "B1"}}, true);
    term.set_default(kd_script::Op::payment_start,
                     kd_script::Answer::done(KD_RESULT_SUCCESS, {{"trackdata", "%B4111111111111111^CARD/TEST^3012101?"}}));
    v_txn_registry_t registry(loop, "8.4.1 BUILD 51439 (linux)");
    v_devices_t devices(registry, 8123);
    registry.hooks().devices = &devices;

    v_txn_t& txn = v_txn_create(registry,
                                base::Dict({{"v_device", term.v_device()}, {"v_devicetype", "ingenico_rba"},
                                            {"action", "sale"}, {"amount", "12.34"}},
                                           true),
                                {});
    // Verified as a device request, which needs no payment permissions; then a sale.
    txn.action = V_ACTION_DEVICEINFO;
    registry.uid_add("b1", txn);
    auto merchant = std::make_shared<v_merchinfo_t>();
    merchant->cardclasses = V_CARDCLASS_CREDIT | V_CARDCLASS_DEBIT;
    txn.merchinfo = merchant;
    txn.runner = run_machine;
    txn.machine = std::make_unique<v_txn_machine_t>(v_create_state_machine_verify_device());
    if (!run_to_end(loop, txn) || !txn.device) state.SkipWithError("verification did not end well");
    txn.action = V_ACTION_TXNREQUEST;

    const v_sm_def_t payment = v_create_state_machine_payment_device();
    const base::Dict answer({{"code", "AUTH"}, {"cardtype", "visa"}, {"mac_required", "false"}}, true);
    for (auto _ : state) {
      txn.swipe_tries = 0;
      txn.cardclass = 0;
      txn.machine = std::make_unique<v_txn_machine_t>(payment);
      if (!run_to_end(loop, txn) || !txn.sensitive->contains("trackdata")) {
        state.SkipWithError(("card entry did not end well: " + std::string(txn.reply.get_or("verbiage"))).c_str());
        break;
      }
      base::NextId next;
      v_state_cardtype_start(&txn, &next);
      txn.srv_req = base::Dict(true);
      txn.srv_state = v_srv_state_t::APPROVED;
      txn.srv_resp = answer;
      v_state_cardtype_end(&txn, &next);
      v_state_cardclass_enter(&txn, &next);
      benchmark::DoNotOptimize(txn.cardclass);
    }
    state.counters["payment_starts"] = static_cast<double>(term.count(kd_script::Op::payment_start));

    txn.machine = std::make_unique<v_txn_machine_t>(v_create_state_machine_device_done());
    run_to_end(loop, txn);
    v_txn_destroy(&txn);
    registry.hooks().devices = nullptr;
  }
  KD_deinit();
}
BENCHMARK(BM_CardEntryAttemptAndDecisions)->UseRealTime();

}  // namespace
