// "Keyed account": the card number typed on the terminal's card-code form, returned in clear
// or as encrypted card data by the terminal's encryption type. No log line below IO level
// holds what was keyed: failures name only the status or the part that did not parse.
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/rba/rba.h"
#include "libnorvik/rba/rba_builders.h"
#include "libnorvik/rba/rba_card.h"
#include "libnorvik/rba/rba_keys.h"
#include "libnorvik/rba/rba_replies_entry.h"
#include "libnorvik/rba/rba_steps.h"

#include <string>

namespace {

using namespace rba;

// The entry request's timeout, 150 s, passed to send so the cardholder has that long to key the
// number.
constexpr std::uint64_t kKeyedMs = 150000;
// Encryption type that switches the request from "23." to "87.".
constexpr std::uint32_t kOnGuard = 4;
constexpr std::int64_t kIdCard = 23;
constexpr std::int64_t kIdCardOnGuard = 87;

// One row of the status table: the status character from the reply, the result it sets and the
// text that goes with it.
struct CardStatus {
  char status;
  KD_result_t result;
  const char* text;
};
// Every status but "0" ends the entry.
constexpr CardStatus kStatuses[] = {
    {'1', KD_RESULT_BADREAD, "Bad read"},
    {'2', KD_RESULT_CANCEL, "Canceled"},
    {'7', KD_RESULT_DEVICE_ERROR, "Encryption failed"},
    {'9', KD_RESULT_DECLINE, "Declined"},
};

int st_request(KD_dev_t* dev, NextId*) {
  // The encryption type picks the request id; the rest of the message is the same for both: FS,
  // the card-code form file "VNCCOD.K3Z", FS, "1", FS, "H".
  const bool onguard = KD_dev_rba(dev)->encryption == kOnGuard;
  std::string message = onguard ? "87." : "23.";
  message.append(1, kFs).append("VNCCOD.K3Z").append(1, kFs).append("1").append(1, kFs).append("H");
  send(dev, message, kKeyedMs);
  return kNext;
}

int st_reply(KD_dev_t* dev, NextId*) {
  const std::optional<KD_rba_msg_t> reply = KD_dev_rba_get_message(dev).message;
  if (!reply) return kWait;
  // The timeout stops as soon as any message arrives, before its id is checked, so an unexpected
  // reply ends the entry without a timer left running.
  KD_op_timeout_stop(dev);
  // Either reply id is accepted, whichever of the two requests was sent.
  if (reply->id != kIdCard && reply->id != kIdCardOnGuard) {
    KD_rba_log_unexpected_response(dev, reply->id, reply->payload.size());
    KD_dev_rba_set_result(dev, KD_RESULT_DECLINE, "Declined");
    return kError;
  }
  const KD_rba_card_reply_t card = KD_rba_card_reply(reply->body());
  // The status must be one ASCII digit; a missing or non-digit status counts as a parse failure,
  // not a decline.
  if (!card.status || *card.status < '0' || *card.status > '9') {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Could not parse card entry response");
    return kError;
  }
  if (*card.status != '0') {
    for (const CardStatus& row : kStatuses) {
      if (row.status == *card.status) {
        KD_dev_rba_set_result(dev, row.result, "%s", row.text);
        return kError;
      }
    }
    // Any other non-zero digit lands here, for example status '5' gives '5' - '0' = 5 and the text
    // "Unsupported response (5) returned".
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Unsupported response (%lld) returned",
                          static_cast<long long>(*card.status - '0'));
    return kError;
  }
  if (!card.entry) {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Could not parse card entry mode");
    return kError;
  }
  // Only 'H' is accepted, the same entry mode the request asked for.
  if (*card.entry != 'H') {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Unsupported entry mode (%c) returned", *card.entry);
    return kError;
  }
  // The verify bitmask defaults to 0 when unset; with the encryption type it tells
  // KD_rba_keyed_account how to read the card data into the results, and its error text becomes
  // the result text.
  const auto verify = static_cast<std::uint32_t>(dev->store.get_uint(KD_RBA_KEY_KEYED_VERIFY).value_or(0));
  std::string error;
  if (!KD_rba_keyed_account(KD_dev_rba(dev)->encryption, verify, card.data, KD_dev_results(dev), error)) {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "%s", error.c_str());
    return kError;
  }
  return kDone;
}

}  // namespace

// The definition is built once, on the first call, and every later call returns that same
// definition.
KD_flow_def_t KD_dev_rba_flow_keyed_account() {
  static const KD_flow_def_t def = Builder("Keyed account", 0, kFlagDefault)
                                       .add_state(1, "Sending request", st_request)
                                       .add_state(2, "Processing response", st_reply)
                                       .build();
  return def;
}
