// "Set amount": the transaction's amount on the terminal's display ("13.").
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/rba/rba_builders.h"
#include "libnorvik/rba/rba_emv.h"
#include "libnorvik/rba/rba_payment_text.h"

namespace {

using namespace rba;

int st_send_amount(KD_dev_t* dev, NextId*) {
  std::string message;
  if (!KD_dev_rba_format_amount_message(dev, message)) return kError;
  send(dev, message, kRequestMs);
  return kNext;
}

// Inside an EMV transaction the terminal may answer the next step right behind the ACK: that
// message stays queued for the state after this one.
int st_amount_ack(KD_dev_t* dev, NextId*) {
  if (!take_acks(dev)) return kWait;
  KD_op_timeout_stop(dev);
  return kNext;
}

}  // namespace

KD_flow_def_t KD_dev_rba_flow_set_amount() {
  static const KD_flow_def_t def = Builder("Set amount", 0, kFlagDefault)
                                       .add_state(1, "Sending request", st_send_amount)
                                       .add_state(2, "Processing response", st_amount_ack)
                                       .build();
  return def;
}
