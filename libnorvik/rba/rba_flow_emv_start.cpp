// "EMV start": asks for a card and reads it. A swipe or a contactless magnetic-stripe tap ends
// with the card data; a chip card or a contactless EMV tap opens an EMV transaction on the
// terminal (key 17) that runs until the terminal has read the card: a chip card then waits
// for "EMV continue" ("needcontinue"), a contactless tap ends with the terminal's decision or
// its request to go online.
#include "base/codec.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/rba/rba.h"
#include "libnorvik/rba/rba_builders.h"
#include "libnorvik/rba/rba_card.h"
#include "libnorvik/rba/rba_emv.h"
#include "libnorvik/rba/rba_keys.h"
#include "libnorvik/rba/rba_models.h"
#include "libnorvik/rba/rba_payment_text.h"
#include "libnorvik/rba/rba_replies.h"
#include "libtagwise/tlv.h"

#include <cinttypes>
#include <cstdio>

namespace {

using namespace rba;

// The EMV flows carry 0x08 beside the engine's flags; only 0x10 changes how the engine runs
// them (start and continue keep the EMV keys when they end well).
constexpr unsigned kFlagsStart = kFlagDefault | 0x08;

// From this version on the amount goes as tag 9F02 and the terminal reports more steps.
constexpr std::uint32_t kTagAmountVersion = 160000;
// From this version on a contactless magnetic-stripe card's form factor (9F6E) is read.
constexpr std::uint32_t kMsdReadVersion = 190000;
// Contactless terminals of these versions are asked for their status before an EMV tap goes on.
constexpr std::uint32_t kPollFirst = 150000;
constexpr std::uint32_t kPollLast = 180003;
// From this version on a failed chip read is followed by waiting for the reader to be empty.
constexpr std::uint32_t kRemovalCheckVersion = 210000;
constexpr std::uint32_t kEncryptionOnGuard = 4;
constexpr std::uint32_t kEncryptionNone = 1;

// The EMV initialisation by version, newest first: the steps the terminal stops at, in the
// second field (first field below kTagAmountVersion).
struct InitRow {
  std::uint32_t from;
  std::string_view first;
  std::string_view second;
};
constexpr InitRow kInit[] = {
    {210000, "", "FHNOPU"},
    {170000, "", "FHU"},
    {160000, "", "FH"},
    {0, "F", ""},
};

// The states the steps jump to.
constexpr base::StateId kCardRequest = 2;     // a card pulled out early: ask again
constexpr base::StateId kCardResponse = 3;
constexpr base::StateId kStatusRequest = 4;   // a status first, then the EMV messages
constexpr base::StateId kSendInit = 5;        // a chip card or an EMV tap: start the transaction
constexpr base::StateId kEmvResponse = 6;     // the wait for the terminal's EMV messages
constexpr base::StateId kAmount = 7;          // the terminal stopped for the amount
constexpr base::StateId kResume = 8;          // stopped at another step: resume it
constexpr base::StateId kReadFormFactor = 9;  // a contactless magnetic-stripe card
constexpr base::StateId kRemoveCard = 11;     // a failed chip read, older terminals
constexpr base::StateId kRemovalWait = 12;    // a failed chip read, newer terminals

constexpr char kStepAmount = 'F';
constexpr std::string_view kMsdRequest = "29.00000606";

std::uint32_t version(const KD_dev_t* dev) { return KD_dev_rba(dev)->version; }

bool polls_status(const KD_dev_t* dev) {
  const std::uint32_t v = version(dev);
  return v >= kPollFirst && v <= kPollLast && KD_dev_rba_can_emv_cless(dev);
}

std::uint64_t card_wait(const KD_dev_t* dev) { return dev->store.get_uint(KD_RBA_KEY_CARD_WAIT_MS).value_or(0); }

// ---- 1-3: the card ----

int st_start(KD_dev_t* dev, NextId*) {
  dev->store.remove(KD_RBA_KEY_EMV_STATE);
  dev->store.remove(KD_RBA_KEY_CARD_TXN_OPEN);
  dev->store.remove(KD_RBA_KEY_EMV_TLV);
  return kNextAlt;
}

int st_card_request(KD_dev_t* dev, NextId* next) {
  const KD_dev_rba_t* rba = KD_dev_rba(dev);
  const std::uint64_t interfaces = dev->store.get_uint(KD_RBA_KEY_INTERFACES).value_or(0);
  const std::optional<std::string> prompt =
      KD_rba_card_prompt(dev->current_lang, rba->model, dev->store.get_uint(KD_RBA_KEY_TRANTYPE).value_or(0),
                         dev->store.get_uint(KD_RBA_KEY_AMOUNT).value_or(0), static_cast<std::uint32_t>(interfaces));
  if (!prompt) {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "No interfaces selected");
    return kError;
  }
  std::string message = rba->encryption == kEncryptionOnGuard ? "87." : "23.";
  message.append(*prompt).append(1, kFs).append("VNCCOD.K3Z").append(1, kFs).append("1").append(1, kFs);
  if (interfaces & KD_INTERFACE_MSR) message += 'M';
  if (interfaces & KD_INTERFACE_CONTACTLESS) message += 'C';
  if (interfaces & KD_INTERFACE_CONTACT) message += 'S';
  KD_dev_rba_send(dev, message);
  const std::uint64_t wait = card_wait(dev);
  if (polls_status(dev) || wait == 0) KD_dev_rba_send(dev, "11.");
  dev->store.set_bool(KD_RBA_KEY_POLE_RESTARTS_TIMER, true);
  if (wait != 0) KD_op_timeout_start(dev, wait);
  *next = kCardResponse;
  return kNext;
}

