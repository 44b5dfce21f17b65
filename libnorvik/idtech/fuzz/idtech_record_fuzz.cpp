// Arbitrary bytes as what an ID TECH reader sends back: swipe records, display output messages,
// TLV streams and the start, continue and complete replies of both readers. No crash, no read
// past the data, every TLV loop ends.
#include "base/cursor.h"
#include "libnorvik/core/kd_dev.h"
#include "libnorvik/idtech/idtech.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Both readers' devices share one manual-clock loop, declared first so it exists when they are
// built.
struct Devices {
  base::EventLoop loop{base::ClockMode::manual};
  KD_dev_t spectrum{loop, KD_CONN_HID, KD_DEV_TYPE_IDTECH_SPECTRUM_PRO, ""};
  KD_dev_t augusta{loop, KD_CONN_HID, KD_DEV_TYPE_IDTECH_AUGUSTA, ""};
};

// Run before every parser so results and store left by an earlier parser or input never leak into
// the next; reseeds store slots 3 and 2 and English as the language.
void fresh(KD_dev_t& dev) {
  dev.results.reset();
  dev.store.clear();
  dev.store.set_text(3, "9F260100");
  dev.store.set_bool(2, true);
  dev.current_lang = KD_LANG_EN;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Static, so the loop and devices are built once per process and reused by every input.
  static Devices d;
  const std::span<const std::uint8_t> bytes(data, size);
  base::Dict driver;
  driver.set("serialnum", "SIM0000001");

  {
    base::Cursor in(bytes);
    const char* error = nullptr;
    KD_idtech_msr_t outcome;
    fresh(d.augusta);
    // A failed swipe read must leave an error text; a failure without one aborts.
    if (KD_idtech_read_msr(&d.augusta, &driver, in, &error, &outcome) != KD_RESULT_SUCCESS && error == nullptr) {
      std::abort();
    }
  }
  {
    base::Cursor in(bytes);
    std::vector<std::uint32_t> codes;
    std::vector<std::string> texts;
    fresh(d.spectrum);
    KD_nga_parse_output_message(in, &d.spectrum, "fuzz", codes, texts);
    // Each parsed display line must add exactly one code and one text.
    if (codes.size() != texts.size()) std::abort();
  }
  {
    base::Cursor in(bytes);
    while (!in.at_end()) {
      const std::size_t before = in.pos();
      std::string value;
      // The TLV loop must end: a failed read must leave the cursor where it was, and a successful
      // one must move it forward.
      if (!KD_idtech_read_next_tlv_strdup(in, &value, nullptr, nullptr)) {
        if (in.pos() != before) std::abort();
        break;
      }
      if (in.pos() <= before) std::abort();
    }
  }
  // Each transaction reply parser runs on both readers from fresh state; only crashes and
  // overreads are caught, since the results are ignored.
  for (KD_dev_t* dev : {&d.spectrum, &d.augusta}) {
    fresh(*dev);
    base::Cursor start(bytes);
    KD_idtech_process_start_payment_result(dev, start, &driver, 13, 14, 3, 3);
    fresh(*dev);
    base::Cursor cont(bytes);
    KD_idtech_process_continue_payment_result(dev, cont, 3, 2);
    fresh(*dev);
    base::Cursor complete(bytes);
    KD_idtech_process_complete_payment_result(dev, complete, 2);
    fresh(*dev);
    base::Cursor tags(bytes);
    std::optional<std::string> loadid;
    KD_idtech_get_loadid_from_terminal_tags(dev, tags, &loadid);
  }
  return 0;
}
