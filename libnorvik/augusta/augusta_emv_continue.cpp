// EMV continue: the card's authorisation with the final amount; the reader answers within
// 1500 ms of its acknowledgement (display requests restart the wait).

#include "base/text.h"
#include "libnorvik/augusta/augusta.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/idtech/idtech_emv.h"

#include <string>
#include <vector>

namespace {

// How long the reader may stay silent once it has acknowledged a step. Each display request gives
// it this time again.
constexpr std::uint64_t kReaderAloneMs = 1500;

// Built like the complete request, but only the amount key is appended. The command is wiped after
// sending.
int st_request_continue(KD_dev_t* dev, NextId*) {
  std::string command = "72460502";
  if (!KD_idtech_write_continue_payment(dev, command, KD_AUGUSTA_KEY_AMOUNT)) return kError;
  const int status = KD_augusta_send_standard_request(dev, command);
  base::secure_wipe(command);
  return status;
}

}  // namespace

// Shared with the complete step: the step's acknowledgement, then its result.
int KD_augusta_receive_step_ack(KD_dev_t* dev, const char* name) {
  // Any status other than kNext is returned unchanged.
  const int status = KD_augusta_receive_empty_response(dev, name);
  if (status != kNext) return status;
  // Resends are switched off after the acknowledgement, so the request is not sent again while the
  // reader works. The 1500 ms operation timeout takes over the waiting.
  KD_messaging_idtech_set_max_resends(KD_augusta(dev)->messenger.get(), 0);
  KD_op_timeout_start(dev, kReaderAloneMs);
  return kNext;
}

// kNext with the cursor after the ACK of the step's result; kWait while display requests or
// nothing came.
int KD_augusta_receive_step_result(KD_dev_t* dev, const char* name, base::Buffer& message, base::Cursor& in) {
  // Reads every message that is already queued. A malformed output message stops the timer and
  // ends the step with kError. Any other display request restarts the 1500 ms wait and moves to
  // the next message. All other messages go to the ACK/NAK handler. When the queue is empty, the
  // result is kWait.
  while (auto msg = KD_idtech_read_message(dev)) {
    base::Cursor cursor(msg->bytes());
    std::vector<std::uint32_t> codes;
    std::vector<std::string> texts;
    const int kind = KD_augusta_check_for_output_message(cursor, dev, name, codes, texts);
    if (kind == KD_AUGUSTA_OUTPUT_MALFORMED) {
      KD_op_timeout_stop(dev);
      return kError;
    }
    if (kind != KD_AUGUSTA_OUTPUT_NONE) {
      KD_op_timeout_start(dev, kReaderAloneMs);
      continue;
    }
    const int status =
        KD_nga_handle_acknak_byte_ext(&cursor, dev, name, KD_augusta(dev)->messenger.get(), {}, {}, nullptr);
    if (status == kWait) continue;
    // The timer stops as soon as the step's own answer has come, whatever that answer was.
    KD_op_timeout_stop(dev);
    if (status != kNext) return status;
    // The position is recorded before msg is moved, because cursor points into msg. in is then
    // rebuilt over the caller's buffer and advanced to the same place, so it stays valid after
    // this function returns.
    const std::size_t at = cursor.pos();
    message = std::move(*msg);
    in = base::Cursor(message.bytes());
    in.skip(at);
    return kNext;
  }
  return kWait;
}

namespace {

int st_receive_continue_ack(KD_dev_t* dev, NextId*) {
  return KD_augusta_receive_step_ack(dev, "emv continue - initial response");
}

// Like the complete handler, but it also passes the ICC data key.
int st_handle_continue(KD_dev_t* dev, NextId*) {
  base::Buffer message;
  base::Cursor in;
  const int status = KD_augusta_receive_step_result(dev, "emv continue response", message, in);
  if (status != kNext) return status;
  return KD_idtech_process_continue_payment_result(dev, in, KD_AUGUSTA_KEY_ICC_DATA, KD_AUGUSTA_KEY_EMV_STARTED)
             ? kNext
             : kError;
}

}  // namespace

// Unlike the complete flow, this one has no LED step. The cleanup flow is attached to the
// acknowledgement state.
KD_flow_def_t KD_augusta_flow_emv_continue() {
  static const auto def = Builder("continue emv transaction")
                              .add_state(1, "Request continue transaction", st_request_continue)
                              .add_state(2, "Receive continue transaction ack", st_receive_continue_ack,
                                         KD_augusta_flow_emv_cancel_cleanup())
                              .add_state(3, "Handle continue transaction responses", st_handle_continue)
                              .build();
  return def;
}
