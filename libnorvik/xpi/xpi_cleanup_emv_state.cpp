// "EMV state cleanup": when an EMV flow ends, the card it read is forgotten and the screen
// cleared.
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/xpi/xpi_flows.h"
#include "libnorvik/xpi/xpi_keys.h"

namespace {

int st_forget_card(KD_dev_t* dev, int, NextId*) {
  dev->store.remove(KD_XPI_KEY_CLESS_CHIP);
  dev->store.remove(KD_XPI_KEY_CARD_TLV);
  dev->store.remove(KD_XPI_KEY_ICC_RESPONSE);
  return kNext;
}

}  // namespace

KD_flow_def_t KD_dev_xpi_cleanup_emv_state() {
  static const auto def = Builder("EMV state cleanup")
                              .add_state(1, "Cleanup", st_forget_card)
                              .add_sub_machine(2, "Clearing display", KD_dev_xpi_flow_clear_screen())
                              .build();
  return def;
}
