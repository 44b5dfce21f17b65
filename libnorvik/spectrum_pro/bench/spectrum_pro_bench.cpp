// Costs of the Spectrum Pro driver against the in-process simulated reader on the fake HID
// backend and a manual clock: a whole swipe sale, one standard request's round trip, an EMV
// load of 20 RIDs, 60 AIDs and 60 CAPKs, and a 1 MiB firmware upload.
#include "idtech_sim.h"
#include "libnorvik/core/kd_load.h"
#include "libnorvik/idtech/testing/idtech_rig.h"
#include "libnorvik/spectrum_pro/spectrum_pro.h"
#include "spectrum_pro.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace {

using idtechtest::Done;

// An opened device on a reader with a paired PIN pad and a swipe card.
struct Rig : idtechtest::ReaderRig {
  explicit Rig(const std::string& pinpad) {
    idtechsim::Options o;
    o.pinpad = pinpad;
    o.card = idtechtest::test_card();
    std::string error;
    if (!start(std::move(o), KD_DEV_TYPE_IDTECH_SPECTRUM_PRO, KD_CONN_HID, "", nullptr, idtechtest::Record::nothing,
               error)) {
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

bool asked_removal(const Done& d) {
  return std::ranges::find(d.emv, KD_EMVSTATUS_WAITING_CARD_REMOVAL) != d.emv.end();
}

// Prompt, polls, the card in at once, clear, removal prompt, the card out 1 s later, the stripe.
void BM_SwipeSale(benchmark::State& state) {
  Rig rig(state.range(0) != 0 ? "paired" : "none");
  if (!rig.ok) {
    state.SkipWithError("open failed");
    return;
  }
  idtechsim::SpectrumPro& reader = idtechsim::spectrum_pro(*rig.sim);
  for (auto _ : state) {
    Done sale;
    KD_dev_payment_start(rig.dev.get(), KD_TRANTYPE_PURCHASE, 100, KD_INTERFACE_MSR, -1, Done::cb, Done::emv_cb, &sale);
    reader.insert_card();
    rig.until([&] { return asked_removal(sale); });
    const std::uint64_t removal = rig.loop.now_ms();
    rig.until([&] { return rig.loop.now_ms() >= removal + 1000; });
    reader.remove_card();
    rig.until([&] { return sale.count > 0; });
    if (sale.result != KD_RESULT_SUCCESS) {
      state.SkipWithError("sale failed");
      break;
    }
  }
}
BENCHMARK(BM_SwipeSale)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// "764625" out, its reply read and parsed, the operation completed.
void BM_StandardRequestRoundTrip(benchmark::State& state) {
  Rig rig("none");
  if (!rig.ok) {
    state.SkipWithError("open failed");
    return;
  }
  const KD_flow_def_t status = KD_spectrum_pro_flow_reader_status();
  for (auto _ : state) {
    Done done;
    rig.run_flow(status, done);
    rig.until([&] { return done.count > 0; });
  }
}
BENCHMARK(BM_StandardRequestRoundTrip)->Unit(benchmark::kMicrosecond);

// 20 RIDs, each with 3 contact AIDs and 3 keys of 248 bytes; configuration 4C (no pairing).
void BM_EmvLoad(benchmark::State& state) {
  Rig rig("none");
  if (!rig.ok) {
    state.SkipWithError("open failed");
    return;
  }
  rig.dev->load = KD_load_create();
  KD_load_t* ld = rig.dev->load.get();
  KD_load_set_emvfield(ld, "", KD_EMVFIELD_LOA_ID, "4C", false);
  KD_load_set_emvfield(ld, "", KD_EMVFIELD_TERMTYPE, "25", false);
  KD_load_set_emvfield(ld, "", KD_EMVFIELD_TERMCAPS, "6008C8", false);
  for (int r = 0; r < 20; ++r) {
    const std::string rid = "A0000001" + std::to_string(100 + r).substr(1);
    for (int i = 0; i < 3; ++i) {
      const std::string index = "0" + std::to_string(i + 1);
      KD_load_add_capk(ld, rid, index, std::string(496, 'A'), "010001", std::string(40, 'C'));
      const std::string aid = rid + "101" + std::to_string(i);
      KD_load_set_emvfield(ld, aid, KD_EMVFIELD_AID_VERSION, "0096", false);
      KD_load_set_emvfield(ld, aid, KD_EMVFIELD_TAC_DEFAULT, "DC4000A800", false);
    }
  }
  for (auto _ : state) {
    Done done;
    KD_dev_load(rig.dev.get(), true, Done::cb, &done);
    rig.until([&] { return done.count > 0; });
    rig.sim->clear_transcript();
    if (done.result != KD_RESULT_SUCCESS) {
      state.SkipWithError("load failed");
      break;
    }
  }
}
BENCHMARK(BM_EmvLoad)->Unit(benchmark::kMillisecond);

// A 1 MiB image to the K21 hub: 257 blocks, the finish and its 1.5 s of processing.
void BM_FirmwareUpload(benchmark::State& state) {
  Rig rig("none");
  if (!rig.ok) {
    state.SkipWithError("open failed");
    return;
  }
  std::vector<std::uint8_t> image(1 << 20);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 31);
  idtechsim::SpectrumPro& reader = idtechsim::spectrum_pro(*rig.sim);
  for (auto _ : state) {
    Done done;
    KD_dev_upload_file_data(rig.dev.get(), image, "SP K21 APP V1.01.004.bin", Done::cb, &done);
    rig.until([&] { return done.count > 0; });
    reader.updates.clear();
    rig.sim->clear_transcript();
    if (done.result != KD_RESULT_SUCCESS) {
      state.SkipWithError("upload failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(image.size()));
}
BENCHMARK(BM_FirmwareUpload)->Unit(benchmark::kMillisecond);

}  // namespace
