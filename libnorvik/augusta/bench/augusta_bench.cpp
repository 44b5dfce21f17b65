// Costs of the Augusta driver against the in-process simulated reader on the fake HID backend
// and a manual clock: firmware blocks through the bootloader, and one swipe poll cycle.
#include "augusta.h"
#include "base/hid.h"
#include "idtech_sim.h"
#include "libnorvik/augusta/augusta.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_ops.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr std::string_view kSerial = "AUG0000001";

struct Done {
  int count = 0;
  KD_result_t result = KD_RESULT_NONE;
  static void cb(KD_result_t result, base::Dict&, void* arg) {
    auto* d = static_cast<Done*>(arg);
    ++d->count;
    d->result = result;
  }
};

// An opened device on a reader with a swipe card.
struct Rig {
  explicit Rig(std::uint32_t block_size = 0) {
    KD_init();
    idtechsim::Options o;
    o.model = idtechsim::Model::augusta;
    o.serial = kSerial;
    o.block_size = block_size;
    idtechsim::Card card;
    card.track1 = "%B4111111111111111^CARDHOLDER/TEST^30121010000000000000?";
    card.track2 = ";4111111111111111=30121010000000000000?";
    o.card = card;
    sim = std::make_unique<idtechsim::Sim>(loop, o);
    base::set_hid_backend(sim->hid_backend());
    dev = KD_create(loop, KD_CONN_HID, KD_DEV_TYPE_IDTECH_AUGUSTA, kSerial, nullptr, 0);
    Done opened;
    KD_open(dev.get(), Done::cb, &opened);
    until([&] { return opened.count > 0; });
    ok = opened.result == KD_RESULT_SUCCESS;
  }
  ~Rig() {
    dev.reset();
    base::set_hid_backend(nullptr);
    sim.reset();
    KD_deinit();
  }

  void settle() {
    for (int quiet = 0; quiet < 2;) quiet = loop.poll() > 0 ? 0 : quiet + 1;
  }
  void until(const std::function<bool()>& pred) {
    settle();
    for (int steps = 0; !pred() && steps < 100000; ++steps) {
      loop.advance(10);
      settle();
    }
  }

  base::EventLoop loop{base::ClockMode::manual};
  std::unique_ptr<idtechsim::Sim> sim;
  std::unique_ptr<KD_dev_t> dev;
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
