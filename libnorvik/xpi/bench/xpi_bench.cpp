// The XPI driver's cost: the unwrapper on short and long length-prefixed replies, whole and
// arriving byte by byte (next to the core's default STX/ETX reader on the same bytes), reading
// the first generate-AC replies into "icc", and the CPU time of one open and of one chip sale
// against the in-process simulator on a manual clock. Download mode: the CRC-16, building every
// record of a large EMV load, and a 64 KiB file through the E2E upload (socket pair).
#include "xpi_sim.h"

#include "base/codec.h"
#include "libnorvik/core/kd_icc.h"
#include "libnorvik/core/kd_load.h"
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/core/kd_ops.h"
#include "libnorvik/testing/kd_done.h"
#include "libnorvik/xpi/xpi_download.h"
#include "libnorvik/xpi/xpi_emv_records.h"
#include "libnorvik/xpi/xpi_message.h"
#include "libnorvik/xpi/xpi_replies.h"
#include "base/io_core.h"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace {

// A C33 reply with `data_bytes` of data behind its length, framed.
std::string c33_frame(std::size_t data_bytes) {
  std::string payload = "C3300";
  payload += static_cast<char>(data_bytes >> 8);
  payload += static_cast<char>(data_bytes & 0xFF);
  for (std::size_t i = 0; i < data_bytes; ++i) payload += static_cast<char>('A' + i % 26);  // no ETX: both readers apply
  return xpisim::frame(payload);
}

using Unwrapper = int (*)(KD_dev_t*, base::Buffer&, base::Buffer&, int);

