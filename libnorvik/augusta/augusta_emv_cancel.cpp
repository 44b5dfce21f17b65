// Cancelling the EMV transaction open on the reader (close, the start cancel, a continue that
// must not go on, an open that finds one left over, and the clean-up of a failed step).

#include "libnorvik/augusta/augusta.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"

namespace {

// The reader needs this long after its acknowledgement before it takes the next transaction.
constexpr std::uint64_t kCancelProcessingMs = 4000;

int st_request_cancel(KD_dev_t* dev, NextId*) {
  if (!dev->store.get_bool(KD_AUGUSTA_KEY_EMV_STARTED).value_or(false)) return kDone;
  return KD_augusta_send_request(dev, "724606", 3, 2000, 6400);
}

int st_receive_cancel(KD_dev_t* dev, NextId*) {
  const int status = KD_augusta_receive_empty_response(dev, "emv cancel response");
  if (status == kNext) {
    KD_augusta(dev)->poll_timer.start(kCancelProcessingMs);
    dev->store.remove(KD_AUGUSTA_KEY_EMV_STARTED);
  }
  return status;
}

int st_wait_cancel(KD_dev_t* dev, NextId*) { return KD_augusta(dev)->poll_timer.running() ? kWait : kNext; }

bool pre_remove_card(KD_dev_t* dev, int*, NextId*) {
  KD_emvstatus_update(dev, KD_EMVSTATUS_WAITING_CARD_REMOVAL);
  return true;
}

}  // namespace

KD_flow_def_t KD_augusta_flow_emv_cancel() {
  static const auto def = Builder("cancel emv transaction")
                              .add_state(1, "Requesting EMV cancel", st_request_cancel)
                              .add_state(2, "Receiving EMV cancel acknowledgement", st_receive_cancel)
                              .add_sub_machine(4, "Turning off ICC bezel LED", KD_augusta_flow_icc_led_off(false))
                              .add_state(3, "Waiting for cancel to process", st_wait_cancel)
                              .build();
  return def;
}

KD_flow_def_t KD_augusta_flow_emv_cancel_cleanup() {
  static const auto def =
      Builder("cleanup")
          .add_sub_machine(1, "Cleanup cancel EMV transaction", KD_augusta_flow_emv_cancel())
          .add_sub_machine(2, "Cleanup remove inserted card", KD_augusta_flow_remove_card(), pre_remove_card)
          .build();
  return def;
}
