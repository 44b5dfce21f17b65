// "EMV start cancel": ends the EMV transaction a payment start left open on the terminal and
// waits for the terminal to let go of the card. Without an open transaction nothing is sent.
// The EMV keys are forgotten however it ends.
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/rba/rba.h"
#include "libnorvik/rba/rba_builders.h"
#include "libnorvik/rba/rba_emv.h"
#include "libnorvik/rba/rba_keys.h"

namespace {

using namespace rba;

// From this version on a transaction is cancelled with "15.6" instead of "00.00".
constexpr std::uint32_t kCancelVersion = 210000;

int st_cancel(KD_dev_t* dev, NextId*) {
  if (!store_flag(dev, KD_RBA_KEY_CARD_TXN_OPEN)) return kDone;
  send(dev, KD_dev_rba(dev)->version < kCancelVersion ? "00.00" : "15.6", kRequestMs);
  return kNext;
}

int st_cancel_reply(KD_dev_t* dev, NextId*) {
  while (std::optional<KD_rba_msg_t> msg = KD_dev_rba_get_message(dev).message) {
    if (msg->id == kIdCardRemoved) return kDone;
    if (msg->id == kIdReset && store_flag(dev, KD_RBA_KEY_EMV_STATE)) return kDone;
    if (msg->id != kIdReset && msg->id != kIdCancelPole && msg->id != kIdEmv) {
      KD_rba_log_unexpected_response(dev, msg->id, msg->payload.size());
    }
  }
  KD_op_timeout_start(dev, kEmvLongMs);
  return kWait;
}

}  // namespace

KD_flow_def_t KD_dev_rba_flow_emv_start_cancel() {
  static const KD_flow_def_t def = Builder("EMV start cancel", 0, kFlagDefaultWithCleanup)
                                       .add_state(1, "Canceling EMV", st_cancel, KD_dev_rba_cleanup_emv_state())
                                       .add_state(2, "Waiting response", st_cancel_reply)
                                       .build();
  return def;
}
