// EMV on the reader: the contact transaction's start (with the insert prompt on the PIN pad),
// continue and complete, the one-step begin, and cancelling a started transaction (also how a
// session ends) with the clean-up that does it for the transaction steps.

#include "base/text.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/idtech/idtech_display.h"
#include "libnorvik/idtech/idtech_emv.h"
#include "libnorvik/spectrum_pro/spectrum_pro.h"

#include <string>
#include <vector>

namespace {

constexpr std::string_view kStart = "72460501";
constexpr std::string_view kContinue = "72460502";
constexpr std::string_view kComplete = "72460503";
constexpr std::uint16_t kStartId = 0x0501;
constexpr std::uint16_t kContinueId = 0x0502;
constexpr std::uint16_t kCompleteId = 0x0503;
constexpr std::uint16_t kCardPulled = 0x9032;
constexpr std::uint16_t kCardPulledAccepted[] = {kCardPulled};
constexpr std::uint8_t kNakByte = 0x15;

constexpr std::uint64_t kStartDelayMs = 250;
constexpr std::uint64_t kCardHolderMs = 150000;  // the reader waits on the card holder
constexpr std::uint64_t kReaderAloneMs = 1500;   // the reader works alone
// Reader messages that mean the card has to come out.
constexpr std::uint32_t kUseMagstripeTag = 19;
constexpr std::uint32_t kRemoveCardTag = 39;

// A transaction command goes once: a resend would be a second step on the reader.
int send_step(KD_dev_t* dev, std::string_view command, std::string& body, std::uint64_t timeout_ms) {
  const int status = KD_spectrum_pro_send_standard_request_ex(dev, command, body, 0, 0, timeout_ms);
  KD_messaging_idtech_stop_resending(sp_of(dev).messenger.get());
  base::secure_wipe(body);
  return status;
}

// A display request of the reader during a step: kWait when it was one and was handled, kNext
// for any other message (the cursor untouched), kError when it cannot be handled. Only the
// start step looks at what it shows.
int handle_display_request(KD_dev_t* dev, base::Cursor& in, const char* name, bool start) {
  std::vector<std::uint32_t> codes;
  std::vector<std::string> texts;
  const int kind = KD_spectrum_pro_check_for_output_message(dev, in, name, codes, texts);
  if (kind == KD_SP_OUTPUT_NONE) return kNext;
  if (kind == KD_SP_OUTPUT_MALFORMED) return kError;
  if (!start) {
    KD_op_timeout_start(dev, kReaderAloneMs);
    return kWait;
  }
  if (kind == KD_IDTECH_DISPLAY_MENU || kind == KD_IDTECH_DISPLAY_PROMPT || kind == KD_IDTECH_DISPLAY_LANGUAGE) {
    KD_idtech_log_error(dev, KD_RESULT_FUNCNOTSUPPORTED, "USER INTERACTION NOT YET SUPPORTED");
    return kError;
  }
  for (const std::uint32_t code : codes) {
    if (code == kUseMagstripeTag || code == kRemoveCardTag) {
      KD_emvstatus_update(dev, KD_EMVSTATUS_WAITING_CARD_REMOVAL);
      break;
    }
  }
  KD_op_timeout_start(dev, kCardHolderMs);
  return kWait;
}

// The reply of a transaction step, display requests and key presses handled on the way. kNext
// with the reply's body after its two length fields; a NAK for the card pulled out fails with
// `pulled`. Every outcome but a wait stops the operation timeout.
int receive_step(KD_dev_t* dev, std::uint16_t id, const char* name, const char* pulled, bool start,
                 KD_spectrum_pro_reply_t& reply) {
  while (auto msg = KD_idtech_read_message(dev)) {
    const int button = KD_spectrum_pro_button_from_peek(msg->bytes());
    if (button != KD_SP_BUTTON_NONE) {
      KD_spectrum_pro_note_button(dev, button);
      continue;
    }
    base::Cursor in(msg->bytes());
    const int shown = handle_display_request(dev, in, name, start);
    if (shown == kWait) continue;
    if (shown == kError) {
      KD_spectrum_pro_stop_waiting(dev);
      return kError;
    }
    std::uint16_t code = 0;
    const int status = KD_nga_handle_acknak_byte_ext(&in, dev, name, sp_of(dev).messenger.get(),
                                                     kCardPulledAccepted, {}, &code);
    if (status == kWait) continue;
    KD_spectrum_pro_stop_waiting(dev);
    if (status != kNext) return status;
    if ((*msg)[0] == kNakByte && code == kCardPulled) {
      KD_idtech_log_error(dev, KD_RESULT_CARDREMOVED, "%s", pulled);
      return kError;
    }
    if (!KD_spectrum_pro_consume_header(in, KD_SP_REPLY_72, id)) {
      KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed: unexpected/malformed response message header",
                          name);
      return kError;
    }
    in.skip(2);
    in.skip(2);
    reply.body = in.pos();
    reply.message = std::move(*msg);
    return kNext;
  }
  return kWait;
}