Outcome chip_failure(KD_dev_t* dev) {
  KD_emvstatus_update(dev, KD_EMVSTATUS_WAITING_CARD_REMOVAL);
  KD_dev_rba_set_result(dev, KD_RESULT_FAILURE_ICC, "ICC Failure");
  const std::uint32_t v = version(dev);
  if ((KD_dev_rba(dev)->model & KD_RBA_MODEL_IMP657) == 0 && v < kRemovalCheckVersion) {
    return leave(kNext, kStatusRequest);
  }
  dev->store.remove(KD_RBA_KEY_EMV_STATE);
  dev->store.remove(KD_RBA_KEY_CARD_TXN_OPEN);
  return leave(kNext, v < kRemovalCheckVersion ? kRemoveCard : kRemovalWait);
}

Outcome card_reply(KD_dev_t* dev, std::string_view body) {
  dev->store.remove(KD_RBA_KEY_POLE_RESTARTS_TIMER);
  KD_op_timeout_stop(dev);
  const KD_rba_card_reply_t reply = KD_rba_card_reply(body);
  const std::uint32_t encryption = KD_dev_rba(dev)->encryption;
  base::Dict& results = KD_dev_results(dev);
  bool data_follow = false, supported = true;
  Outcome after_data = leave(kNext);
  switch (reply.entry.value_or('\0')) {
    case 'M':
      data_follow = true;
      after_data = leave(kDone);
      break;
    case 'C':
      results.set("rfid", "yes");
      data_follow = true;
      after_data = leave(kNext, kReadFormFactor);
      break;
    case 'S':
    case 'Z':
      results.set("icc", "yes");
      dev->store.set_bool(KD_RBA_KEY_CARD_TXN_OPEN, true);
      after_data = leave(kNext, kSendInit);
      break;
    case 'E':
      results.set("rfid", "yes");
      dev->store.set_bool(KD_RBA_KEY_EMV_STATE, true);
      dev->store.set_bool(KD_RBA_KEY_CARD_TXN_OPEN, true);
      results.set("icc", "yes");
      data_follow = encryption != kEncryptionNone;
      after_data = leave(kNext, kSendInit);
      break;
    default:
      supported = false;
  }
  if (!reply.status) return fail(dev, KD_RESULT_DEVICE_ERROR, "Could not parse card entry response");
  switch (*reply.status) {
    case '0': {
      if (!supported) {
        KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Unsupported entry mode (%s) returned",
                              std::string(reply.entry ? 1 : 0, reply.entry.value_or(' ')).c_str());
        return leave(kError);
      }
      std::string error;
      if (data_follow && !KD_rba_card_data(encryption, reply.data, results, error)) {
        return fail(dev, KD_RESULT_DEVICE_ERROR, error.c_str());
      }
      if (result_yes(dev, "icc") && result_yes(dev, "rfid")) {
        after_data = leave(kNext, polls_status(dev) ? kStatusRequest : kEmvResponse);
      }
      if (after_data.status != kDone) KD_op_timeout_start(dev, kEmvStepMs);
      return after_data;
    }
    case '1':
      if (!result_yes(dev, "icc")) return fail(dev, KD_RESULT_BADREAD, "Bad read");
      if (result_yes(dev, "rfid")) return fail(dev, KD_RESULT_FAILURE_CLESS, "Tap Failed");
      return chip_failure(dev);
    case '2':
      return fail(dev, KD_RESULT_CANCEL, "Canceled");
    case '4':
    case '5':
      results.set("interface_disabled", "4");
      return fail(dev, KD_RESULT_CLESS_OVERLIMIT, "Over Contactless Limit");
    case '7':
      return fail(dev, KD_RESULT_DEVICE_ERROR, "Device encryption failed");
    case '9':
      return fail(dev, KD_RESULT_BADREAD, "Bad read");
    case 'R':
      return fail(dev, KD_RESULT_DEVICENOTLOADED, "Card reader is disabled");
    default:
      KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Unsupported response (%c) returned", *reply.status);
      return leave(kError);
  }
}

