// Costs per POS request of the transaction record: making and ending a record, answering a
// status request among many running records, and the card and server-request helpers.
#include <benchmark/benchmark.h>

#include <string>

#include "base/event_loop.h"
#include "service/core/txn.h"
#include "service/core/txn_card.h"
#include "service/core/txn_match.h"
#include "service/core/txn_receipt.h"
#include "service/core/txn_registry.h"

namespace {

base::Dict sale_request(const std::string& v_id) {
  return base::Dict({{"v_action", "txnrequest"},
                     {"v_id", v_id},
                     {"username", "Merchant:Clerk"},
                     {"password", "Pa55word"},
                     {"action", "sale"},
                     {"amount", "12.34"},
                     {"v_device", "HID"},
                     {"v_devicetype", "ingenico_rba"},
                     {"invoice", "INV-0001"},
                     {"v_flags", "notip|nocashback"}},
                    true);
}

void BM_TxnCreateDestroy(benchmark::State& state) {
  // The loop is never run in these benchmarks; it only has to exist for the registry to be built
  // on it.
  base::EventLoop loop(base::ClockMode::manual);
  v_txn_registry_t registry(loop, "8.4.1 BUILD 51439 (linux)");
  const base::Dict request = sale_request("T1");
  for (auto _ : state) {
    // Each create is paired with a destroy in the same iteration, so the registry holds at most
    // this one record at a time.
    v_txn_t& txn = v_txn_create(registry, request, {});
    v_txn_destroy(&txn);
  }
}
BENCHMARK(BM_TxnCreateDestroy);

// A status request matched among state.range(0) running records.
void BM_TxnStatus(benchmark::State& state) {
  base::EventLoop loop(base::ClockMode::manual);
  v_txn_registry_t registry(loop, "8.4.1 BUILD 51439 (linux)");
  // Builds range(0) records named T0, T1, and so on, each registered under its v_id and put in the
  // PIN status, so the status request has that many running records to search.
  for (int i = 0; i < state.range(0); ++i) {
    const std::string v_id = "T" + std::to_string(i);
    v_txn_t& txn = v_txn_create(registry, sale_request(v_id), {});
    // The action is set by hand because the request is never dispatched here.
    txn.action = V_ACTION_TXNREQUEST;
    registry.uid_add(v_id, txn);
    v_status_update(txn, v_status_t::PIN, "Requesting PIN");
  }
  // Asks about T0, the first record made, with the same password as the records but the username
  // in lower case.
  base::Dict ask({{"v_action", "status"}, {"v_id", "T0"}, {"username", "merchant:clerk"}, {"password", "Pa55word"}},
                 true);
  // The status record is made once, outside the timed loop, and answered again on each iteration.
  v_txn_t& status = v_txn_create(registry, ask, {});
  for (auto _ : state) {
    // Each call writes a fresh answer into status.reply; DoNotOptimize keeps that result from
    // being discarded.
    v_txn_do_status(status);
    benchmark::DoNotOptimize(status.reply);
  }
}
BENCHMARK(BM_TxnStatus)->Arg(1)->Arg(100);

void BM_TxnAccountMasked(benchmark::State& state) {
  base::EventLoop loop(base::ClockMode::manual);
  v_txn_registry_t registry(loop, "8.4.1 BUILD 51439 (linux)");
  v_txn_t& txn = v_txn_create(registry, sale_request("T1"), {});
  // Card data goes into the record's sensitive store so the masking helper has an account to read.
  txn.sensitive->insert("trackdata", "%B4111111111111111^TEST/CARD^25121010000000000000?;4111111111111111=2512101?");
  for (auto _ : state) benchmark::DoNotOptimize(v_txn_get_account_masked(txn, true));
}
BENCHMARK(BM_TxnAccountMasked);

void BM_TxnServerRequest(benchmark::State& state) {
  base::EventLoop loop(base::ClockMode::manual);
  v_txn_registry_t registry(loop, "8.4.1 BUILD 51439 (linux)");
  v_txn_t& txn = v_txn_create(registry, sale_request("T1"), {});
  txn.sensitive->insert("trackdata", ";4111111111111111=2512101?");
  txn.sensitive->insert("ksn", "FFFF9876543210E00001");
  txn.sensitive->insert("pin", "1A2B3C4D5E6F7081");
  for (auto _ : state) {
    // Clearing first makes each iteration build the server request from empty rather than on top
    // of the previous one's fields.
    txn.srv_req.clear();
    v_txn_load_req_data_into_trevala_req(txn);
    v_txn_load_card_data_into_trevala_req(txn);
    benchmark::DoNotOptimize(txn.srv_req);
  }
}
BENCHMARK(BM_TxnServerRequest);

}  // namespace