// ---- Start ----

// Without a PIN pad the start skips the insert prompt and its delay.
constexpr base::StateId kRequestStart = 5;

int st_check_pinpad(KD_dev_t* dev, NextId* next) {
  if (!sp_of(dev).pinpad_connected) *next = kRequestStart;
  return kNext;
}

bool pre_insert_prompt(KD_dev_t* dev, int* status, NextId*) {
  if (KD_spectrum_pro_set_insert_prompt_lines(dev)) return true;
  *status = kError;
  return false;
}

int st_start_delay(KD_dev_t* dev, NextId*) {
  sp_of(dev).force_delay_timer.start(kStartDelayMs);
  return kNext;
}

int st_wait_delay(KD_dev_t* dev, NextId*) { return sp_of(dev).force_delay_timer.running() ? kWait : kNext; }

int st_request_start(KD_dev_t* dev, NextId*) {
  std::string body;
  if (!KD_idtech_write_start_payment(dev, body, true, KD_SP_KEY_INTERFACES, KD_SP_KEY_AMOUNT, KD_SP_KEY_TRANTYPE)) {
    return kError;
  }
  dev->store.set_bool(KD_SP_KEY_EMV_STARTED, true);
  return send_step(dev, kStart, body, kCardHolderMs);
}

int st_receive_start(KD_dev_t* dev, NextId*) {
  constexpr const char* kName = "emv start response";
  KD_spectrum_pro_reply_t reply;
  const int status = receive_step(dev, kStartId, kName, "emv start - card removed prematurely", true, reply);
  if (status != kNext) return status;
  base::Cursor in = reply.cursor();
  const auto interfaces = static_cast<std::uint32_t>(dev->store.get_uint(KD_SP_KEY_INTERFACES).value_or(0));
  switch (KD_idtech_process_start_payment_result(dev, in, &sp_of(dev).info, KD_SP_KEY_SCHEME, KD_SP_KEY_FALLBACK,
                                                  KD_SP_KEY_ICC_DATA, interfaces)) {
    case KD_IDTECH_START_SWIPE:
      // The reader read the stripe: the transaction is over on its side.
      dev->store.remove(KD_SP_KEY_EMV_STARTED);
      return kDone;
    case KD_IDTECH_START_STARTED:
      return kNext;  // the flow ends with the transaction open for its continue step
    default:
      return kError;
  }
}

// ---- Continue ----

int st_request_continue(KD_dev_t* dev, NextId*) {
  std::string body;
  if (!KD_idtech_write_continue_payment(dev, body, KD_SP_KEY_AMOUNT)) return kError;
  // With a paired PIN pad the reader may ask the card holder for the PIN.
  return send_step(dev, kContinue, body, KD_spectrum_pro_supports_enc_pin(dev) ? kCardHolderMs : kReaderAloneMs);
}

int st_receive_continue(KD_dev_t* dev, NextId*) {
  KD_spectrum_pro_reply_t reply;
  const int status = receive_step(dev, kContinueId, "emv continue", "emv continue - card removed prematurely",
                                  false, reply);
  if (status != kNext) return status;
  base::Cursor in = reply.cursor();
  return KD_idtech_process_continue_payment_result(dev, in, KD_SP_KEY_ICC_DATA, KD_SP_KEY_EMV_STARTED) ? kNext : kError;
}

// ---- Complete ----

