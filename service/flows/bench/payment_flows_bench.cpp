// The payment flows' own cost:
// - one card send's work on the service side, per transaction: the payment request built from
//   the card data and the POS request, then a typical approved answer read into the reply (the
//   send itself is not timed here);
// - a reversal round trip against the fake payment server over TLS on loopback: the reversal
//   machine from its request to the parsed approval.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/event_loop.h"
#include "service/core/comm_trevala.h"
#include "service/core/seams.h"
#include "service/core/settings.h"
#include "service/core/startup.h"
#include "service/core/txn.h"
#include "service/core/txn_registry.h"
#include "service/flows/cardsend.h"
#include "service/flows/reversal.h"
#include "service/flows/trevala_send.h"
#include "tools/fake_trevala/fake_trevala_process.h"

namespace {

constexpr std::string_view version = "8.4.1 BUILD 51439 (linux)";

base::Dict sale_request() {
  return base::Dict({{"username", "u1:clerk"}, {"action", "sale"}, {"amount", "12.34"}, {"tax", "1.00"},
                     {"ordernum", "A-1001"}, {"v_device", "IP:127.0.0.1:1"}, {"v_devicetype", "ingenico_rba"}},
                    true);
}

base::Dict approved_answer() {
  return base::Dict({{"code", "AUTH"}, {"verbiage", "Approved"}, {"ttid", "4711"}, {"auth", "A04711"},
                     {"cardtype", "VISA"}, {"account", "XXXXXXXXXXXX1111"}, {"authamount", "14.84"},
                     {"rcpt_resp_code", "00"}, {"rcpt_emv_cvm", "sig"}, {"mac", "0011223344556677"},
                     {"macdata", "AAECAwQFBgcICQoLDA0ODw=="}, {"icc", "910A1122334455667788"}},
                    true);
}

void BM_CardSendRequestAndAnswer(benchmark::State& state) {
  base::EventLoop loop(base::ClockMode::manual);
  v_txn_registry_t registry(loop, std::string(version));
  const base::Dict answer = approved_answer();
  for (auto _ : state) {
    v_txn_t& txn = v_txn_create(registry, sale_request(), {});
    txn.action = V_ACTION_TXNREQUEST;
    txn.cardclass = V_CARDCLASS_CREDIT;
    txn.card_read = V_CARDREAD_CHIP;
    txn.tip = "1.50";
    txn.sensitive->insert("icc", "5F2A0208405F3401019F02060000000012349F2608AABBCCDDEEFF0011");
    txn.sensitive->insert("e_trackdata", "ENCRYPTED-TRACK-DATA-0123456789ABCDEF");
    base::NextId next;
    v_state_cardsend_start(&txn, &next);
    txn.srv_state = v_srv_state_t::APPROVED;
    txn.srv_resp = answer;
    v_state_cardsend_end(&txn, &next);
    benchmark::DoNotOptimize(txn.reply.size());
    v_txn_destroy(&txn);
  }
}
BENCHMARK(BM_CardSendRequestAndAnswer);

void run_machine(v_txn_t& txn) {
  if (txn.machine) txn.machine->run(&txn);
}

void BM_ReversalRoundTrip(benchmark::State& state) {
  fake_trevala::FakeTrevala server;
  if (!server.running()) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  server.set_rules(R"({"rules": [{"match": {"action": "reversal"}, "reply": {"code": "AUTH", "ttid": "9"}}]})");
  std::string templ = (std::filesystem::temp_directory_path() / "payment_bench_XXXXXX").string();
  if (!::mkdtemp(templ.data())) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::filesystem::path dir = templ;
  std::filesystem::create_directories(dir / "bin");
  const std::string program = (dir / "bin" / "VantrelHeadless").string();
  const char* argv[] = {program.c_str()};
  v_setup_argv0(1, argv);
  std::ofstream(dir / "vantrel.ini") << "[vantrel]\nport=8123\n[trevala]\nhost=127.0.0.1\nport=" << server.port()
                                     << "\nssl_cert_validate=none\n";
  v_read_conf((dir / "vantrel.ini").string(), 0);
  comm_trevala_init();
  {
    base::EventLoop loop;
    v_txn_registry_t registry(loop, std::string(version));
    registry.hooks().srv_timeout = trans_timeout_callback;
    const v_sm_def_t reversal = v_create_state_machine_reversal();
    // One reversal of an approved credit sale, to its parsed answer; true when it was approved.
    const auto reverse_once = [&] {
      v_txn_t& txn = v_txn_create(registry, sale_request(), {});
      txn.action = V_ACTION_TXNREQUEST;
      txn.cardclass = V_CARDCLASS_CREDIT;
      txn.outcome = v_outcome_t::APPROVED;
      txn.ttid = "4711";
      txn.reversal_reason = "CLERKCANCEL";
      txn.machine = std::make_unique<v_txn_machine_t>(reversal);
      txn.runner = run_machine;
      txn.machine->run(&txn);
      const bool ok = loop.run_until([&] { return txn.machine->finished(); }, std::chrono::seconds(10)) &&
                      (txn.flowflags & V_FLOWFLAG_REVERSED) != 0;
      v_txn_destroy(&txn);
      return ok;
    };
    // The connection and its TLS handshake are made once, untimed, as the service keeps them.
    if (!reverse_once()) state.SkipWithError("reversal not approved");
    for (auto _ : state) {
      if (!reverse_once()) {
        state.SkipWithError("reversal not approved");
        break;
      }
    }
    comm_trevala_deinit();
  }
  v_settings_destroy();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_ReversalRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
