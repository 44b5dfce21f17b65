// "Closing" leaves the terminal idle: pole display cleared, no card in the reader, reset.
// "Clear pole display" and "Clearing screen" are its parts that other flows use on their own.
#include "libnorvik/rba/rba.h"
#include "libnorvik/rba/rba_builders.h"
#include "libnorvik/rba/rba_models.h"
#include "libnorvik/rba/rba_steps.h"

namespace {

using namespace rba;

// Builds the pole-clearing, screen-clearing and closing machines from shared parts. st_clear_pole
// sends its request only when KD_dev_rba_can_pole allows it; otherwise kDone ends the pole machine
// at once and skips the acknowledgement wait. Clearing the screen runs that machine and then a
// forced reset. Closing puts a card-removal wait between those two parts. Each definition is built
// once, into a function-local static, the first time its function is called.
int st_clear_pole(KD_dev_t* dev, NextId*) {
  if (!KD_dev_rba_can_pole(dev)) return kDone;
  send(dev, "15.8", kRequestMs);
  return kNext;
}

}  // namespace

KD_flow_def_t KD_dev_rba_flow_clear_pole() {
  static const KD_flow_def_t def = Builder("Clear pole display", 0, kFlagDefault)
                                       .add_state(1, "Sending request", st_clear_pole)
                                       .add_state(2, "Processing response", st_ack_wait)
                                       .build();
  return def;
}

KD_flow_def_t KD_dev_rba_flow_clear_screen() {
  static const KD_flow_def_t def = Builder("Clearing screen", 0, kFlagDefault)
                                       .add_sub_machine(1, "Clearing pole display", KD_dev_rba_flow_clear_pole())
                                       .add_sub_machine(2, "Issuing reset", KD_dev_rba_flow_reset_force())
                                       .build();
  return def;
}

KD_flow_def_t KD_dev_rba_flow_close() {
  static const KD_flow_def_t def = Builder("Closing", 0, kFlagDefault)
                                       .add_sub_machine(1, "Clearing pole display", KD_dev_rba_flow_clear_pole())
                                       .add_sub_machine(2, "Waiting for card removal", KD_dev_rba_flow_remove_card())
                                       .add_sub_machine(3, "Issuing reset", KD_dev_rba_flow_reset_force())
                                       .build();
  return def;
}
