// The RBA driver's cost: message round trips through the engine to the simulator, first opens
// and reopens, a chip sale, a signature, the EMV tag text conversion, and bytes through the
// INGENICOHID layer.
#include "rba_sim.h"

#include "base/io_core.h"
#include "base/thread.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/core/kd_ops.h"
#include "libnorvik/rba/rba.h"
#include "libnorvik/core/kd_load.h"
#include "libnorvik/core/kd_sigcap.h"
#include "libnorvik/rba/rba_config_xml.h"
#include "libnorvik/rba/rba_hid.h"
#include "libnorvik/rba/rba_message.h"
#include "libnorvik/rba/rba_tags.h"
#include "libnorvik/testing/kd_done.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// "11." out, the "11." reply back.
int st_send(KD_dev_t* dev, NextId*) {
  KD_dev_rba_send(dev, "11.");
  KD_op_timeout_start(dev, 5000);
  return kNext;
}

int st_reply(KD_dev_t* dev, NextId*) {
  if (!KD_dev_rba_get_response(dev, 11).message) return kWait;
  KD_op_timeout_stop(dev);
  return kNext;
}

KD_flow_def_t status_flow() {
  static const auto def = Builder("Status")
                              .add_state(1, "Sending status", st_send)
                              .add_state(2, "Waiting for status response", st_reply)
                              .build();
  return def;
}

using kd_testing::Done;

// An open RBA device against the simulator over loopback TCP, the simulator on its own
// thread's loop (`own_thread`) or on the device's.
struct Rig {
  explicit Rig(bool own_thread) {
    KD_init();
    KD_rba_set_flow_for_test(KD_rba_flow_t::heartbeat, status_flow);
    base::EventLoop* sim_loop = &loop;
    if (own_thread) {
      thread = std::make_unique<base::LoopThread>("rba-sim");
      sim_loop = &thread->loop();
    }
    std::string error;
    auto setup = [&] {
      sim = std::make_unique<rbasim::RbaSim>(*sim_loop);
      sim->terminal().listen_tcp(0, error);
    };
    if (thread) {
      thread->call(setup);
    } else {
      setup();
    }
    dev = KD_create(loop, KD_CONN_IP, KD_DEV_TYPE_INGENICO_RBA, "127.0.0.1:" + std::to_string(sim->terminal().tcp_port()),
                    nullptr, 0, &error);
    Done opened;
    KD_open(dev.get(), Done::cb, &opened, &error);
    loop.run_until([&] { return opened.count > 0; });
  }
  ~Rig() {
    KD_destroy(std::move(dev), nullptr, nullptr);
    if (thread) {
      thread->call([&] { sim.reset(); });
    } else {
      sim.reset();
    }
    thread.reset();
    KD_rba_flows_reset_for_test();
    KD_deinit();
  }

  base::EventLoop loop;
  std::unique_ptr<base::LoopThread> thread;
  std::unique_ptr<rbasim::RbaSim> sim;
  std::unique_ptr<KD_dev_t> dev;
};

