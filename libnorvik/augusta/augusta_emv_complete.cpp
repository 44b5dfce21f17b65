// EMV complete: the host's answer goes to the card, then the bezel LED goes off.

#include "base/text.h"
#include "libnorvik/augusta/augusta.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/idtech/idtech_emv.h"

#include <string>

namespace {

// Starts from the fixed prefix, and the idtech helper appends the host data and offline flag from
// the store. If the helper fails, kError is returned and nothing is sent.
int st_request_complete(KD_dev_t* dev, NextId*) {
  std::string command = "72460503";
  if (!KD_idtech_write_complete_payment(dev, command, KD_AUGUSTA_KEY_HOST_DATA, KD_AUGUSTA_KEY_OFFLINE)) return kError;
  const int status = KD_augusta_send_standard_request(dev, command);
  // The command carried host data, so it is wiped once it has been handed to the send.
  base::secure_wipe(command);
  return status;
}

int st_receive_complete_ack(KD_dev_t* dev, NextId*) {
  return KD_augusta_receive_step_ack(dev, "emv complete - initial response");
}

// message owns the bytes that in points into, so it has to stay alive for the whole parse.
int st_handle_complete(KD_dev_t* dev, NextId*) {
  base::Buffer message;
  base::Cursor in;
  const int status = KD_augusta_receive_step_result(dev, "emv complete response", message, in);
  if (status != kNext) return status;
  return KD_idtech_process_complete_payment_result(dev, in, KD_AUGUSTA_KEY_EMV_STARTED) ? kNext : kError;
}

}  // namespace

// The cancel-cleanup flow is attached to the acknowledgement state. The LED sub-machine runs last
// and gets true.
KD_flow_def_t KD_augusta_flow_emv_complete() {
  static const auto def = Builder("complete emv transaction")
                              .add_state(1, "Request complete transaction", st_request_complete)
                              .add_state(2, "Receive complete transaction ack", st_receive_complete_ack,
                                         KD_augusta_flow_emv_cancel_cleanup())
                              .add_state(3, "Handle complete transaction responses", st_handle_complete)
                              .add_sub_machine(4, "Turn off ICC bezel LED", KD_augusta_flow_icc_led_off(true))
                              .build();
  return def;
}
