// "EMV continue": takes a chip transaction that "EMV start" left open on to the terminal's
// request to go online ("needcomplete", "goonline") or to its own decision: the tags the
// transaction needs, the payment type and the amount, resuming the terminal at each step it
// reports.
//
// A card pulled before the terminal decided ends the flow with 26 CARDREMOVED wherever the
// flow waits; a decision the terminal already reported stays the result.
#include "base/money.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/rba/rba.h"
#include "libnorvik/rba/rba_builders.h"
#include "libnorvik/rba/rba_emv.h"
#include "libnorvik/rba/rba_keys.h"

#include <cinttypes>
#include <cstdio>

namespace {

using namespace rba;

constexpr unsigned kFlagsContinue = kFlagDefault | 0x08;  // as "EMV start" (rba_flow_emv_start.cpp)

// Below this version the terminal reports no steps after the card's data.
constexpr std::uint32_t kStepsVersion = 160000;

// The states the steps jump to.
constexpr base::StateId kWaitEmv = 2;       // the wait for the terminal's next step
constexpr base::StateId kResume = 3;        // stopped at H: resume, the terminal authorises
constexpr base::StateId kSetTags = 5;       // where a terminal that reports no steps goes on
constexpr base::StateId kPaymentType = 7;   // no tags to set
constexpr base::StateId kResumeAgain = 10;  // another step the terminal reported: resume it
constexpr base::StateId kEmvResponse = 11;  // the wait for the terminal's answer
constexpr base::StateId kStop = 12;         // stopped at H for a transaction it does not authorise
constexpr base::StateId kCardRemoval = 13;  // decided already: wait for the card to go

// Terminal capabilities of a purchase below the no-CVM floor: no cardholder verification.
constexpr std::string_view kNoCvmCapabilities = "T9F33:03:h6008C8";

std::uint64_t trantype(const KD_dev_t* dev) { return dev->store.get_uint(KD_RBA_KEY_TRANTYPE).value_or(0); }
bool debit(const KD_dev_t* dev) { return store_flag(dev, KD_RBA_KEY_DEBIT); }
bool contactless(const KD_dev_t* dev) { return store_flag(dev, KD_RBA_KEY_EMV_STATE); }

// The card left the reader. Without a decision from the terminal that is the result; with one
// (a final decision clears key 17) the decision stays.
Outcome card_removed(KD_dev_t* dev) {
  if (store_flag(dev, KD_RBA_KEY_CARD_TXN_OPEN)) KD_dev_rba_set_result(dev, KD_RESULT_CARDREMOVED, "Card removed");
  return leave(kError);
}

// The stop instead of the resume: the transactions the terminal does not authorise itself.
bool stops_at_h(const KD_dev_t* dev) {
  switch (trantype(dev)) {
    case KD_TRANTYPE_REFUND:
      return !debit(dev);
    case KD_TRANTYPE_ACTIVATION:
    case KD_TRANTYPE_RELOAD:
    case KD_TRANTYPE_CASHOUT:
    case KD_TRANTYPE_ADMINISTRATIVE:
      return true;
    default:
      return false;
  }
}

Outcome decision(KD_dev_t* dev, std::string_view body) {
  const KD_rba_tags_result_t converted = merge_icc(dev, body);
  const bool was_contactless = contactless(dev);
  dev->store.remove(KD_RBA_KEY_EMV_STATE);
  dev->store.remove(KD_RBA_KEY_CARD_TXN_OPEN);
  record(dev, converted);
  if (converted.result == KD_RESULT_SUCCESS && was_contactless) return leave(kDone);
  return stay();  // the card goes next
}

// The rules every state applies to a "33." message.
Outcome emv_message(KD_dev_t* dev, std::string_view body) {
  const std::optional<unsigned> sub_type = KD_rba_emv_sub_type(body);
  const bool status_ok = KD_rba_emv_status(body) == 0u;
  switch (sub_type.value_or(~0u)) {
    case kEmvStatus: {
      if (!status_ok) return fail(dev, KD_RESULT_DEVICE_ERROR, "Could not get EMV transaction status");
      const char step = KD_rba_emv_step(body).value_or(' ');
      switch (step) {
        case 'P':
          KD_emvstatus_update(dev, KD_EMVSTATUS_IDLE);
          break;
        case 'N':
        case 'O':
          KD_emvstatus_update(dev, KD_EMVSTATUS_REQUESTING_PIN);
          break;
        case 'H':
          return leave(kNext, stops_at_h(dev) ? kStop : kResume);
        default:
          KD_dev_log(dev, KD_LOG_WARN, "EMV transaction stopped on incorrect step (%c)... resuming", step);
      }
      return leave(kNext, kResumeAgain);
    }
    case kEmvAuthRequest: {
      if (!status_ok) return fail(dev, KD_RESULT_DEVICE_ERROR, "Could not get EMV transaction data");
      const KD_rba_tags_result_t converted = merge_icc(dev, body);
      if (converted.result != KD_RESULT_SUCCESS) {
        record(dev, converted);
        return stay();
      }
      KD_dev_results(dev).set("needcomplete", "yes");
      KD_dev_results(dev).set("goonline", "yes");
      return leave(kDone);
    }
    case kEmvDecision:
      return decision(dev, body);
    case kEmvResumeReply:
      return stay();
    default:
      KD_dev_log(dev, KD_LOG_TRACE, "Unexpected 33 sub type %lld", static_cast<long long>(sub_type.value_or(0)));
      return stay();
  }
}

// Every queued message by the rules above.
Outcome handle_queued(KD_dev_t* dev, std::uint64_t stay_ms) {
  return rba::handle_queued(dev, stay_ms, emv_message, card_removed);
}

// ---- 1-2: what the terminal reported since the start ----

int st_continue(KD_dev_t* dev, NextId* next) {
  if (const auto icc = dev->store.get_text(KD_RBA_KEY_EMV_TLV)) KD_dev_results(dev).set("icc", *icc);
  if (const Outcome o = handle_queued(dev, 0); o.leave) return answer(o, next);
  if (KD_dev_rba(dev)->version < kStepsVersion) {
    *next = kSetTags;
    return kNext;
  }
  // The terminal's next step may take the card holder a while; a card pulled meanwhile ends
  // the wait, so it never hangs.
  KD_op_timeout_start(dev, kEmvStepMs);
  *next = kWaitEmv;
  return kNext;
}

int st_wait_emv(KD_dev_t* dev, NextId* next) { return answer(handle_queued(dev, kEmvStepMs), next); }

// ---- 3-8: resume, tags, payment type ----

int st_resume(KD_dev_t* dev, NextId*) {
  send(dev, emv_resume('R', true), kRequestMs);
  return kNext;
}

int st_emv_reply(KD_dev_t* dev, NextId*) { return take_reply(dev, kIdEmv) ? kNext : kWait; }

// A purchase below the no-CVM floor (contact only) asks for no cardholder verification.
bool below_no_cvm_floor(const KD_dev_t* dev) {
  if (contactless(dev) || trantype(dev) != KD_TRANTYPE_PURCHASE) return false;
  const auto floor_text = KD_load_get_configfield(dev->load.get(), KD_CONFIGFIELD_NOCVM_FLOOR);
  const auto floor = floor_text ? base::money_to_cents(*floor_text) : std::nullopt;
  return floor && *floor > 0 && dev->store.get_uint(KD_RBA_KEY_AMOUNT).value_or(0) < static_cast<std::uint64_t>(*floor);
}

int st_set_tags(KD_dev_t* dev, NextId* next) {
  if (debit(dev)) {
    *next = kPaymentType;
    return kNext;
  }
  std::string tags;
  if (below_no_cvm_floor(dev)) tags.append(kNoCvmCapabilities).append(1, kFs);
  switch (trantype(dev)) {
    case KD_TRANTYPE_REFUND:
    case KD_TRANTYPE_RELOAD:
    case KD_TRANTYPE_CASHOUT:
    case KD_TRANTYPE_ADMINISTRATIVE:
    case KD_TRANTYPE_NON_FINANCIAL:
      tags.append("T9C:01:h20").append(1, kFs);
      break;
    case KD_TRANTYPE_BALANCE_INQUIRY:
      tags.append("T9C:01:h30").append(1, kFs);
      break;
    default:
      break;
  }
  if (tags.empty()) {
    *next = kPaymentType;
    return kNext;
  }
  std::string message = "33.09.0000";
  message.append(1, kFs).append("T").append(1, kFs).append(tags);
  send(dev, message, kRequestMs);
  return kNext;
}

int st_payment_type(KD_dev_t* dev, NextId*) {
  char message[48];
  std::snprintf(message, sizeof message, "04.1%c%09" PRIu64, debit(dev) ? 'A' : 'B',
                dev->store.get_uint(KD_RBA_KEY_AMOUNT).value_or(0));
  send(dev, message, kRequestMs);
  return kNext;
}

int st_payment_type_reply(KD_dev_t* dev, NextId* next) {
  while (std::optional<KD_rba_msg_t> msg = KD_dev_rba_get_message(dev).message) {
    if (msg->id == kIdPaymentType) {
      KD_op_timeout_stop(dev);
      const std::string_view body = msg->body();
      if (!body.empty() && body[0] == '0') return kNext;
      const unsigned long long status = !body.empty() && body[0] >= '0' && body[0] <= '9'
                                            ? static_cast<unsigned long long>(body[0] - '0')
                                            : ~0ULL;
      KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Setting payment type failure: %llu", status);
      return kError;
    }
    if (msg->id == kIdEmv && KD_rba_emv_sub_type(msg->body()) == kEmvDecision) {
      KD_op_timeout_stop(dev);
      if (const Outcome o = decision(dev, msg->body()); o.leave) return answer(o, next);
      KD_emvstatus_update(dev, KD_EMVSTATUS_WAITING_CARD_REMOVAL);
      *next = kCardRemoval;
      return kNext;
    }
    if (const Outcome o = unexpected(dev, &*msg); o.leave) return answer(o, next);
    KD_op_timeout_start(dev, kEmvLongMs);
  }
  return kWait;
}

// ---- 9-13: amount, then the terminal's answer ----

int post_amount(KD_dev_t* dev, int status, NextId* next) {
  if (status != kDone) return kError;
  KD_op_timeout_start(dev, kEmvStepMs);
  *next = kEmvResponse;
  return kNext;
}

int st_resume_again(KD_dev_t* dev, NextId* next) {
  send(dev, emv_resume('R', true), kRequestMs);
  *next = kEmvResponse;
  return kNext;
}

int st_emv_response(KD_dev_t* dev, NextId* next) {
  while (std::optional<KD_rba_msg_t> msg = KD_dev_rba_get_message(dev).message) {
    KD_op_timeout_stop(dev);
    if (msg->id == kIdEmv) {
      const Outcome o = emv_message(dev, msg->body());
      if (o.leave) {
        if (o.status == kNext) KD_op_timeout_start(dev, kEmvLongMs);
        return answer(o, next);
      }
    } else if (msg->id == kIdCardRemoved) {
      return answer(card_removed(dev), next);
    } else if (const Outcome o = unexpected(dev, &*msg); o.leave) {
      return answer(o, next);
    }
    KD_op_timeout_start(dev, kEmvStepMs);
  }
  return kWait;
}

int st_stop(KD_dev_t* dev, NextId* next) {
  send(dev, emv_resume('A', true), kRequestMs);
  *next = kEmvResponse;
  return kNext;
}

}  // namespace

