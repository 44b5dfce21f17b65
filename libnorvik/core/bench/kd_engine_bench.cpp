// The engine's cost: framed round trips through a device against the fake terminal over
// loopback TCP, and the overhead of one operation from its start to its completion callback
// with a driver that answers at once.
#include "fake_terminal.h"
#include "base/thread.h"
#include "libnorvik/core/kd_driver.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/core/kd_ops.h"
#include "libnorvik/testing/kd_done.h"

#include <benchmark/benchmark.h>

namespace {

// A driver with a ping flow (send "PING", take the reply) and slots that answer at once.
int st_send(KD_dev_t* dev, NextId*) {
  KD_messaging_add_message(dev, base::as_bytes(std::string_view("PING")));
  KD_op_timeout_start(dev, 5000);
  return kNext;
}

int st_reply(KD_dev_t* dev, NextId*) {
  auto m = KD_messaging_get_message(dev);
  if (!m) return kWait;
  KD_dev_results(dev).set("reply", m->view());
  return kNext;
}

int st_done(KD_dev_t*, NextId*) { return kDone; }

KD_flow_def_t ping_flow() {
  static const auto def = Builder("Ping")
                              .add_state(1, "Sending", st_send)
                              .add_state(2, "Waiting for the reply", st_reply)
                              .build();
  return def;
}

KD_flow_def_t one_state_flow() {
  static const auto def = Builder("Nothing").add_state(1, "Done", st_done).build();
  return def;
}

bool create(KD_dev_t* dev) {
  dev->ops.heartbeat = [](KD_dev_t* d) {
    KD_dev_set_flow(d, ping_flow());
    return KD_RESULT_SUCCESS;
  };
  dev->ops.info = [](KD_dev_t*) { return KD_RESULT_SUCCESS; };  // no flow: completes at once
  dev->ops.loas = [](KD_dev_t* d) {
    KD_dev_set_flow(d, one_state_flow());
    return KD_RESULT_SUCCESS;
  };
  return true;
}

KD_driver_t bench_driver() {
  KD_driver_t d = *KD_driver_find(KD_DEV_TYPE_INGENICO_RBA);
  d.create = create;
  return d;
}

using kd_testing::Done;

// An open device of the bench driver against a fake terminal that answers PING with PONG, the
// terminal on its own thread's loop (`own_thread`) or on the device's.
struct Rig {
  explicit Rig(bool own_thread) {
    KD_init();
    KD_driver_set_for_test(KD_DEV_TYPE_INGENICO_RBA, &driver);
    std::string error;
    base::EventLoop* term_loop = &loop;
    if (own_thread) {
      thread = std::make_unique<base::LoopThread>("fake-term");
      term_loop = &thread->loop();
    }
    auto setup = [&] {
      term = std::make_unique<faketerm::FakeTerminal>(*term_loop);
      term->listen_tcp(0, error);
      term->add_rule({"PING", {"PONG"}, 0, {}});
    };
    if (thread) {
      thread->call(setup);
    } else {
      setup();
    }
    dev = KD_create(loop, KD_CONN_IP, KD_DEV_TYPE_INGENICO_RBA, "127.0.0.1:" + std::to_string(term->tcp_port()),
                    nullptr, 0, &error);
    Done opened;
    KD_open(dev.get(), Done::cb, &opened, &error);
    loop.run_until([&] { return opened.count > 0; });
  }
  ~Rig() {
    KD_destroy(std::move(dev), nullptr, nullptr);
    if (thread) {
      thread->call([&] { term.reset(); });
    } else {
      term.reset();
    }
    thread.reset();
    KD_driver_set_for_test(KD_DEV_TYPE_INGENICO_RBA, nullptr);
  }

  KD_driver_t driver = bench_driver();
  base::EventLoop loop;
  std::unique_ptr<base::LoopThread> thread;
  std::unique_ptr<faketerm::FakeTerminal> term;
  std::unique_ptr<KD_dev_t> dev;
};

// One framed request and its framed reply, each ACKed, through the engine.
void BM_FramedRoundTrip(benchmark::State& state) {
  Rig rig(state.range(0) != 0);
  Done done;
  for (auto _ : state) {
    const int before = done.count;
    KD_dev_heartbeat(rig.dev.get(), Done::cb, &done);
    rig.loop.run_until([&] { return done.count > before; });
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FramedRoundTrip)->Arg(0)->Arg(1)->ArgName("terminal_thread")->UseRealTime();

// Start to completion callback: 0 a slot that installs no flow, 1 a one-state flow.
void BM_EngineOverhead(benchmark::State& state) {
  Rig rig(false);
  Done done;
  const bool with_flow = state.range(0) != 0;
  for (auto _ : state) {
    const int before = done.count;
    if (with_flow) {
      KD_dev_loas(rig.dev.get(), Done::cb, &done);
    } else {
      KD_dev_info(rig.dev.get(), Done::cb, &done);
    }
    while (done.count == before) rig.loop.poll();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineOverhead)->Arg(0)->Arg(1)->ArgName("flow");

// The loop's share of the above: one queued task run by the same polling.
void BM_LoopTaskBaseline(benchmark::State& state) {
  base::EventLoop loop;
  int ran = 0;
  for (auto _ : state) {
    const int before = ran;
    loop.queue_task([&] { ++ran; });
    while (ran == before) loop.poll();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoopTaskBaseline);

}  // namespace
