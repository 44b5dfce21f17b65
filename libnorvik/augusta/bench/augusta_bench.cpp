// Costs of the Augusta driver against the in-process simulated reader on the fake HID backend
// and a manual clock: firmware blocks through the bootloader, and one swipe poll cycle.
#include "augusta.h"
#include "idtech_sim.h"
#include "libnorvik/augusta/augusta.h"
#include "libnorvik/idtech/testing/idtech_rig.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using idtechtest::Done;

// An opened device on a reader with a swipe card.
struct Rig : idtechtest::ReaderRig {
  explicit Rig(std::uint32_t block_size = 0) {
    idtechsim::Options o;
    o.model = idtechsim::Model::augusta;
    o.serial = "AUG0000001";
    o.block_size = block_size;
    o.card = idtechtest::test_card();
    std::string address = o.serial;
    std::string error;
    if (!start(std::move(o), KD_DEV_TYPE_IDTECH_AUGUSTA, KD_CONN_HID, std::move(address), nullptr,
               idtechtest::Record::nothing, error)) {
      return;
    }
    Done opened;
    KD_open(dev.get(), Done::cb, &opened);
    until([&] { return opened.count > 0; });
    ok = opened.result == KD_RESULT_SUCCESS;
  }
  ~Rig() { stop(); }
  void until(const std::function<bool()>& pred) { advance_until(pred, 1000000); }

  bool ok = false;
};

std::vector<std::uint8_t> firmware(std::size_t data_bytes) {
  std::vector<std::uint8_t> file(832 + data_bytes, 0x5A);
  const std::string_view version = "Version 1.02.003";
  const std::string_view name = "Augusta";
  std::size_t at = 64;
  file[at++] = 0x01;
  file[at++] = static_cast<std::uint8_t>(version.size());
  for (const char c : version) file[at++] = static_cast<std::uint8_t>(c);
  file[at++] = 0x02;
  file[at++] = static_cast<std::uint8_t>(name.size());
  for (const char c : name) file[at++] = static_cast<std::uint8_t>(c);
  return file;
}

// A whole update of 256 KB in blocks of the given size: the blocks (headers and footer
// included) per second of wall time, both restarts on the manual clock.
void BM_FirmwareBlocks(benchmark::State& state) {
  const auto block_size = static_cast<std::uint32_t>(state.range(0));
  Rig rig(block_size);
  if (!rig.ok) {
    state.SkipWithError("open failed");
    return;
  }
  const std::vector<std::uint8_t> file = firmware(256 * 1024);
  std::size_t blocks = 0;
  for (auto _ : state) {
    Done done;
    KD_dev_upload_file_data(rig.dev.get(), file, "augusta.fw", Done::cb, &done);
    rig.until([&] { return done.count > 0; });
    if (done.result != KD_RESULT_SUCCESS) {
      state.SkipWithError("update failed");
      break;
    }
    blocks += idtechsim::augusta(*rig.sim).blocks.size();
  }
  state.counters["blocks_per_s"] = benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FirmwareBlocks)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

// One poll of a swipe that waits: the request out, NAK 8500 back and classified, the next poll
// timed.
void BM_SwipePollCycle(benchmark::State& state) {
  Rig rig;
  if (!rig.ok) {
    state.SkipWithError("open failed");
    return;
  }
  Done done;
  KD_dev_payment_start(rig.dev.get(), KD_TRANTYPE_PURCHASE, 100, KD_INTERFACE_MSR, 0, Done::cb, nullptr, &done);
  rig.until([&] { return rig.loop.now_ms() > 1000; });
  for (auto _ : state) {
    rig.loop.advance(500);
    rig.settle();
  }
  KD_cancel(rig.dev.get());
  rig.until([&] { return done.count > 0; });
}
BENCHMARK(BM_SwipePollCycle)->Unit(benchmark::kMicrosecond);

}  // namespace