// A "11." reply while the card or the EMV transaction is awaited; nothing while it says go on.
std::optional<Outcome> status_reply(KD_dev_t* dev, std::string_view body) {
  const std::optional<unsigned> status = KD_rba_status(body);
  if (!status) return fail(dev, KD_RESULT_DEVICE_ERROR, "Could not determine transaction status");
  if (*status == 13) return fail(dev, KD_RESULT_FAILURE_ICC, "ICC Failure");
  return std::nullopt;
}

int st_card_response(KD_dev_t* dev, NextId* next) {
  while (std::optional<KD_rba_msg_t> msg = KD_dev_rba_get_message(dev).message) {
    if (msg->id == kIdCardRemoved) {
      if (KD_rba_card_status_letter(msg->body()) == 'R') {
        *next = kCardRequest;
        return kNext;
      }
      if (card_wait(dev) != 0) KD_op_timeout_start(dev, card_wait(dev));
      continue;
    }
    if (msg->id == kIdStatus) {
      if (const auto failed = status_reply(dev, msg->body())) return answer(*failed, next);
      KD_dev_rba_send(dev, "11.");
      continue;
    }
    if (msg->id != kIdCardRequest && msg->id != kIdCardRequestOnGuard) {
      KD_rba_log_unexpected_response(dev, msg->id, msg->payload.size());
    }
    return answer(card_reply(dev, msg->body()), next);
  }
  return kWait;
}

// ---- 4-8: the EMV transaction up to the card's data ----

int st_status_request(KD_dev_t* dev, NextId* next) {
  send(dev, "11.", kEmvStepMs);
  *next = kEmvResponse;
  return kNext;
}

int st_init(KD_dev_t* dev, NextId* next) {
  const std::uint32_t v = version(dev);
  for (const InitRow& row : kInit) {
    if (v < row.from) continue;
    std::string message = "33.00.0000";
    message.append(1, kFs).append(row.first).append(1, kFs).append(row.second).append(1, kFs);
    message.append("36000").append(2, kFs);
    send(dev, message, kEmvStepMs);
    break;
  }
  *next = kEmvResponse;
  return kNext;
}

Outcome emv_message(KD_dev_t* dev, std::string_view body) {
  KD_op_timeout_stop(dev);
  const std::optional<unsigned> sub_type = KD_rba_emv_sub_type(body);
  const bool status_ok = KD_rba_emv_status(body) == 0u;
  if (!sub_type) {
    // Waits on as for a sub-type of no meaning here, with the timer running again.
    if (const Outcome o = unexpected(dev, nullptr); o.leave) return o;
    KD_op_timeout_start(dev, kRequestMs);
    return stay();
  }
  switch (*sub_type) {
    case kEmvInit:
      if (!status_ok) return fail(dev, KD_RESULT_DEVICE_ERROR, "Could not initialize EMV transaction");
      KD_op_timeout_start(dev, kEmvStepMs);
      return stay();
    case kEmvStatus: {
      if (!status_ok) return fail(dev, KD_RESULT_DEVICE_ERROR, "Could not get EMV transaction status");
      KD_op_timeout_start(dev, kRequestMs);
      const char step = KD_rba_emv_step(body).value_or(' ');
      if (step == kStepAmount) return leave(kNext, kAmount);
      KD_dev_log(dev, KD_LOG_WARN, "EMV transaction stopped on incorrect step (%c)... resuming", step);
      return leave(kNext, kResume);
    }
    case kEmvTrack2: {
      if (!status_ok) return fail(dev, KD_RESULT_DEVICE_ERROR, "Could not get EMV transaction track2 equivalent data");
      const KD_rba_tags_result_t converted = merge_icc(dev, body);
      if (converted.result != KD_RESULT_SUCCESS) {
        record(dev, converted);
        return leave(kError);
      }
      if (!result_yes(dev, "rfid")) {
        KD_dev_results(dev).set("needcontinue", "yes");
        return leave(kDone);
      }
      KD_op_timeout_start(dev, (converted.cvm & KD_RBA_CVM_D101B) != 0 ? kEmvStepMs : kRequestMs);
      return stay();
    }
    case kEmvAuthRequest: {
      if (!status_ok) return fail(dev, KD_RESULT_DEVICE_ERROR, "Could not get EMV transaction data");
      const KD_rba_tags_result_t converted = merge_icc(dev, body);
      if (converted.result != KD_RESULT_SUCCESS) {
        record(dev, converted);
        return leave(kError);
      }
      KD_dev_results(dev).set("needcomplete", "yes");
      KD_dev_results(dev).set("goonline", "yes");
      return leave(kDone);
    }
    case kEmvDecision: {
      const KD_rba_tags_result_t converted = merge_icc(dev, body);
      dev->store.remove(KD_RBA_KEY_EMV_STATE);
      dev->store.remove(KD_RBA_KEY_CARD_TXN_OPEN);
      record(dev, converted);
      if (result_yes(dev, "rfid")) return leave(kDone);
      KD_op_timeout_start(dev, kEmvStepMs);
      return stay();
    }
    case kEmvResumeReply:
      KD_op_timeout_start(dev, kRequestMs);
      return stay();
    default:
      KD_dev_log(dev, KD_LOG_TRACE, "Unexpected 33 sub type %lld", static_cast<long long>(*sub_type));
      KD_op_timeout_start(dev, kRequestMs);
      return stay();
  }
}

