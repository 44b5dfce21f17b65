// The IP server's cost: from a terminal's connect to its identification, as many terminals
// dialling in at once as may wait to be identified, and borrowing a dial-in connection for one framed exchange compared with
// the same exchange on a device that connects to its terminal itself. The terminals run on their
// own loop thread; the devices on the benchmark's loop; the server on its own.
#include "fake_terminal.h"
#include "base/thread.h"
#include "libnorvik/core/kd_driver.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/core/kd_ipserver.h"
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/core/kd_ops.h"
#include "libnorvik/testing/kd_done.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <fstream>

namespace {

using base::NextId;

enum Key : std::uint64_t { kSend = 1 };

int st_send(KD_dev_t* dev, NextId*) {
  const auto text = dev->store.get_text(kSend).value_or("");
  KD_messaging_add_message(dev, base::as_bytes(text));
  KD_op_timeout_start(dev, 5000);
  return base::sm::kNext;
}

// "SERIAL <sn>" gives "serialnum"; any other reply goes to "reply".
int st_reply(KD_dev_t* dev, NextId*) {
  auto m = KD_messaging_get_message(dev);
  if (!m) return base::sm::kWait;
  const std::string_view text = m->view();
  if (text.starts_with("SERIAL ")) {
    KD_dev_results(dev).set("serialnum", text.substr(7));
  } else {
    KD_dev_results(dev).set("reply", text);
  }
  return base::sm::kNext;
}

KD_flow_def_t exchange_flow() {
  static const auto def = Builder("Exchange")
                              .add_state(1, "Sending", st_send)
                              .add_state(2, "Waiting for the reply", st_reply)
                              .build();
  return def;
}

KD_result_t exchange(KD_dev_t* dev, const char* text) {
  dev->store.set_text(kSend, text);
  KD_dev_set_flow(dev, exchange_flow());
  return KD_RESULT_SUCCESS;
}

bool create(KD_dev_t* dev) {
  dev->ops.open_ipclient = [](KD_dev_t* d) { return exchange(d, "SERIAL"); };
  dev->ops.heartbeat = [](KD_dev_t* d) { return exchange(d, "PING"); };
  return true;
}

KD_driver_t bench_driver() {
  KD_driver_t d = *KD_driver_find(KD_DEV_TYPE_INGENICO_RBA);
  d.create = create;
  return d;
}

using kd_testing::Done;

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

struct Rig {
  Rig() {
    KD_driver_set_for_test(KD_DEV_TYPE_INGENICO_RBA, &driver);
    KD_init();
    KD_ipserver_set_heartbeat_ms(0);
    std::string error;
    KD_ipserver_start(KD_DEV_TYPE_INGENICO_RBA, 0, 4, &error);
    port = KD_ipserver_ports(KD_DEV_TYPE_INGENICO_RBA).at(0);
  }
  ~Rig() {
    drop_terminals();
    KD_deinit();
    KD_driver_set_for_test(KD_DEV_TYPE_INGENICO_RBA, nullptr);
  }

  // `n` terminals dial in, serial numbers SN0.. (or each listens on TCP with `listen`).
  void add_terminals(int n, bool listen = false) {
    terminal_thread.call([&] {
      for (int i = 0; i < n; ++i) {
        auto& t = *terminals.emplace_back(std::make_unique<faketerm::FakeTerminal>(terminal_thread.loop()));
        t.add_rule({"SERIAL", {"SERIAL SN" + std::to_string(terminals.size() - 1)}, 0, {}});
        t.add_rule({"PING", {"PONG"}, 0, {}});
        std::string error;
        if (listen) {
          t.listen_tcp(0, error);
        } else {
          t.dial("127.0.0.1", port, false, "", error);
        }
      }
    });
  }
  void drop_terminals() {
    terminal_thread.call([&] { terminals.clear(); });
  }
  bool wait_counts(const std::function<bool(const KD_ipserver_counts_t&)>& pred) {
    return loop.run_until([&] { return pred(KD_ipserver_counts()); }, std::chrono::seconds(60));
  }

