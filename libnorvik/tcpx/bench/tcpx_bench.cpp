// The TCPX driver's costs: P1.6 packing, a generic request and reply through the engine, a
// pseudo-terminal and the simulated terminal, one VEGA command with its acknowledgement and
// answer, the initialisation image of a large load, a whole open and a whole chip sale.
#include "base/thread.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/core/kd_ops.h"
#include "libnorvik/tcpx/tcpx.h"
#include "libnorvik/tcpx/tcpx_flows.h"
#include "libnorvik/tcpx/kd_vega.h"
#include "libnorvik/testing/kd_done.h"
#include "tcpx_sim.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>

namespace {

// Times one P1.6 pack and one unpack of the same bytes per iteration, so each timing covers both
// directions. The argument is the input length in bytes: 32, 498 or 4096.
void BM_P16PackUnpack(benchmark::State& state) {
  std::string bytes(static_cast<std::size_t>(state.range(0)), '\0');
  // The fixed seed of 1 gives every run the same input, so results from different runs can be
  // compared.
  std::mt19937 rng(1);
  for (char& b : bytes) b = static_cast<char>(rng());
  base::Buffer packed, unpacked;
  for (auto _ : state) {
    // Both buffers are cleared at the top of each iteration, so each pack and unpack starts empty
    // instead of appending to the previous iteration's output.
    packed.clear();
    unpacked.clear();
    KD_tcpx_p16_pack(base::as_bytes(bytes), packed);
    KD_tcpx_p16_unpack(packed.bytes(), unpacked);
    // DoNotOptimize keeps the unpacked result live, so the compiler cannot drop the pack and
    // unpack as dead work.
    benchmark::DoNotOptimize(unpacked.bytes().data());
  }
  // Only the input length counts as bytes processed, not the packed size. The reported rate is
  // therefore input bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_P16PackUnpack)->Arg(32)->Arg(498)->Arg(4096);

// ---- The initialisation image ----

// 10 RIDs with 6 CAPKs each (176-byte moduli) and 4 AIDs each (3 contact, 1 contactless).
std::unique_ptr<KD_load_t> large_load() {
  auto ld = KD_load_create();
  for (const auto& [field, value] : std::initializer_list<std::pair<KD_emvfield_t, const char*>>{
           {KD_EMVFIELD_COUNTRYCODE, "0124"}, {KD_EMVFIELD_CURRENCYCODE, "0124"}, {KD_EMVFIELD_CURRENCYEXP, "02"},
           {KD_EMVFIELD_TERMCAPS, "E0F8C8"}, {KD_EMVFIELD_ADDLTERMCAPS, "F000F0A001"}, {KD_EMVFIELD_TERMTYPE, "22"},
           {KD_EMVFIELD_LOAD_ID, "BENCH-LOAD"}}) {
    KD_load_set_emvfield(ld.get(), "", field, value, false);
  }
  // The modulus is held as hex text at two characters per byte, so 352 characters gives the
  // 176-byte modulus.
  const std::string modulus(352, 'B');
  const std::string checksum(40, 'C');
  char rid[16], index[4], aid[32];
  // The load ends up with 10 × 6 = 60 CAPKs and 10 × 4 = 40 AIDs, and each AID gets six fields,
  // 240 field sets in all.
  for (int r = 0; r < 10; ++r) {
    // The RID number is r + 1 in two hex digits: r = 0 gives "A000000001" and r = 9 gives
    // "A00000000A".
    std::snprintf(rid, sizeof rid, "A0000000%02X", r + 1);
    for (int k = 0; k < 6; ++k) {
      // Six indexes run from "90" to "95".
      std::snprintf(index, sizeof index, "%02X", 0x90 + k);
      KD_load_add_capk(ld.get(), rid, index, modulus, "010001", checksum);
    }
    for (int a = 0; a < 4; ++a) {
      // The AID is the RID, then a + 1, then "010". For r = 0 and a = 0 that gives
      // "A0000000011010", well inside the 32-character buffer.
      std::snprintf(aid, sizeof aid, "%s%d010", rid, a + 1);
      // Only the fourth AID of each RID (a == 3) has the contactless flag set.
      const bool cless = a == 3;
      KD_load_set_emvfield(ld.get(), aid, KD_EMVFIELD_TAC_DEFAULT, "DC4000A800", cless);
      KD_load_set_emvfield(ld.get(), aid, KD_EMVFIELD_TAC_DENY, "0010000000", cless);
      KD_load_set_emvfield(ld.get(), aid, KD_EMVFIELD_TAC_ONLINE, "DC4004F800", cless);
      KD_load_set_emvfield(ld.get(), aid, KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, "25.00", cless);
      KD_load_set_emvfield(ld.get(), aid, KD_EMVFIELD_DEFAULT_TDOL, "9F0802", cless);
      KD_load_set_emvfield(ld.get(), aid, KD_EMVFIELD_DEFAULT_DDOL, "9F3704", cless);
    }
  }
  return ld;
}

void BM_InitImageLarge(benchmark::State& state) {
  // The load is built once, outside the timing loop, so only the building of the image is timed.
  const auto ld = large_load();
  std::size_t size = 0;
  for (auto _ : state) {
    auto image = KD_tcpx_init_image(ld.get(), nullptr);
    // A null image stops the benchmark with an error instead of timing failed attempts.
    if (!image) {
      state.SkipWithError("the image failed");
      break;
    }
    size = image->size();
    benchmark::DoNotOptimize(image->bytes().data());
  }
  state.counters["image_bytes"] = static_cast<double>(size);
  // The chunk count is the ceiling of size / KD_TCPX_INIT_CHUNK. With a chunk of C bytes, an image
  // of 2C + 1 bytes counts as 3 chunks.
  state.counters["chunks"] = static_cast<double>((size + KD_TCPX_INIT_CHUNK - 1) / KD_TCPX_INIT_CHUNK);
  // The last iteration's size is used for every iteration. Each iteration builds its image from
  // the same load.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_InitImageLarge);

// ---- Flows ----

int st_ask(KD_dev_t* dev, NextId*) {
  KD_tcpx_add_message_str(dev, "50", "");
  // The timeout is armed after the request is queued. kNext then moves the flow to state 2.
  KD_op_timeout_start(dev, 5000);
  return kNext;
}

int st_reply(KD_dev_t* dev, NextId*) {
  const KD_tcpx_read_t read = KD_tcpx_get_basic_message(dev, "bench");
  if (read.failed()) return kError;
  // Returns kError on a failed read, kWait when nothing has arrived yet, and kNext once a reply is
  // read.
  return read.has_message() ? kNext : kWait;
}

int st_send_emv(KD_dev_t* dev, NextId*) {
  static const std::string data(64, 'x');
  // The send's own return value becomes the state's result, but the timeout is armed whatever that
  // value is.
  const int r = KD_vega_send_emv_str(dev, 2, 0, data, 0);
  KD_op_timeout_start(dev, 5000);
  return r;
}

int st_ack(KD_dev_t* dev, NextId*) { return KD_vega_receive_ack(dev, "bench send"); }

int st_answer(KD_dev_t* dev, NextId*) { return KD_vega_receive_emv(dev, "bench receive").answer(); }

KD_flow_def_t generic_flow() {
  // Being static, the definition is built once per process, and each call returns a copy that
  // run() moves into the device.
  static const auto def =
      Builder("Generic").add_state(1, "Asking", st_ask).add_state(2, "Reply", st_reply).build();
  return def;
}

KD_flow_def_t vega_flow() {
  static const auto def = Builder("VEGA command")
                              .add_state(1, "Sending to VEGA", st_send_emv)
                              .add_state(2, "Receiving ack", st_ack)
                              .add_state(3, "Receiving message", st_answer)
                              .build();
  return def;
}

using kd_testing::Done;

// An open TCPX device against the simulator over a pseudo-terminal; the simulator answers "50"
// and every VEGA command at once, on its own thread's loop (`own_thread`) or on the device's.
struct Rig {
  explicit Rig(bool own_thread) {
    KD_init();
    // Without its own thread, the simulator shares the device's loop, so both sides make progress
    // only inside loop.run_until.
    base::EventLoop* sim_loop = &loop;
    if (own_thread) {
      thread = std::make_unique<base::LoopThread>("tcpx-sim");
      sim_loop = &thread->loop();
    }
    std::string error, path;
    // When there is a thread, setup runs on it, so the simulator is created and configured on the
    // thread whose loop drives it.
    auto setup = [&] {
      sim = std::make_unique<tcpxsim::TcpxSim>(*sim_loop);
      sim->line().open_pty("", error);
      path = sim->line().pty_path();
      sim->on("50", [](tcpxsim::TcpxSim& s, const tcpxsim::Message&) { s.send_reply("50", '0'); });
      sim->on_emv([](tcpxsim::TcpxSim& s, const tcpxsim::VegaPacket& p) { s.vega_send(14, 0, p.data); });
    };
    if (thread) {
      thread->call(setup);
    } else {
      setup();
    }
    // The path that setup filled is read here, so setup must already have finished on whichever
    // loop ran it.
    dev = KD_create(loop, KD_CONN_SERIAL, KD_DEV_TYPE_INGENICO_TCPX, path, nullptr, 0, &error);
    Done opened;
    KD_open(dev.get(), Done::cb, &opened, &error);
    // The open runs asynchronously; the constructor turns the device loop until the Done callback
    // has fired once.
    loop.run_until([&] { return opened.count > 0; });
  }
  ~Rig() {
    // The device is destroyed first. The simulator is then destroyed on the loop it was created
    // on, and the thread is reset last, so its loop still exists while sim.reset() runs.
    KD_destroy(std::move(dev), nullptr, nullptr);
    if (thread) {
      thread->call([&] { sim.reset(); });
    } else {
      sim.reset();
    }
    thread.reset();
  }

  // `fn` on the simulator's loop.
  void on_sim(const std::function<void()>& fn) {
    if (thread) {
      thread->call(fn);
    } else {
      fn();
    }
  }

  void run(KD_flow_def_t def, Done& done) {
    // Because run() waits for the count to rise above its earlier value, one Done can be reused
    // across iterations.
    const int before = done.count;
    // The order matters: the operation is started, then the flow is installed, then the flow is
    // run.
    KD_op_start(dev.get(), true, "bench", nullptr);
    KD_dev_set_flow(dev.get(), std::move(def));
    KD_op_run(dev.get(), Done::cb, &done);
    loop.run_until([&] { return done.count > before; });
  }

  // Declared first, so it is destroyed last, after the thread, the simulator and the device that
  // use it.
  base::EventLoop loop;
  std::unique_ptr<base::LoopThread> thread;
  std::unique_ptr<tcpxsim::TcpxSim> sim;
  std::unique_ptr<KD_dev_t> dev;
};

void BM_GenericRoundTrip(benchmark::State& state) {
  // An argument of 0 keeps the simulator on the device's loop; 1 gives it its own thread.
  Rig rig(state.range(0) != 0);
  Done done;
  for (auto _ : state) rig.run(generic_flow(), done);
  // Only the result of the last round trip is checked, because every run writes into the same
  // Done.
  if (done.result != KD_RESULT_SUCCESS) state.SkipWithError("the round trip failed");
  state.SetItemsProcessed(state.iterations());
}
// Real time is measured because, with its own thread, the simulator's work does not show in the
// main thread's CPU time.
BENCHMARK(BM_GenericRoundTrip)->Arg(0)->Arg(1)->ArgName("simulator_thread")->UseRealTime();

void BM_VegaCommand(benchmark::State& state) {
  Rig rig(state.range(0) != 0);
  Done done;
  for (auto _ : state) rig.run(vega_flow(), done);
  if (done.result != KD_RESULT_SUCCESS) state.SkipWithError("the command failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VegaCommand)->Arg(0)->Arg(1)->ArgName("simulator_thread")->UseRealTime();

// A whole open (identification, load identifier and a new VEGA session), the terminal answering
// at once; "messages" counts what the driver sent per open.
void BM_Open(benchmark::State& state) {
  Rig rig(state.range(0) != 0);
  Done done;
  std::size_t messages = 0;
  for (auto _ : state) {
    // Resetting the simulator is left out of the timing. Closing the session and clearing the
    // record makes every open find the same starting state.
    state.PauseTiming();
    rig.on_sim([&] {
      rig.sim->set_session_open(false);
      rig.sim->clear_record();
    });
    state.ResumeTiming();
    rig.run(KD_tcpx_flow_open(), done);
    state.PauseTiming();
    // Sent messages add up over all iterations and are divided by the iteration count below to
    // give a per-open average.
    rig.on_sim([&] { messages += rig.sim->from_host().size(); });
    state.ResumeTiming();
  }
  if (done.result != KD_RESULT_SUCCESS) state.SkipWithError("the open failed");
  state.counters["messages"] = static_cast<double>(messages) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Open)->Arg(0)->Arg(1)->ArgName("simulator_thread")->UseRealTime();

// One chip sale: payment start (card in, EMV start on VEGA), continue (VEGA goes online) and
// complete (the host's approval, the card's final answer), the terminal and its kernel answering
// at once; "messages" counts what the driver sent per sale.
void BM_ChipSale(benchmark::State& state) {
  Rig rig(state.range(0) != 0);
  rig.on_sim([&] {
    // Removing the echo handler that Rig installed lets the simulator's kernel answer the EMV
    // traffic.
    rig.sim->on_emv(nullptr);  // the simulator's own kernel plays the card
    rig.sim->config().card = {{"entry", "insert"},
                              {"callback_tags", "5A0841111111111111119F2701809F26081122334455667788"},
                              {"online_tags", "9F3602001A"},
                              {"final_tags", "9F2701409F2608AABBCCDDEEFF0011"}};
  });
  std::size_t messages = 0;
  KD_result_t result = KD_RESULT_SUCCESS;
  // Each step uses a fresh Done, so a count above 0 means this step has finished. A failing result
  // is kept and is never reset by a later success.
  const auto step = [&](auto op) {
    Done done;
    op(done);
    rig.loop.run_until([&] { return done.count > 0; });
    if (done.result != KD_RESULT_SUCCESS) result = done.result;
  };
  for (auto _ : state) {
    state.PauseTiming();
    rig.on_sim([&] { rig.sim->clear_record(); });
    state.ResumeTiming();
    step([&](Done& d) { KD_dev_payment_start(rig.dev.get(), KD_TRANTYPE_PURCHASE, 1234, 3, -1, Done::cb, nullptr, &d); });
    step([&](Done& d) { KD_dev_payment_continue(rig.dev.get(), 1234, false, Done::cb, nullptr, &d); });
    step([&](Done& d) { KD_dev_payment_complete(rig.dev.get(), "8A023030", Done::cb, nullptr, &d); });
    state.PauseTiming();
    rig.on_sim([&] { messages += rig.sim->from_host().size(); });
    state.ResumeTiming();
  }
  if (result != KD_RESULT_SUCCESS) state.SkipWithError("the sale failed");
  state.counters["messages"] = static_cast<double>(messages) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChipSale)->Arg(0)->Arg(1)->ArgName("simulator_thread")->UseRealTime();

}  // namespace