int st_request_complete(KD_dev_t* dev, NextId*) {
  std::string body;
  if (!KD_idtech_write_complete_payment(dev, body, KD_SP_KEY_ICC_RESPONSE, KD_SP_KEY_OFFLINE)) return kError;
  return send_step(dev, kComplete, body, kReaderAloneMs);
}

int st_receive_complete(KD_dev_t* dev, NextId*) {
  KD_spectrum_pro_reply_t reply;
  const int status = receive_step(dev, kCompleteId, "emv complete", "emv complete - card removed prematurely",
                                  false, reply);
  if (status != kNext) return status;
  base::Cursor in = reply.cursor();
  return KD_idtech_process_complete_payment_result(dev, in, KD_SP_KEY_EMV_STARTED) ? kNext : kError;
}

// ---- Begin ----

// ---- Cancel ----

constexpr std::string_view kCancel = "724606";
constexpr std::uint16_t kCancelId = 0x06;
// Nothing to cancel on the reader: as good as cancelled.
constexpr std::uint16_t kCancelAccepted[] = {0x9061, 0xF209};
// With no EMV transaction started, the cancel goes straight to the card removal.
constexpr base::StateId kCancelRemoveCard = 3;

int st_request_cancel(KD_dev_t* dev, NextId* next) {
  if (!dev->store.get_bool(KD_SP_KEY_EMV_STARTED).value_or(false)) {
    *next = kCancelRemoveCard;
    return kNext;
  }
  return KD_spectrum_pro_send_standard_request(dev, kCancel);
}

int st_receive_cancel(KD_dev_t* dev, NextId*) {
  const int status = KD_spectrum_pro_receive_empty_response(dev, KD_SP_REPLY_72, kCancelId, "emv cancel response",
                                                            kCancelAccepted);
  if (status == kNext) dev->store.remove(KD_SP_KEY_EMV_STARTED);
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
          .add_sub_machine(kCancelRemoveCard, "Remove inserted card", KD_spectrum_pro_flow_remove_card(true),
                           pre_remove_card)
          .build();
  return def;
}

KD_flow_def_t KD_spectrum_pro_flow_emv_cancel_cleanup() {
  static const auto def =
      Builder("cleanup").add_sub_machine(4, "Cleanup cancel EMV transaction", KD_spectrum_pro_flow_emv_cancel()).build();
  return def;
}

KD_flow_def_t KD_spectrum_pro_flow_emv_start() {
  static const auto def = Builder("start emv transaction")
                              .add_state(1, "Checking pinpad connected state", st_check_pinpad)
                              .add_sub_machine(2, "Prompting for card insert", KD_spectrum_pro_flow_insert_poll(),
                                               pre_insert_prompt)
                              .add_state(3, "Start delay", st_start_delay)
                              .add_state(4, "Wait for delay to finish", st_wait_delay)
                              .add_state(kRequestStart, "Request start transaction", st_request_start)
                              .add_state(6, "Handle start transaction responses", st_receive_start,
                                         KD_spectrum_pro_flow_emv_cancel_cleanup())
                              .build();
  return def;
}

KD_flow_def_t KD_spectrum_pro_flow_emv_continue() {
  static const auto def = Builder("continue emv transaction")
                              .add_state(1, "Request continue transaction", st_request_continue)
                              .add_state(2, "Handle continue transaction responses", st_receive_continue,
                                         KD_spectrum_pro_flow_emv_cancel_cleanup())
                              .build();
  return def;
}

KD_flow_def_t KD_spectrum_pro_flow_emv_complete() {
  static const auto def = Builder("complete emv transaction")
                              .add_state(1, "Request complete transaction", st_request_complete)
                              .add_state(2, "Handle complete transaction responses", st_receive_complete,
                                         KD_spectrum_pro_flow_emv_cancel_cleanup())
                              .add_state(3, "Start delay", st_start_delay)
                              .add_state(4, "Wait for delay to finish", st_wait_delay)
                              .build();
  return def;
}

KD_flow_def_t KD_spectrum_pro_flow_emv_begin() {
  static const auto def =
      Builder("Begin emv transaction")
          .add_sub_machine(1, "Starting payment", KD_spectrum_pro_flow_emv_start())
          .add_sub_machine(2, "Continuing payment", KD_spectrum_pro_flow_emv_continue(),
                           KD_idtech_pre_continue)
          .build();
  return def;
}