void run_whole(benchmark::State& state, Unwrapper unwrap) {
  const std::string bytes = c33_frame(static_cast<std::size_t>(state.range(0)));
  base::Buffer message;
  for (auto _ : state) {
    base::Buffer in(bytes);
    message.clear();
    if (unwrap(nullptr, in, message, 2) != 0) state.SkipWithError("not taken");
    benchmark::DoNotOptimize(message);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

// Each byte arrives on its own and the reader is asked again, as on a slow serial line.
void run_bytewise(benchmark::State& state, Unwrapper unwrap) {
  const std::string bytes = c33_frame(static_cast<std::size_t>(state.range(0)));
  base::Buffer message;
  for (auto _ : state) {
    base::Buffer in;
    message.clear();
    int code = 1;
    for (char c : bytes) {
      in.push_back(static_cast<std::uint8_t>(c));
      code = unwrap(nullptr, in, message, 2);
    }
    if (code != 0) state.SkipWithError("not taken");
    benchmark::DoNotOptimize(message);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void BM_XpiUnwrapperWhole(benchmark::State& state) { run_whole(state, KD_dev_xpi_unwrapper); }
void BM_CoreUnwrapperWhole(benchmark::State& state) { run_whole(state, KD_messaging_fan_unwrap); }
void BM_XpiUnwrapperBytewise(benchmark::State& state) { run_bytewise(state, KD_dev_xpi_unwrapper); }
void BM_CoreUnwrapperBytewise(benchmark::State& state) { run_bytewise(state, KD_messaging_fan_unwrap); }

BENCHMARK(BM_XpiUnwrapperWhole)->Arg(5)->Arg(4096);
BENCHMARK(BM_CoreUnwrapperWhole)->Arg(5)->Arg(4096);
BENCHMARK(BM_XpiUnwrapperBytewise)->Arg(5)->Arg(4096);
BENCHMARK(BM_CoreUnwrapperBytewise)->Arg(5)->Arg(4096);

using kd_testing::Done;

// A device against the simulator over a pseudo-terminal on one manual-clock loop; the clock
// moves 10 ms whenever the loop has waited `idle_ms` for nothing (the driver delays each write
// 50 ms, and the pseudo-terminal's real latency must stay well inside the commands' timeouts).
struct Rig {
  base::EventLoop loop{base::ClockMode::manual};
  xpisim::XpiSim sim{loop};
  std::unique_ptr<KD_dev_t> dev;
  std::uint64_t idle_ms = 2;

  bool start(benchmark::State& state, bool chip) {
    KD_init();
    std::string error;
    if (!sim.terminal().open_pty("", error)) {
      state.SkipWithError(error.c_str());
      return false;
    }
    auto load = KD_load_create();
    KD_load_set_configfield(load.get(), KD_CONFIGFIELD_IDLE_MESSAGE, "WELCOME");
    if (chip) KD_load_set_emvfield(load.get(), "A0000000031010", KD_EMVFIELD_TERMCAPS, "E0F8C8", false);
    dev = KD_create(loop, KD_CONN_SERIAL, KD_DEV_TYPE_VERIFONE_VX, sim.terminal().pty_path(), load.get(), 0);
    return true;
  }
  bool pump(const Done& done) {
    for (int steps = 0; done.count == 0 && steps < 5000; ++steps) {
      if (!loop.run_until([&] { return done.count > 0; }, std::chrono::milliseconds(idle_ms))) loop.advance(10);
    }
    return done.count > 0 && done.result == KD_RESULT_SUCCESS;
  }
  ~Rig() {
    dev.reset();
    KD_deinit();
  }
};

// Open and close.
void BM_XpiOpen(benchmark::State& state) {
  Rig rig;
  if (!rig.start(state, false)) return;
  for (auto _ : state) {
    Done opened;
    KD_open(rig.dev.get(), Done::cb, &opened);
    if (!rig.pump(opened)) {
      state.SkipWithError("open failed");
      break;
    }
    state.PauseTiming();
    Done closed;
    KD_close(rig.dev.get(), Done::cb, &closed);
    rig.pump(closed);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_XpiOpen)->Unit(benchmark::kMillisecond);

// The bodies (after the code) of the simulator's default card.
const base::Bytes kC33 = *base::hex_decode(
    "0000C200C20131E236" "9F2608A1A2A3A4A5A6A7A89F2701809F100706010A03A000009F02060000000012349F3403420300"
    "9A032612129C01009F33036068C8" "00");
const base::Bytes kC36 = *base::hex_decode(
    "0000E243" "5F2A0208408202200095050000000000" "9A032612129C01009F02060000000012349F03060000000000009F0607"
    "A00000000310109F100706010A03A000009F1A020840");

// C33 and C36 read and merged into "icc", as the first generate-AC does.
void BM_XpiC33C36IntoIcc(benchmark::State& state) {
  for (auto _ : state) {
    base::Dict results(true);
    KD_icc_set(results, "4F07A0000000031010", false);
    KD_xpi_card_read_t c33, c36;
    if (!KD_xpi_read_c33(kC33, c33) || !KD_xpi_read_c36(kC36, c36)) state.SkipWithError("not read");
    KD_icc_set(results, c33.tlv, true);
    KD_icc_set(results, c36.tlv, true);
    benchmark::DoNotOptimize(results);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_XpiC33C36IntoIcc);

// One chip sale per iteration: payment start, continue, complete.
void BM_XpiChipSale(benchmark::State& state) {
  Rig rig;
  rig.idle_ms = 5;
  if (!rig.start(state, true)) return;
  rig.sim.state().card.presentation = xpisim::Presentation::insert;
  Done opened;
  KD_open(rig.dev.get(), Done::cb, &opened);
  if (!rig.pump(opened)) {
    state.SkipWithError("open failed");
    return;
  }
  KD_dev_t* dev = rig.dev.get();
  for (auto _ : state) {
    Done started, continued, completed;
    KD_dev_payment_start(dev, KD_TRANTYPE_PURCHASE, 1234, KD_INTERFACE_CONTACT, -1, Done::cb, nullptr, &started);
    bool ok = rig.pump(started);
    KD_dev_payment_continue(dev, 1234, false, Done::cb, nullptr, &continued);
    ok = ok && rig.pump(continued);
    KD_dev_payment_complete(dev, "8A023030", Done::cb, nullptr, &completed);
    ok = ok && rig.pump(completed);
    if (!ok) {
      state.SkipWithError("sale failed");
      break;
    }
  }
}
BENCHMARK(BM_XpiChipSale)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// ---- Download mode ----

void BM_XpiDdlCrc16(benchmark::State& state) {
  std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  for (auto _ : state) benchmark::DoNotOptimize(KD_dev_xpi_ddl_crc16(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_XpiDdlCrc16)->Arg(1028)->Arg(65536);

// Every record of a load with 20 RIDs, 60 AIDs (one in three contactless) and 60 CAPKs, as the
// upload builds them.
void BM_XpiLoadRecords(benchmark::State& state) {
  auto ld = KD_load_create();
  for (int r = 0; r < 20; ++r) {
    char rid[24];
    std::snprintf(rid, sizeof rid, "A0000001%02d", r);
    KD_load_set_emvfield(ld.get(), rid, KD_EMVFIELD_DESCRIPTION, "Scheme", false);
    KD_load_set_emvfield(ld.get(), rid, KD_EMVFIELD_TERMCAPS, "E0F8C8", false);
    KD_load_set_emvfield(ld.get(), rid, KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, "10.00", false);
    for (int a = 0; a < 3; ++a) {
      const std::string aid = std::string(rid) + std::to_string(a + 1) + "010";
      KD_load_set_emvfield(ld.get(), aid, KD_EMVFIELD_DESCRIPTION, "Application", a == 2);
      char index[16];
      std::snprintf(index, sizeof index, "%02X", 0x90 + a);
      KD_load_add_capk(ld.get(), rid, index, std::string(496, 'C'), "03", std::string(40, 'A'));
    }
  }
  const KD_load_t* l = ld.get();
  for (auto _ : state) {
    const auto rids = KD_load_get_rids(l);
    for (unsigned table = 1; table <= 4; ++table) benchmark::DoNotOptimize(KD_xpi_record_d16(table, rids.size()));
    std::size_t record = 0;
    for (std::size_t r = 0; r < rids.size(); ++r) {
      benchmark::DoNotOptimize(KD_xpi_record_d15(l, rids[r], r));
      for (const std::string& index : KD_loaddata_capk_key_indexes(l, rids[r])) {
        benchmark::DoNotOptimize(KD_xpi_record_d11(l, rids[r], index));
      }
      const auto contact = KD_load_get_aids(l, rids[r], KD_LOAD_AIDS_CONTACT);
      for (std::size_t a = 0; a < contact.size(); ++a) benchmark::DoNotOptimize(KD_xpi_record_d13(l, contact[a], r, a));
      for (const std::string& aid : KD_load_get_aids(l, rids[r], KD_LOAD_AIDS_CONTACT | KD_LOAD_AIDS_CONTACTLESS)) {
        benchmark::DoNotOptimize(KD_xpi_record_d17(l, aid, record++));
      }
      benchmark::DoNotOptimize(KD_xpi_record_d14(l, rids[r], r, "123-456-789"));
      benchmark::DoNotOptimize(KD_xpi_record_d19(l, rids[r], r));
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_XpiLoadRecords)->Unit(benchmark::kMicrosecond);

class PairTransport : public base::IoTransport {
public:
  base::IoKind kind() const override { return base::IoKind::tcp; }
  bool is_socket() const override { return true; }
};

// A 64 KiB key file through download mode: ENQ, then its start, 64 packets of 1024 bytes and its
// close, each acknowledged by the simulator. The clock jumps 50 ms (the driver's write delay)
// whenever the loop is idle, so the figure is the CPU and socket cost of the upload.
void BM_XpiE2eUpload64k(benchmark::State& state) {
  KD_init();
  std::string key(65536, '\0');
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i * 13);
  const std::string package =
      "keytype:VerifoneRSA|KEYID:K1|KEYP7S:S1A3Uw==|KEYIDP7S:SURQN1M=|TERMID:1|KEY:" +
      base::base64_encode({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
  for (auto _ : state) {
    state.PauseTiming();
    base::EventLoop loop{base::ClockMode::manual};
    xpisim::XpiSim sim{loop};
    std::unique_ptr<KD_dev_t> dev = KD_create(loop, KD_CONN_IP, KD_DEV_TYPE_VERIFONE_VX, "127.0.0.1:1", nullptr, 0);
    int fds[2];
    std::string error;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0 ||
        !sim.terminal().adopt(fds[1], error) ||
        !KD_dev_setup_io(dev.get(), base::make_io(std::make_unique<PairTransport>(), fds[0]), &error)) {
      state.SkipWithError("no connection");
      break;
    }
    const auto until = [&](const std::function<bool()>& pred) {
      for (int steps = 0; steps < 20000; ++steps) {
        if (loop.run_until(pred, std::chrono::milliseconds(1))) return true;
        loop.advance(50);
      }
      return false;
    };
    if (!until([&] { return dev->connected && dev->callbacks.empty(); })) {
      state.SkipWithError("open failed");
      break;
    }
    Done done;
    KD_dev_load_e2e_keys(dev.get(), package, true, Done::cb, &done);
    if (!until([&] { return sim.state().download.active; })) {
      state.SkipWithError("no download mode");
      break;
    }
    state.ResumeTiming();
    const bool uploaded = until([&] { return sim.state().download.files.contains("XPIPubKey.PEM"); });
    state.PauseTiming();
    if (!uploaded || sim.state().download.files.at("XPIPubKey.PEM") != key) {
      state.SkipWithError("upload failed");
      break;
    }
    KD_destroy(std::move(dev), nullptr, nullptr);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * 65536);
  KD_deinit();
}
BENCHMARK(BM_XpiE2eUpload64k)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