int st_emv_response(KD_dev_t* dev, NextId* next) {
  while (std::optional<KD_rba_msg_t> msg = KD_dev_rba_get_message(dev).message) {
    if (msg->id == kIdEmv) {
      if (const Outcome o = emv_message(dev, msg->body()); o.leave) return answer(o, next);
      continue;
    }
    if (msg->id == kIdStatus) {
      KD_op_timeout_stop(dev);
      if (const auto failed = status_reply(dev, msg->body())) return answer(*failed, next);
      KD_op_timeout_start(dev, kRequestMs);
      *next = kStatusRequest;
      return kNext;
    }
    if (msg->id == kIdCardRemoved) {
      if (nothing_recorded(dev)) KD_dev_rba_set_result(dev, KD_RESULT_CARDREMOVED, "Card removed");
      return kError;
    }
    if (const Outcome o = unexpected(dev, &*msg); o.leave) return answer(o, next);
    KD_op_timeout_start(dev, kRequestMs);
  }
  return kWait;
}

int st_amount(KD_dev_t* dev, NextId* next) {
  std::string message;
  if (version(dev) >= kTagAmountVersion) {
    char amount[40];
    std::snprintf(amount, sizeof amount, "T9F02:06:h%012" PRIu64,
                  dev->store.get_uint(KD_RBA_KEY_AMOUNT).value_or(0));
    message = "33.09.0000";
    message.append(1, kFs).append("R").append(1, kFs).append(amount).append(1, kFs);
  } else if (!KD_dev_rba_format_amount_message(dev, message)) {
    return kError;
  }
  // The timer of the status that asked for the amount runs on.
  KD_dev_rba_send(dev, message);
  *next = kEmvResponse;
  return kNext;
}

int st_resume(KD_dev_t* dev, NextId* next) {
  send(dev, emv_resume('R', false), kRequestMs);
  *next = kEmvResponse;
  return kNext;
}

// ---- 9-10: a contactless magnetic-stripe card's form factor ----

int st_msd_request(KD_dev_t* dev, NextId*) {
  if (version(dev) < kMsdReadVersion) return kDone;
  send(dev, kMsdRequest, kRequestMs);
  return kNext;
}

int st_msd_reply(KD_dev_t* dev, NextId*) {
  const std::optional<KD_rba_msg_t> reply = take_reply(dev, kIdVariable);
  if (!reply) return kWait;
  const std::optional<std::string_view> value = KD_rba_variable_value(reply->body());
  if (!value || value->empty()) return kDone;
  base::Dict tlv(true);
  std::string error;
  std::string hex = base::hex_encode(base::as_bytes(*value));
  if (K_tlv_tag_insert_binary(tlv, "9F6E", hex, error)) {
    if (const auto text = K_tlv_output_tlv("", tlv, error)) KD_dev_results(dev).set("icc_nonemv", *text);
  }
  return kDone;
}

}  // namespace

KD_flow_def_t KD_dev_rba_flow_emv_start() {
  static const KD_flow_def_t def =
      Builder("EMV start", 0, kFlagsStart)
          .add_state(1, "Starting EMV", st_start, KD_dev_rba_cleanup_emv_state())
          .add_state(kCardRequest, "Sending card request", st_card_request)
          .add_state(kCardResponse, "Processing card response", st_card_response)
          .add_state(kStatusRequest, "Requesting EMV status", st_status_request)
          .add_state(kSendInit, "Sending EMV initialization request", st_init)
          .add_state(kEmvResponse, "Processing EMV response", st_emv_response)
          .add_state(kAmount, "Setting amount", st_amount)
          .add_state(kResume, "Resuming processing", st_resume)
          .add_state(kReadFormFactor, "Requesting additional card information", st_msd_request)
          .add_state(10, "Requesting additional card information", st_msd_reply)
          .add_sub_machine(kRemoveCard, "Waiting for card removal", KD_dev_rba_flow_remove_card(), nullptr,
                           removal_done)
          .add_sub_machine(kRemovalWait, "Waiting for card removal", KD_dev_rba_flow_remove_card_check(), nullptr,
                           removal_done)
          .build();
  return def;
}
