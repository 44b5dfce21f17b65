// "Continue payment" and "Complete payment": the two halves of a chip payment after the card
// entry, each one EMV sub-machine.
#include "libnorvik/xpi/xpi_flows.h"

KD_flow_def_t KD_dev_xpi_flow_payment_continue() {
  static const auto def = Builder("Continue payment")
                              .add_sub_machine(1, "Updating card data", KD_dev_xpi_flow_emv_continue())
                              .build();
  return def;
}

KD_flow_def_t KD_dev_xpi_flow_payment_complete() {
  static const auto def = Builder("Complete payment")
                              .add_sub_machine(1, "Completing payment", KD_dev_xpi_flow_emv_complete())
                              .build();
  return def;
}
