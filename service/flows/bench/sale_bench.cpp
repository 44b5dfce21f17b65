// A whole sale in the service, from the POS request to its reply and the terminal's release, with
// terminals of the scripted driver answering every operation at once (a swiped credit card) and
// the fake payment server over TLS on loopback (password check, merchant information, card type,
// the sale):
// - one sale after another on one terminal: latency per sale;
// - 16 terminals at once, a sale on each: sales per second;
// Each reports the service's own CPU time per sale (this process; the payment server is another).
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/event_loop.h"
#include "libnorvik/core/kd_dev.h"
#include "libnorvik/testing/kd_scripted.h"
#include "service/core/comm_dispatch.h"
#include "service/core/comm_trevala.h"
#include "service/core/devices.h"
#include "service/core/seams.h"
#include "service/core/settings.h"
#include "service/core/startup.h"
#include "service/core/txn.h"
#include "service/core/txn_registry.h"
#include "service/core/txn_service.h"
#include "service/flows/merchinfo.h"
#include "service/flows/trevala_send.h"
#include "tools/fake_trevala/fake_trevala_process.h"

namespace {

constexpr std::string_view version = "8.4.1 BUILD 51439 (linux)";
constexpr std::string_view track = ";4111111111111111=30121010000000000?";

class Sink : public v_reply_sink_t {
public:
  void send_reply(const base::Dict& reply, const std::string*) override {
    ok = reply.get_or("v_errorcode") == "SUCCESS";
    if (!ok) why = std::string(reply.get_or("v_errorcode")) + ": " + std::string(reply.get_or("verbiage"));
    ++replies;
  }
  int replies = 0;
  bool ok = false;
  std::string why;
};

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The service's parts for sales: settings pointing at the fake server, the link, the registries,
// the merchant information and the scripted terminals.
class SaleRig {
public:
  explicit SaleRig(int terminals) : loop_(base::ClockMode::manual), registry_(loop_, std::string(version)) {
    std::string templ = (std::filesystem::temp_directory_path() / "sale_bench_XXXXXX").string();
    if (::mkdtemp(templ.data())) dir_ = templ;
    const auto ini = dir_ / "vantrel.ini";
    std::ofstream(ini) << "[vantrel]\nport=8123\n[trevala]\nhost=127.0.0.1\nport=" << server_.port()
                       << "\nssl_cert_validate=none\n";
    v_read_conf(ini.string(), 0);
    comm_trevala_init();
    loop_.set_wall_time(1700000000);
    registry_.hooks().srv_timeout = trans_timeout_callback;
    v_merchinfo_init();
    KD_init();
    driver_ = std::make_unique<kd_script::Driver>(loop_);
    devices_ = std::make_unique<v_devices_t>(registry_, 8123);
    registry_.hooks().devices = devices_.get();
    for (int i = 0; i < terminals; ++i) {
      kd_script::Terminal& term = driver_->add_ip_terminal();
      // No free-text display: the outcome message would hold the terminal two seconds of the clock.
      term.caps = KD_CAPS_SIGNATURE | KD_CAPS_PIN | KD_CAPS_KEYED;
      term.info = base::Dict({{"serialnum", "B" + std::to_string(i)}}, true);
      term.set_default(kd_script::Op::payment_start, kd_script::Answer::done(KD_RESULT_SUCCESS, {{"trackdata", track}}));
      terminals_.push_back(&term);
    }
  }
  ~SaleRig() {
    registry_.hooks().devices = nullptr;
    devices_.reset();
    driver_.reset();
    KD_deinit();
    v_merchinfo_deinit();
    comm_trevala_deinit();
    v_settings_destroy();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool running() const { return server_.running() && !dir_.empty(); }
  // Why the last sales() failed.
  const std::string& why() const { return why_; }

  // A sale on each terminal at once; true when every one was approved and its record ended.
  bool sales() {
    std::vector<std::shared_ptr<Sink>> sinks;
    std::vector<v_txn_ref_t> refs;
    for (kd_script::Terminal* term : terminals_) {
      auto sink = std::make_shared<Sink>();
      base::Dict request({{"username", "u1:clerk"}, {"password", "pw"}, {"v_action", "txnrequest"},
                          {"action", "sale"}, {"amount", "12.34"}, {"v_device", term->v_device()},
                          {"v_devicetype", "ingenico_rba"}},
                         true);
      refs.push_back(comm_start_txn(registry_, std::move(request), sink).ref());
      sinks.push_back(std::move(sink));
    }
    const bool ended = loop_.run_until([&] {
      for (const v_txn_ref_t& ref : refs) {
        if (registry_.find(ref)) return false;
      }
      return true;
    }, std::chrono::seconds(30));
    for (const auto& sink : sinks) {
      if (sink->replies != 1 || !sink->ok) {
        why_ = sink->replies == 1 ? sink->why : "no reply";
        return false;
      }
    }
    if (!ended) why_ = "a record did not end";
    return ended;
  }

private:
  fake_trevala::FakeTrevala server_;
  std::filesystem::path dir_;
  base::EventLoop loop_;
  v_txn_registry_t registry_;
  std::unique_ptr<kd_script::Driver> driver_;
  std::unique_ptr<v_devices_t> devices_;
  std::vector<kd_script::Terminal*> terminals_;
  std::string why_;
};

void run_sales(benchmark::State& state, int terminals) {
  const char* argv[] = {"/tmp/VantrelHeadless"};
  v_setup_argv0(1, argv);
  {
    SaleRig rig(terminals);
    if (!rig.running() || !rig.sales()) {  // the first sale connects and fetches the merchant
      state.SkipWithError(("the rig did not run a sale: " + rig.why()).c_str());
      destroy_argv0();
      return;
    }
    const double cpu_start = cpu_seconds();
    for (auto _ : state) {
      if (!rig.sales()) {
        state.SkipWithError(("a sale was not approved: " + rig.why()).c_str());
        break;
      }
    }
    const double sales = static_cast<double>(state.iterations()) * terminals;
    state.SetItemsProcessed(static_cast<std::int64_t>(sales));
    state.counters["service_cpu_us_per_sale"] = sales > 0 ? (cpu_seconds() - cpu_start) * 1e6 / sales : 0;
  }
  destroy_argv0();
}

void BM_SaleOneTerminal(benchmark::State& state) { run_sales(state, 1); }
BENCHMARK(BM_SaleOneTerminal)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SaleSixteenTerminals(benchmark::State& state) { run_sales(state, 16); }
BENCHMARK(BM_SaleSixteenTerminals)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
