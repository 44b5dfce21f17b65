// Stops the EMV transaction running on VEGA and waits for the card to be taken out: the payment
// start cancel, and the clean-up of the EMV stages when they fail.
#include "base/state_machine_def.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/tcpx/tcpx.h"
#include "libnorvik/tcpx/tcpx_flows.h"

namespace {

constexpr std::uint64_t kStopResendMs = 600;
constexpr std::uint64_t kSettleMs = 10;

int st_request(KD_dev_t* dev, NextId*) {
  dev->store.remove(KD_TCPX_KEY_EMV_ACTIVE);
  dev->store.remove(KD_TCPX_KEY_CARD_ICC);  // the card's data end with the transaction
  const int r = KD_vega_send_emv_str(dev, KD_VEGA_EMV_STOP_TRANSACTION, 0, {}, kStopResendMs);
  if (r == kNext) KD_op_timeout_start(dev, KD_TCPX_TIMEOUT_MS);
  return r;
}

int st_ack(KD_dev_t* dev, NextId*) { return KD_vega_receive_ack(dev, "EMV cancel (stop transaction)"); }

int st_settle(KD_dev_t* dev, NextId*) {
  if (KD_op_delay(dev, kSettleMs) != 0) return kWait;
  KD_messaging_clear_pending_messages(dev);
  return kNext;
}

}  // namespace

KD_flow_def_t KD_tcpx_flow_emv_cancel() {
  static const auto def = Builder("emv cancel")
                              .add_state(1, "requesting EMV cancel", st_request)
                              .add_state(2, "receiving EMV cancel ACK", st_ack)
                              .add_state(3, "delay to let async stuff finish", st_settle)
                              .add_sub_machine(4, "remove card", KD_tcpx_flow_remove_card())
                              .build();
  return def;
}
