// Costs of the ID TECH protocol layer: framing, HID reassembly, swipe records and EMV bodies.
#include "base/codec.h"
#include "libnorvik/core/kd_dev.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/idtech/idtech.h"
#include "idtech_sim.h"
#include "../tests/memory_link.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

using base::Bytes;

// Times framing alone: the buffer is cleared, not rebuilt, each iteration, so its storage is
// reused and only KD_nga_frame_append is measured; throughput counts payload bytes only.
void BM_FrameWrite(benchmark::State& state) {
  const Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5A);
  base::Buffer out;
  for (auto _ : state) {
    out.clear();
    KD_nga_frame_append(out, payload);
    benchmark::DoNotOptimize(out.bytes().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FrameWrite)->Arg(64)->Arg(1024)->Arg(6000);

// The frame is built once outside the loop; each iteration copies it into a fresh input buffer
// because reading a message consumes the input.
void BM_FrameRead(benchmark::State& state) {
  base::Buffer frame;
  KD_nga_frame_append(frame, Bytes(static_cast<std::size_t>(state.range(0)), 0x5A));
  for (auto _ : state) {
    base::Buffer in(frame.bytes());
    base::Buffer out;
    benchmark::DoNotOptimize(KD_nga_parser_read_message(&in, &out));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FrameRead)->Arg(64)->Arg(1024)->Arg(6000);

void BM_HidReassembly6000(benchmark::State& state) {
  base::Buffer frame;
  // The payload is 6 bytes short of the 6000 bytes counted per iteration below.
  KD_nga_frame_append(frame, Bytes(6000 - 6, 0x5A));
  Bytes reports;
  const auto f = frame.bytes();
  // Cuts the frame into 65-byte reports: byte 0 zero, byte 1 the data count (at most 63) with 0x80
  // set while more data follows, then the data, zero-padded. Example: 130 bytes give counts 0xBF,
  // 0xBF, then 0x04.
  for (std::size_t pos = 0; pos < f.size(); pos += 63) {
    const std::size_t n = std::min<std::size_t>(63, f.size() - pos);
    Bytes report(65, 0);
    report[1] = static_cast<std::uint8_t>(n | (pos + n < f.size() ? 0x80 : 0));
    std::memcpy(report.data() + 2, f.data() + pos, n);
    reports.insert(reports.end(), report.begin(), report.end());
  }
  idtest::MemoryLink link;
  link.data = reports;
  KD_idtech_hid_composer_t layer;
  Bytes out(8192);
  for (auto _ : state) {
    // Rewinding the link replays the same reports, so each iteration is one read event plus one
    // read of the reassembled message into an 8192-byte buffer.
    link.pos = 0;
    layer.on_event(link, base::IoEvent::read);
    std::size_t n = 0;
    layer.read(link, out, n);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 6000);
}
BENCHMARK(BM_HidReassembly6000);

// loop is declared before dev, so it is constructed first, before dev's constructor is handed it.
struct Device {
  Device() : dev(loop, KD_CONN_HID, KD_DEV_TYPE_IDTECH_AUGUSTA, "") {}
  base::EventLoop loop{base::ClockMode::manual};
  KD_dev_t dev;
};

void BM_ReadMsr(benchmark::State& state) {
  idtechsim::Card card;
  card.track1 = "%B4111111111111111^TEST/CARD^2512101000000000000000?";
  card.track2 = ";4111111111111111=25121010000000000000?";
  idtechsim::RecordOptions o;
  o.serial = "SIM0000001";
  const Bytes record = idtechsim::msr_record(card, o);
  Device d;
  base::Dict driver;
  driver.set("serialnum", "SIM0000001");
  for (auto _ : state) {
    // A fresh cursor each iteration, since reading consumes it; it starts past the record's first
    // byte, and the driver's serialnum matches the serial the record was built with.
    base::Cursor in{std::span<const std::uint8_t>(record).subspan(1)};
    const char* error = nullptr;
    benchmark::DoNotOptimize(KD_idtech_read_msr(&d.dev, &driver, in, &error, nullptr));
  }
}
BENCHMARK(BM_ReadMsr);

void BM_StartBody(benchmark::State& state) {
  Device d;
  // Store slots are filled once before timing; body is cleared each iteration so its capacity is
  // reused.
  d.dev.store.set_uint(1, KD_TRANTYPE_PURCHASE);
  d.dev.store.set_uint(2, 12345);
  d.dev.store.set_uint(3, KD_INTERFACE_CONTACT | KD_INTERFACE_MSR);
  std::string body;
  for (auto _ : state) {
    body.clear();
    benchmark::DoNotOptimize(KD_idtech_write_start_payment(&d.dev, body, false, 3, 2, 1));
  }
}
BENCHMARK(BM_StartBody);

}  // namespace
