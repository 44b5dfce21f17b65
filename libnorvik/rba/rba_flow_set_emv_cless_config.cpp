// "Set EMV contactless configuration": before the card request, tells a terminal that runs
// contactless EMV which of its two contactless parameter files the transaction uses: the
// regular one, or the PAN-retrieval one for transactions that return or move money.
#include "libnorvik/rba/rba.h"
#include "libnorvik/rba/rba_builders.h"
#include "libnorvik/rba/rba_emv.h"
#include "libnorvik/rba/rba_keys.h"
#include "libnorvik/rba/rba_models.h"

namespace {

using namespace rba;

// Terminals before this version keep one contactless file.
constexpr std::uint32_t kChoiceVersion = 210000;
constexpr std::string_view kRegularFile = "EMVCLESS.XML";
constexpr std::string_view kPanRetrievalFile = "EMVCLPR.XML";

int st_send_choice(KD_dev_t* dev, NextId*) {
  if (KD_dev_rba(dev)->version < kChoiceVersion || !KD_dev_rba_can_emv_cless(dev)) return kDone;
  const std::uint64_t type = dev->store.get_uint(KD_RBA_KEY_TRANTYPE).value_or(0);
  if (type == 0) {
    KD_dev_rba_set_result(dev, KD_RESULT_INVALIDUSE, "Failed to determine transaction type");
    return kError;
  }
  const bool pan_retrieval =
      type == KD_TRANTYPE_REFUND || (type >= KD_TRANTYPE_RELOAD && type <= KD_TRANTYPE_NON_FINANCIAL);
  std::string message = "33.08.0000";
  message.append(1, kFs).append("C").append(1, kFs).append("H:");
  message.append(pan_retrieval ? kPanRetrievalFile : kRegularFile);
  send(dev, message, kRequestMs);
  return kNext;
}

int st_choice_reply(KD_dev_t* dev, NextId*) { return take_reply(dev, kIdEmv) ? kDone : kWait; }

}  // namespace

KD_flow_def_t KD_dev_rba_flow_set_emv_cless_config() {
  static const KD_flow_def_t def = Builder("Set EMV contactless configuration", 0, kFlagDefault)
                                       .add_state(1, "Sending request", st_send_choice)
                                       .add_state(2, "Processing response", st_choice_reply)
                                       .build();
  return def;
}
