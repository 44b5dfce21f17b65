// EMV on the reader: cancelling a started transaction (also how a session ends) and the
// clean-up that does it for the transaction steps.

#include "libnorvik/core/kd_engine.h"
#include "libnorvik/spectrum_pro/spectrum_pro.h"

namespace {

using base::NextId;
using base::sm::kNext;
using Builder = base::StateMachineBuilder<KD_dev_t>;

constexpr std::string_view kCancel = "724606";
constexpr std::uint16_t kCancelId = 0x06;
// Nothing to cancel on the reader: as good as cancelled.
constexpr std::uint16_t kCancelAccepted[] = {0x9061, 0xF209};

int st_request_cancel(KD_dev_t* dev, NextId* next) {
  if (!dev->store.get_bool(sp_key::emv_started).value_or(false)) {
    *next = 3;
    return kNext;
  }
  return KD_spectrum_pro_send_standard_request(dev, kCancel);
}

int st_receive_cancel(KD_dev_t* dev, NextId*) {
  const int status = KD_spectrum_pro_receive_empty_response(dev, KD_SP_REPLY_72, kCancelId, "emv cancel response",
                                                            kCancelAccepted);
  if (status == kNext) dev->store.remove(sp_key::emv_started);
  return status;
}

// Whether or not a transaction was started, a card still in the reader is waited out.
bool pre_remove_card(KD_dev_t* dev, int*, NextId*) {
  KD_emvstatus_update(dev, KD_EMVSTATUS_WAITING_CARD_REMOVAL);
  return true;
}

}  // namespace

KD_flow_def_t KD_spectrum_pro_flow_emv_cancel() {
  static const auto def =
      Builder("cancel emv transaction")
          .add_state(1, "Requesting EMV cancel", st_request_cancel)
          .add_state(2, "Receiving EMV cancel acknowledgement", st_receive_cancel)
          .add_sub_machine(3, "Remove inserted card", KD_spectrum_pro_flow_remove_card(true), pre_remove_card)
          .build();
  return def;
}

KD_flow_def_t KD_spectrum_pro_flow_emv_cancel_cleanup() {
  static const auto def =
      Builder("cleanup").add_sub_machine(4, "Cleanup cancel EMV transaction", KD_spectrum_pro_flow_emv_cancel()).build();
  return def;
}