  KD_driver_t driver = bench_driver();
  std::uint16_t port = 0;
  base::EventLoop loop;
  base::LoopThread terminal_thread{"bench-terms"};
  std::vector<std::unique_ptr<faketerm::FakeTerminal>> terminals;
};

// From the terminal's connect to its serial number in the registry.
void BM_ConnectToIdentified(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    rig.add_terminals(1);
    rig.wait_counts([](const auto& c) { return c.serials == 1 && c.busy == 0; });
    state.PauseTiming();
    rig.drop_terminals();
    KD_ipserver_heartbeat_now();  // the hung-up client goes
    rig.wait_counts([](const auto& c) { return c.clients == 0 && c.serials == 0; });
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ConnectToIdentified)->Unit(benchmark::kMillisecond)->UseRealTime();

// As many terminals dialling in at once as may wait to be identified (more would be refused or
// closed, and these never dial again), until all are identified; the resident memory each client
// adds (connection, client record, IP-server device).
void BM_FullHouseDialIn(benchmark::State& state) {
  constexpr int kTerminals = KD_IPSERVER_MAX_PENDING;
  Rig rig;
  double per_client = 0;
  for (auto _ : state) {
    const std::size_t before = resident_bytes();
    rig.add_terminals(kTerminals);
    rig.wait_counts([](const auto& c) { return c.serials == kTerminals && c.busy == 0; });
    per_client = static_cast<double>(resident_bytes() - before) / kTerminals;
    state.PauseTiming();
    rig.drop_terminals();
    KD_ipserver_heartbeat_now();
    rig.wait_counts([](const auto& c) { return c.clients == 0 && c.serials == 0; });
    state.ResumeTiming();
  }
  state.counters["bytes_per_client"] = per_client;  // includes the terminals' side in-process
}
BENCHMARK(BM_FullHouseDialIn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Open an IPCLIENT device (borrow), one framed exchange, close (give back) ...
void BM_LendExchangeGiveBack(benchmark::State& state) {
  Rig rig;
  rig.add_terminals(1);
  rig.wait_counts([](const auto& c) { return c.serials == 1 && c.busy == 0; });
  std::string error;
  auto dev = KD_create(rig.loop, KD_CONN_IPCLIENT, KD_DEV_TYPE_INGENICO_RBA, "SN0", nullptr, 0, &error);
  for (auto _ : state) {
    Done done;
    KD_open(dev.get(), Done::cb, &done);
    rig.loop.run_until([&] { return done.count == 1; });
    KD_dev_heartbeat(dev.get(), Done::cb, &done);
    rig.loop.run_until([&] { return done.count == 2; });
    KD_close(dev.get(), Done::cb, &done);
    rig.loop.run_until([&] { return done.count == 3; });
  }
  KD_destroy(std::move(dev), nullptr, nullptr);
}
BENCHMARK(BM_LendExchangeGiveBack)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ... against a device that connects to its terminal: open, the same exchange, close.
void BM_DirectOpenExchangeClose(benchmark::State& state) {
  Rig rig;
  rig.add_terminals(1, true);
  std::string error;
  auto dev = KD_create(rig.loop, KD_CONN_IP, KD_DEV_TYPE_INGENICO_RBA,
                       "127.0.0.1:" + std::to_string(rig.terminals[0]->tcp_port()), nullptr, 0, &error);
  for (auto _ : state) {
    Done done;
    KD_open(dev.get(), Done::cb, &done);
    rig.loop.run_until([&] { return done.count == 1; });
    KD_dev_heartbeat(dev.get(), Done::cb, &done);
    rig.loop.run_until([&] { return done.count == 2; });
    KD_close(dev.get(), Done::cb, &done);
    rig.loop.run_until([&] { return done.count == 3; });
  }
  KD_destroy(std::move(dev), nullptr, nullptr);
}
BENCHMARK(BM_DirectOpenExchangeClose)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The exchange alone on an open device, borrowed or direct (state.range(0): 1 borrowed).
void BM_ExchangeOnOpenDevice(benchmark::State& state) {
  const bool borrowed = state.range(0) != 0;
  Rig rig;
  rig.add_terminals(1, !borrowed);
  if (borrowed) rig.wait_counts([](const auto& c) { return c.serials == 1 && c.busy == 0; });
  std::string error;
  auto dev = borrowed ? KD_create(rig.loop, KD_CONN_IPCLIENT, KD_DEV_TYPE_INGENICO_RBA, "SN0", nullptr, 0, &error)
                      : KD_create(rig.loop, KD_CONN_IP, KD_DEV_TYPE_INGENICO_RBA,
                                  "127.0.0.1:" + std::to_string(rig.terminals[0]->tcp_port()), nullptr, 0, &error);
  Done done;
  KD_open(dev.get(), Done::cb, &done);
  rig.loop.run_until([&] { return done.count == 1; });
  for (auto _ : state) {
    const int before = done.count;
    KD_dev_heartbeat(dev.get(), Done::cb, &done);
    rig.loop.run_until([&] { return done.count == before + 1; });
  }
  KD_destroy(std::move(dev), nullptr, nullptr);
}
BENCHMARK(BM_ExchangeOnOpenDevice)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