// One RBA request and its reply, each frame ACKed, through the engine and the message layer.
void BM_RbaRoundTrip(benchmark::State& state) {
  Rig rig(state.range(0) != 0);
  Done done;
  for (auto _ : state) {
    const int before = done.count;
    KD_dev_heartbeat(rig.dev.get(), Done::cb, &done);
    rig.loop.run_until([&] { return done.count > before; });
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RbaRoundTrip)->Arg(0)->Arg(1)->ArgName("sim_thread")->UseRealTime();

// ---- Opens over a socket pair ----

// The device's end of a socket pair: a stream socket that is connected from the start.
class PairTransport : public base::IoTransport {
public:
  base::IoKind kind() const override { return base::IoKind::tcp; }
  bool is_socket() const override { return true; }
};

// A device and the simulator on one loop, joined by a fresh socket pair for every open; the
// simulator answers at once.
struct OpenRig {
  OpenRig() {
    KD_init();
    sim = std::make_unique<rbasim::RbaSim>(loop);
    make_device();
  }
  ~OpenRig() {
    KD_destroy(std::move(dev), nullptr, nullptr);
    sim.reset();
    KD_deinit();
  }
  void make_device() {
    if (dev) KD_destroy(std::move(dev), nullptr, nullptr);
    dev = KD_create(loop, KD_CONN_IP, KD_DEV_TYPE_INGENICO_RBA, "127.0.0.1:1", nullptr, 0);
  }
  // Connects and runs the open flow to its end; false when it did not succeed.
  bool open() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return false;
    std::string error;
    if (!sim->terminal().adopt(fds[1], error)) {
      ::close(fds[0]);
      return false;
    }
    if (!KD_dev_setup_io(dev.get(), base::make_io(std::make_unique<PairTransport>(), fds[0]), &error)) return false;
    // The connected event runs the open; it has ended once its completion left the stack.
    loop.run_until([&] { return dev->connected && dev->callbacks.empty(); }, std::chrono::seconds(5));
    return dev->connected && dev->callbacks.empty();
  }
  void close() {
    Done closed;
    KD_close(dev.get(), Done::cb, &closed);
    loop.run_until([&] { return closed.count > 0; }, std::chrono::seconds(5));
  }

  base::EventLoop loop;
  std::unique_ptr<rbasim::RbaSim> sim;
  std::unique_ptr<KD_dev_t> dev;
};

