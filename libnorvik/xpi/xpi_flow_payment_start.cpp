// "Starting payment": a chip card when the terminal has contact EMV configuration and the POS
// allows contact, else the magnetic stripe.
//
// When the EMV start ends well the payment start ends with it (its post answers done): the
// swipe state is reached only by the jump from the first state.
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/xpi/xpi_flows.h"
#include "libnorvik/xpi/xpi_keys.h"

namespace {

constexpr base::StateId kSwipe = 4;

int st_choose(KD_dev_t* dev, NextId* next) {
  const std::uint64_t interfaces = dev->store.get_uint(KD_XPI_KEY_INTERFACES).value_or(0);
  const bool chip = (interfaces & KD_INTERFACE_CONTACT) != 0 && dev->load && KD_load_has_contact(dev->load.get(), "");
  if (!chip) *next = kSwipe;
  return kNext;
}

int post_emv(KD_dev_t*, int status, NextId*) { return status == kDone ? kDone : kError; }

}  // namespace

KD_flow_def_t KD_dev_xpi_flow_payment_start() {
  static const auto def =
      Builder("Starting payment")
          .add_state(1, "Starting payment", st_choose)
          .add_sub_machine(2, "Resetting display", KD_dev_xpi_flow_reset())
          .add_sub_machine(3, "Requesting card", KD_dev_xpi_flow_emv_start(), nullptr, post_emv)
          .add_sub_machine(kSwipe, "Requesting card", KD_dev_xpi_flow_swipe())
          .build();
  return def;
}
