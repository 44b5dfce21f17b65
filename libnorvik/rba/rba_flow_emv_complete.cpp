// "EMV complete": hands the host's authorisation answer to the terminal and collects the
// terminal's final decision as "icc". A chip transaction ends when the card leaves the reader,
// a contactless one with the decision. The EMV keys are forgotten however it ends.
#include "base/text.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_icc.h"
#include "libnorvik/rba/rba.h"
#include "libnorvik/rba/rba_builders.h"
#include "libnorvik/rba/rba_emv.h"
#include "libnorvik/rba/rba_keys.h"
#include "libtagwise/tlv.h"

namespace {

using namespace rba;

constexpr unsigned kFlagsComplete = kFlagDefaultWithCleanup | 0x08;  // as "EMV start" (rba_flow_emv_start.cpp)

// The states the answers jump to: send the host's answer, handle the terminal's messages, and
// resume the terminal (or ask it to let the card go) at the step it reported.
constexpr base::StateId kSendResponse = 2;
constexpr base::StateId kResponse = 3;
constexpr base::StateId kResume = 4;
constexpr base::StateId kQuickRemove = 5;

// Host answers sent on to the terminal: the response code is required.
constexpr std::string_view kHostTags = "*8A|91|71|72";
constexpr std::size_t kErrorMax = 256;

bool contactless(const KD_dev_t* dev) { return store_flag(dev, KD_RBA_KEY_EMV_STATE); }
bool zero_amount(const KD_dev_t* dev) { return store_flag(dev, KD_RBA_KEY_ZERO_AMOUNT); }

Outcome emv_message(KD_dev_t* dev, std::string_view body) {
  const std::optional<unsigned> sub_type = KD_rba_emv_sub_type(body);
  const bool status_ok = KD_rba_emv_status(body) == 0u;
  Outcome o = stay();
  switch (sub_type.value_or(~0u)) {
    case kEmvStatus: {
      if (!status_ok) return fail(dev, KD_RESULT_DEVICE_ERROR, "Could not get EMV transaction status");
      const char step = KD_rba_emv_step(body).value_or(' ');
      o = leave(kNext, kResume);
      if (step == 'U') {
        if (zero_amount(dev)) o = leave(kNext, kQuickRemove);
        if (!contactless(dev)) KD_emvstatus_update(dev, KD_EMVSTATUS_WAITING_CARD_REMOVAL);
      } else {
        KD_dev_log(dev, KD_LOG_WARN, "EMV transaction stopped on incorrect step (%c)... resuming", step);
      }
      break;
    }
    case kEmvDecision:
      // A zero-amount transaction was never meant to be authorised: its decision is not the
      // operation's result.
      if (!zero_amount(dev)) {
        const KD_rba_tags_result_t converted = KD_dev_rba_tags_to_tlv(dev, KD_rba_emv_tags(body));
        if (!converted.tlv.empty()) KD_icc_set(KD_dev_results(dev), converted.tlv, false);
        if (converted.result != KD_RESULT_SUCCESS) record(dev, converted);
      }
      break;
    case kEmvResumeReply:
      if (!status_ok) return fail(dev, KD_RESULT_DEVICE_ERROR, "Could not get resume transaction");
      break;
    default:
      KD_dev_log(dev, KD_LOG_TRACE, "Unexpected 33 sub type %lld", static_cast<long long>(sub_type.value_or(0)));
      return stay();
  }
  if (contactless(dev)) return leave(kDone);
  return o;
}

// The card left: the transaction is over once the terminal's decision is in "icc".
Outcome card_removed(KD_dev_t* dev) {
  if (KD_dev_results(dev).contains("icc")) return leave(kDone);
  if (nothing_recorded(dev)) KD_dev_rba_set_result(dev, KD_RESULT_CARDREMOVED, "Card removed");
  return leave(kError);
}

// Every queued message by the rules above.
Outcome handle_queued(KD_dev_t* dev, std::uint64_t stay_ms) {
  return rba::handle_queued(dev, stay_ms, emv_message, card_removed);
}

int st_check_queued(KD_dev_t* dev, NextId* next) {
  if (const Outcome o = handle_queued(dev, 0); o.leave) return answer(o, next);
  *next = kSendResponse;
  return kNext;
}

int st_send_response(KD_dev_t* dev, NextId* next) {
  std::string message = "33.04.0000";
  message.append(1, kFs).append("D1004:01:a").append(store_flag(dev, KD_RBA_KEY_OFFLINE) ? "0" : "1");
  const std::string_view host = dev->store.get_text(KD_RBA_KEY_ICC_RESPONSE).value_or("");
  if (!host.empty()) {
    std::string error;
    std::optional<base::Dict> tlv = K_tlv_parse_tlv(host, error);
    std::optional<std::string> tags;
    if (tlv) {
      // A host "55" (PIN required) reaches the terminal as "05" (declined).
      if (base::iequals(tlv->get_or("8A"), "3535")) tlv->set("8A", "3035");
      tags = KD_rba_dict_to_rba_tags(*tlv, kHostTags, error);
    }
    if (!tags) {
      KD_dev_rba_set_result(dev, KD_RESULT_GENERICFAIL, "%s", error.substr(0, kErrorMax).c_str());
      return kError;
    }
    if (!tags->empty()) message.append(1, kFs).append(*tags);
  }
  message += kFs;
  send(dev, message, kRequestMs);
  *next = kResponse;
  return kNext;
}

int st_response(KD_dev_t* dev, NextId* next) { return answer(handle_queued(dev, kEmvLongMs), next); }

int st_resume(KD_dev_t* dev, NextId* next) {
  send(dev, emv_resume('R', false), kRequestMs);
  *next = kResponse;
  return kNext;
}

int st_quick_remove(KD_dev_t* dev, NextId* next) {
  send(dev, emv_resume('J', false), kRequestMs);
  *next = kResponse;
  return kNext;
}

}  // namespace

KD_flow_def_t KD_dev_rba_flow_emv_complete() {
  static const KD_flow_def_t def =
      Builder("EMV complete", 0, kFlagsComplete)
          .add_state(1, "Checking if authorization response needs to be sent", st_check_queued,
                     KD_dev_rba_cleanup_emv_state())
          .add_state(kSendResponse, "Sending authorization response request", st_send_response)
          .add_state(kResponse, "Processing response", st_response)
          .add_state(kResume, "Resuming processing", st_resume)
          .add_state(kQuickRemove, "Sending quick remove request", st_quick_remove)
          .build();
  return def;
}