// A new device object: reset, device information, card check, languages, pole, settings read.
void BM_RbaFirstOpen(benchmark::State& state) {
  OpenRig rig;
  for (auto _ : state) {
    state.PauseTiming();
    rig.make_device();
    state.ResumeTiming();
    if (!rig.open()) {
      state.SkipWithError("open failed");
      break;
    }
    state.PauseTiming();
    rig.close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RbaFirstOpen)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same device object again: status, swap check, languages, pole.
void BM_RbaReopen(benchmark::State& state) {
  OpenRig rig;
  if (!rig.open()) state.SkipWithError("first open failed");
  for (auto _ : state) {
    state.PauseTiming();
    rig.close();
    state.ResumeTiming();
    if (!rig.open()) {
      state.SkipWithError("reopen failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RbaReopen)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- Payments ----

// A chip sale from the card request to the terminal's decision: start, continue, complete with
// an approving host; the simulated card comes, speaks and leaves at once.
void BM_RbaChipSale(benchmark::State& state) {
  OpenRig rig;
  std::string error;
  if (!rig.sim->apply_line("--insert --card-delay 0 --remove-delay 0 --back-to-back", error) || !rig.open()) {
    state.SkipWithError("setup failed");
    return;
  }
  const auto step = [&](auto call) {
    Done done;
    call(done);
    rig.loop.run_until([&] { return done.count > 0; }, std::chrono::seconds(5));
    return done.count > 0 && done.result == KD_RESULT_SUCCESS;
  };
  for (auto _ : state) {
    const bool ok =
        step([&](Done& d) { KD_dev_payment_start(rig.dev.get(), KD_TRANTYPE_PURCHASE, 1000, 7, 60000, Done::cb, nullptr, &d); }) &&
        step([&](Done& d) { KD_dev_payment_continue(rig.dev.get(), 1000, false, Done::cb, nullptr, &d); }) &&
        step([&](Done& d) { KD_dev_payment_complete(rig.dev.get(), "8A023030", Done::cb, nullptr, &d); });
    if (!ok) {
      state.SkipWithError("sale failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RbaChipSale)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- Signature ----

// A signature of nine blocks (the built-in two strokes four times over, 2540 bytes of pen
// data): "20.", the count, nine block reads and the Base64 TIFF image; the customer signs at
// once.
void BM_RbaSignature(benchmark::State& state) {
  const std::string points = [] {
    std::string p;
    for (int i = 0; i < 4; ++i) p += rbasim::builtin_signature();
    return p;
  }();
  const std::string path =
      (std::filesystem::temp_directory_path() / ("rba_bench_signature_" + std::to_string(::getpid()))).string();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  const bool written = f != nullptr && std::fwrite(points.data(), 1, points.size(), f) == points.size();
  if (f != nullptr) std::fclose(f);
  OpenRig rig;
  std::string error;
  if (!written || !rig.sim->apply_line("--signature-delay 0 --signature " + path, error) || !rig.open()) {
    state.SkipWithError("setup failed");
    std::remove(path.c_str());
    return;
  }
  struct Signed {
    bool done = false;
    bool image = false;
    static void cb(KD_result_t result, base::Dict& kvs, void* arg) {
      auto* s = static_cast<Signed*>(arg);
      s->done = true;
      s->image = result == KD_RESULT_SUCCESS && kvs.contains("image");
    }
  };
  for (auto _ : state) {
    Signed done;
    KD_dev_signature(rig.dev.get(), Signed::cb, &done);
    rig.loop.run_until([&] { return done.done; }, std::chrono::seconds(5));
    if (!done.image) {
      state.SkipWithError("signature failed");
      break;
    }
  }
  std::remove(path.c_str());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RbaSignature)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The image step of the above alone: the same 2540 bytes of pen data to a TIFF file and its
// Base64 text.
void BM_RbaSignatureImageOnly(benchmark::State& state) {
  std::string points;
  for (int i = 0; i < 4; ++i) points += rbasim::builtin_signature();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(points.data());
  for (auto _ : state) {
    const auto image = sigcaputil_sigcap_to_image(SIGCAP_IN_INGENICO, {bytes, points.size()}, SIGCAP_OUT_TIFF);
    if (!image) {
      state.SkipWithError("no image");
      break;
    }
    benchmark::DoNotOptimize(base::base64_encode(*image, 72));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RbaSignatureImageOnly)->Unit(benchmark::kMicrosecond);

// The tag text of an authorisation request ("33.03") with 30 tags to TLV text.
void BM_RbaTagsToTlv(benchmark::State& state) {
  constexpr const char* kFields[] = {
      "T9F26:08:h1122334455667788", "T9F27:01:h80",         "T9F10:07:h06010A03A00000", "T9F37:04:h12345678",
      "T9F36:02:h0001",             "T95:05:h0000008000",   "T9A:03:h261212",           "T9C:01:h00",
      "T9F02:06:h000000001000",     "T5F2A:02:h0840",       "T82:02:h1C00",             "T9F1A:02:h0840",
      "T9F34:03:h1E0300",           "T9F03:06:h000000000000", "T84:07:hA0000000031010", "T9F09:02:h0096",
      "T9F33:03:hE0F8C8",           "T9F35:01:h22",         "T9F1E:08:h3132333435363738", "T9F41:04:h00000001",
      "T4F:07:hA0000000031010",     "T50:0A:aVISA CREDIT",  "T5F34:01:h01",             "T9F06:07:hA0000000031010",
      "T9F07:02:hFF00",             "T9F0D:05:hF040008800", "T9F0E:05:h0010000000",     "T9F0F:05:hF040009800",
      "D1003:01:aA",                "D101B:01:a0",
  };
  std::string body;
  for (const char* f : kFields) body.append(body.empty() ? "" : "\x1c").append(f);
  KD_rba_tags_ctx_t ctx;
  ctx.emv_state = true;
  for (auto _ : state) {
    base::Dict result(true);
    KD_rba_tags_result_t out = KD_rba_tags_to_tlv(body, ctx, result);
    benchmark::DoNotOptimize(out.tlv.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RbaTagsToTlv);
// A file of `bytes` bytes (every byte value) to the terminal: "62." chunks of 8-bit encoded
// data, each ACKed, and the terminal's verdict.
void BM_RbaUpload(benchmark::State& state) {
  OpenRig rig;
  if (!rig.open()) state.SkipWithError("open failed");
  std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  Done done;
  for (auto _ : state) {
    const int before = done.count;
    KD_dev_upload_file_data(rig.dev.get(), data, "BENCH.BIN", Done::cb, &done);
    rig.loop.run_until([&] { return done.count > before; }, std::chrono::seconds(30));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_RbaUpload)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

// Load data of 10 AIDs over two RIDs (contact and contactless fields) and 20 keys.
std::unique_ptr<KD_load_t> bench_load_data() {
  auto ld = KD_load_create();
  const char* aids[] = {"A0000000031010", "A0000000032010", "A0000000033010", "A0000000980840", "A0000000038010",
                        "A0000000041010", "A0000000043060", "A0000000042203", "A0000000046000", "A0000000045555"};
  for (const char* aid : aids) {
    for (const bool cless : {false, true}) {
      KD_load_set_emvfield(ld.get(), aid, KD_EMVFIELD_DESCRIPTION, "APPLICATION", cless);
      KD_load_set_emvfield(ld.get(), aid, KD_EMVFIELD_TERMCAPS, "E0F8C8", cless);
      KD_load_set_emvfield(ld.get(), aid, KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, "25.00", cless);
      KD_load_set_emvfield(ld.get(), aid, KD_EMVFIELD_CTLS_FLOOR_LIMIT, "150.00", cless);
      KD_load_set_emvfield(ld.get(), aid, KD_EMVFIELD_TAC_DEFAULT, "FC500C8800", cless);
      KD_load_set_emvfield(ld.get(), aid, KD_EMVFIELD_DEFAULT_TDOL, "9F0802", cless);
    }
  }
  const std::string modulus(496, 'A');
  for (int i = 0; i < 20; ++i) {
    char index[4];
    std::snprintf(index, sizeof index, "%02X", i);
    KD_load_add_capk(ld.get(), i < 10 ? "A000000003" : "A000000004", index, modulus, "03", std::string(40, 'B'));
  }
  return ld;
}

// EMVCONTACT.XML, EMVCLESS.XML and EMVCLPR.XML of that load data, as text.
void BM_RbaConfigDocuments(benchmark::State& state) {
  const auto ld = bench_load_data();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string contact = KD_rba_gen_contact_xml(ld.get());
    const std::string cless = KD_rba_gen_cless_xml(ld.get(), false);
    const std::string pan = KD_rba_gen_cless_xml(ld.get(), true);
    bytes = contact.size() + cless.size() + pan.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["document_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RbaConfigDocuments)->Unit(benchmark::kMicrosecond);

// The layer's view of the io below: reports kept in memory.
struct MemoryLink : base::IoLayerLink {
  std::vector<std::uint8_t> data;
  std::size_t at = 0;
  base::IoResult read(std::span<std::uint8_t> out, std::size_t& n) override {
    n = std::min(out.size(), data.size() - at);
    if (n == 0) return base::IoResult::would_block;
    std::memcpy(out.data(), data.data() + at, n);
    at += n;
    return base::IoResult::ok;
  }
  base::IoResult write(std::span<const std::uint8_t> in, std::size_t& n) override {
    n = in.size();
    benchmark::DoNotOptimize(in.data());
    return base::IoResult::ok;
  }
  void raise(base::IoEvent) override {}
  base::EventLoop* loop() override { return nullptr; }
};

// Frame bytes cut into reports.
void BM_HidLayerWrite(benchmark::State& state) {
  KD_rba_hid_layer layer;
  MemoryLink below;
  const std::vector<std::uint8_t> frame(static_cast<std::size_t>(state.range(0)), 'w');
  for (auto _ : state) {
    std::size_t n = 0;
    layer.write(below, frame, n);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HidLayerWrite)->Arg(6)->Arg(1024)->Arg(4096);

// Reports gathered from below and handed up, 30 data bytes each.
void BM_HidLayerRead(benchmark::State& state) {
  const auto reports = static_cast<std::size_t>(state.range(0));
  MemoryLink below;
  for (std::size_t i = 0; i < reports; ++i) {
    std::uint8_t r[32] = {0x02, 30};
    std::memset(r + 2, 'r', 30);
    below.data.insert(below.data.end(), r, r + 32);
  }
  std::uint8_t out[64];
  for (auto _ : state) {
    KD_rba_hid_layer layer;
    below.at = 0;
    layer.on_event(below, base::IoEvent::read);
    std::size_t n = 0;
    while (layer.read(below, out, n) == base::IoResult::ok) benchmark::DoNotOptimize(out[0]);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reports * 30));
}
BENCHMARK(BM_HidLayerRead)->Arg(1)->Arg(35)->Arg(137);

}  // namespace