KD_flow_def_t KD_dev_rba_flow_emv_continue() {
  static const KD_flow_def_t def =
      Builder("EMV continue", 0, kFlagsContinue)
          .add_state(1, "Continuing payment", st_continue, KD_dev_rba_cleanup_emv_state())
          .add_state(kWaitEmv, "Waiting for EMV processing to continue", st_wait_emv)
          .add_state(kResume, "Resuming EMV processing", st_resume)
          .add_state(4, "Processing EMV resume response", st_emv_reply)
          .add_state(kSetTags, "Setting required tags", st_set_tags)
          .add_state(6, "Processing set tag response", st_emv_reply)
          .add_state(kPaymentType, "Setting payment type", st_payment_type)
          .add_state(8, "Processing payment type response", st_payment_type_reply)
          .add_sub_machine(9, "Setting amount", KD_dev_rba_flow_set_amount(), nullptr, post_amount)
          .add_state(kResumeAgain, "Resuming EMV processing", st_resume_again)
          .add_state(kEmvResponse, "Processing EMV response", st_emv_response)
          .add_state(kStop, "Stopping EMV processing", st_stop)
          .add_sub_machine(kCardRemoval, "Waiting for card removal", KD_dev_rba_flow_remove_card_check(), nullptr,
                           removal_done)
          .build();
  return def;
}
