// The second EMV stage: after the card's data went to the caller, VEGA's call back is answered
// (with the account type first for an Interac card), VEGA's requests for amounts and offline PIN
// entry are served, and the stage ends when VEGA asks to go online or stops the transaction.
// Its "icc" is the start's tags with this stage's merged over them, as the other drivers give it.
#include "base/state_machine_def.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/core/kd_icc.h"
#include "libnorvik/core/kd_msg.h"
#include "libnorvik/tcpx/tcpx.h"
#include "libnorvik/tcpx/tcpx_flows.h"

namespace {

// State ids start at 2. kAck follows every command sent to VEGA, and kReceive dispatches on the
// next packet.
enum State : base::StateId {
  kAccountMenu = 2,
  kAccountChoice = 3,
  kCallbackAnswer = 4,
  kAmount = 5,
  kPreviousAmount = 6,
  kPinSetup = 7,
  kPinResult = 8,
  kPinMessage = 9,
  kPinPause = 10,
  kTags = 11,
  kAck = 12,
  kReceive = 13,
};

// Code 1 is sent when answering a call back, a previous-amount request or a plain confirm.
constexpr std::uint8_t kAnswerCode = 1;
// Sent with RELEASE_SSA when the PIN was bypassed earlier in this stage. It is also sent as the
// CONFIRM code after VEGA reports a bypass.
constexpr std::uint8_t kPinBypass = 0x0D;
// Sent with RELEASE_SSA to ask VEGA to take offline PIN entry.
constexpr std::uint8_t kPinEntry = 0x16;
// Together with kPinBypassed, this is a CONFIRM code from VEGA that ends PIN entry.
constexpr std::uint8_t kPinAccepted = 0x0C;
constexpr std::uint8_t kPinBypassed = 0x17;
constexpr std::uint8_t kPinLastTry = 0xA7;
// Codes kPinRetryFirst to kPinRetryLast, inclusive, ask for another PIN try. kPinLastTry inside
// that range chooses the last-try message.
constexpr std::uint8_t kPinRetryFirst = 0xA5;
constexpr std::uint8_t kPinRetryLast = 0xA8;
// The shortest time a PIN retry message stays up before the confirm is sent.
constexpr std::uint64_t kPinMessageMs = 2000;
// VEGA TLV FF15 holding 03: the card is used as credit for a refund-like transaction.
constexpr std::string_view kCreditRefundHex = "FF15000103";
// For these transaction types, a card that is not flagged as debit gets the FF15 TLV in the
// call-back answer.
constexpr KD_trantype_t kRefundTypes[] = {KD_TRANTYPE_REFUND, KD_TRANTYPE_ACTIVATION, KD_TRANTYPE_RELOAD,
                                          KD_TRANTYPE_CASHOUT, KD_TRANTYPE_ADMINISTRATIVE};

struct Account {
  KD_msg_t label;
  const char* name;
};
// The account menu has no values, so its choice is an index into this array: 0 is checking and 1
// is savings.
constexpr Account kAccounts[] = {{KD_MSG_CHEQUING, "checking"}, {KD_MSG_SAVINGS, "savings"}};

constexpr const char* kChipError = "error communicating with chip";
// This is the start table plus 0xA0, which is the timeout during offline PIN entry.
constexpr KD_tcpx_stop_row_t kStops[] = {
    {0x00, KD_tcpx_stop_t::fail, KD_RESULT_CANCEL, "canceled"},
    {0x03, KD_tcpx_stop_t::decline, KD_RESULT_SUCCESS, ""},
    {0x02, KD_tcpx_stop_t::tags, KD_RESULT_SUCCESS, ""},
    {0x04, KD_tcpx_stop_t::tags, KD_RESULT_SUCCESS, ""},
    {0x9C, KD_tcpx_stop_t::fail, KD_RESULT_FAILURE_ICC, kChipError},
    {0xA1, KD_tcpx_stop_t::fail, KD_RESULT_FAILURE_ICC, kChipError},
    {0xA9, KD_tcpx_stop_t::fail, KD_RESULT_FAILURE_ICC, kChipError},
    {0xAA, KD_tcpx_stop_t::fail, KD_RESULT_FAILURE_ICC, kChipError},
    {0x9F, KD_tcpx_stop_t::fail, KD_RESULT_CARDREMOVED, "chip card removed prematurely"},
    {0xA0, KD_tcpx_stop_t::fail, KD_RESULT_TIMEOUT, "timeout (offline pin entry)"},
};

// Reads the code of the last VEGA packet from the store, truncated to a byte. It gives 0 when none
// is stored.
std::uint8_t code_of(const KD_dev_t* dev) {
  return static_cast<std::uint8_t>(dev->store.get_uint(KD_TCPX_KEY_EMV_CODE).value_or(0));
}

// Sets the next state to kAck for every command, so each send is followed by reading its
// acknowledgement.
int send(KD_dev_t* dev, NextId* next, std::uint8_t scode, std::uint8_t code, std::string_view hex = {}) {
  *next = kAck;
  return KD_vega_send_emv_hex(dev, scode, code, hex, 0);
}

// Returning false with status kNext skips the menu sub-machine and goes straight to
// kCallbackAnswer for cards that are not Interac. Returning true runs the menu.
bool pre_account_menu(KD_dev_t* dev, int* status, NextId* next) {
  if (!KD_vega_is_interac(dev)) {
    *status = kNext;
    *next = kCallbackAnswer;
    return false;
  }
  std::vector<std::string> entries;
  for (const Account& account : kAccounts) entries.push_back(KD_tcpx_message(dev, account.label));
  // Passing std::nullopt for values makes the menu choice the entry's index.
  KD_tcpx_set_menu(dev, KD_tcpx_message(dev, KD_MSG_SELECT_ACCOUNT), std::move(entries), std::nullopt);
  KD_emvstatus_update(dev, KD_EMVSTATUS_REQUESTING_ACCOUNT_TYPE);
  return true;
}

int st_account_choice(KD_dev_t* dev, NextId*) {
  const auto choice = dev->store.get_uint(KD_TCPX_KEY_MENU_CHOICE);
  if (!choice) {
    KD_tcpx_log_error(dev, KD_RESULT_GENERICFAIL, "account type selected from menu is missing");
    return kError;
  }
  // The choice is unsigned, so only the upper bound needs checking. A choice of 1 gives savings,
  // and 2 is rejected.
  if (*choice >= std::size(kAccounts)) {
    KD_tcpx_log_error(dev, KD_RESULT_GENERICFAIL, "unhandled account type was selected from menu");
    return kError;
  }
  const char* name = kAccounts[*choice].name;
  KD_dev_results(dev).set("accounttype", name);
  KD_dev_log(dev, KD_LOG_INFO, "selected account type \"%s\"", name);
  KD_emvstatus_update(dev, KD_EMVSTATUS_IDLE);
  return kNext;
}

int st_callback_answer(KD_dev_t* dev, NextId* next) {
  // A contactless card gets no call-back answer, and the flow goes straight to reading VEGA's next
  // packet.
  if (dev->store.get_uint(KD_TCPX_KEY_CARD_INTERFACE).value_or(0) == KD_INTERFACE_CONTACTLESS) {
    *next = kReceive;
    return kNext;
  }
  const auto type = dev->store.get_uint(KD_TCPX_KEY_TRANTYPE).value_or(0);
  bool refund_like = false;
  // Becomes true if the stored transaction type equals any entry. A missing type reads as 0.
  for (KD_trantype_t t : kRefundTypes) refund_like = refund_like || t == type;
  const bool debit = dev->store.get_bool(KD_TCPX_KEY_DEBIT).value_or(false);
  // The FF15 data goes only with a refund-like transaction on a card not flagged as debit. In
  // every other case the answer carries no data.
  return send(dev, next, KD_VEGA_EMV_CALL_BACK, kAnswerCode,
              !debit && refund_like ? kCreditRefundHex : std::string_view());
}

int st_amount(KD_dev_t* dev, NextId* next) {
  *next = kAck;
  return KD_tcpx_emv_send_amount(dev);
}

int st_previous_amount(KD_dev_t* dev, NextId* next) {
  // If KD_tcpx_emv_request_code fails, the flow ends in error and nothing is sent.
  if (!KD_tcpx_emv_request_code(dev)) return kError;
  *next = kAck;
  // The previous amount is always answered as "0".
  return KD_vega_send_emv_str(dev, KD_VEGA_EMV_GET_PREVIOUS_AMOUNT, kAnswerCode, "0", 0);
}

int st_pin_setup(KD_dev_t* dev, NextId* next) {
  if (!KD_tcpx_emv_request_code(dev)) return kError;
  // The flag is set by st_pin_result when VEGA reports a bypass. A later RELEASE_SSA then gets
  // kPinBypass without prompting the cardholder.
  if (dev->store.get_bool(KD_TCPX_KEY_PIN_BYPASSED).value_or(false)) {
    KD_dev_log(dev, KD_LOG_INFO, "Offline pin bypassed");
    return send(dev, next, KD_VEGA_EMV_RELEASE_SSA, kPinBypass);
  }
  KD_emvstatus_update(dev, KD_EMVSTATUS_REQUESTING_PIN);
  return send(dev, next, KD_VEGA_EMV_RELEASE_SSA, kPinEntry);
}

int st_pin_result(KD_dev_t* dev, NextId* next) {
  const std::uint8_t code = code_of(dev);
  // On acceptance or bypass, the flow leaves the PIN status and confirms. A bypass is confirmed
  // with kPinBypass, while acceptance is confirmed with kAnswerCode.
  if (code == kPinAccepted || code == kPinBypassed) {
    const bool bypassed = code == kPinBypassed;
    KD_dev_log(dev, KD_LOG_INFO, bypassed ? "Offline pin bypassed" : "Offline pin accepted");
    if (bypassed) dev->store.set_bool(KD_TCPX_KEY_PIN_BYPASSED, true);
    KD_emvstatus_update(dev, KD_EMVSTATUS_IDLE);
    return send(dev, next, KD_VEGA_EMV_CONFIRM, bypassed ? kPinBypass : kAnswerCode);
  }
  // For example, 0xA6 shows the retry message and 0xA7 shows the last-try message. Codes outside
  // 0xA5 to 0xA8 that are neither accepted nor bypassed fall through to the error.
  if (code >= kPinRetryFirst && code <= kPinRetryLast) {
    dev->store.set_text(KD_TCPX_KEY_TEXT,
                        KD_tcpx_message(dev, code == kPinLastTry ? KD_MSG_LAST_PIN_TRY : KD_MSG_PIN_ERROR_RETRY));
    // The timer starts before the message is displayed. st_pin_pause waits for it, so the message
    // stays up for at least 2000 ms counted from here.
    KD_tcpx_data(dev)->force_delay_timer.start(kPinMessageMs);
    *next = kPinMessage;
    return kNext;
  }
  KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "unexpected response code (0x%02X)", code);
  return kError;
}

int st_pin_pause(KD_dev_t* dev, NextId* next) {
  // Keeps waiting until the message timer has run out, then confirms so that VEGA asks for the PIN
  // again.
  if (KD_tcpx_data(dev)->force_delay_timer.running()) return kWait;
  return send(dev, next, KD_VEGA_EMV_CONFIRM, kAnswerCode);
}

// The authorisation needs the account and application, which VEGA gave at the start only, with
// this stage's cryptogram and results (a tag in both takes this stage's value).
int st_tags(KD_dev_t* dev, NextId*) {
  // The start's tags are written first, so this stage's tags, written afterwards, replace any tag
  // present in both.
  if (const auto start = dev->store.get_text(KD_TCPX_KEY_CARD_ICC)) KD_icc_set(KD_dev_results(dev), *start, true);
  // The saved start tags are removed even when none were present, so they are not carried past
  // this stage.
  dev->store.remove(KD_TCPX_KEY_CARD_ICC);
  const int r = KD_tcpx_emv_stage_tags(dev, "emv continue", "error parsing TLV tag from EMV continue results");
  // kDone ends the stage after its tags are stored.
  return r == kNext ? kDone : r;
}

int st_ack(KD_dev_t* dev, NextId*) {
  return KD_tcpx_emv_receive_ack(dev, "send during EMV CONTINUE", KD_TCPX_EMV_TIMEOUT_MS);
}

int st_receive(KD_dev_t* dev, NextId* next) {
  const KD_vega_emv_read_t emv = KD_tcpx_emv_receive(dev, "receive response in EMV CONTINUE");
  if (!emv.has_packet()) return emv.answer();
  const std::uint8_t scode = emv.scode;
  // The CVM list is skipped without stopping the timeout, so the wait for the next packet runs on
  // under the same timer.
  if (scode == KD_VEGA_EMV_PASS_ICC_CVM_LIST) {
    KD_dev_log(dev, KD_LOG_INFO, "Receiving CVM list (tag 8E) from VEGA, ignoring it.");
    *next = kReceive;
    return kNext;
  }
  // Every other packet stops the timeout before it is dispatched. The state that handles it starts
  // again with its own send.
  KD_op_timeout_stop(dev);
  switch (scode) {
    case KD_VEGA_EMV_GET_AMOUNT:
      *next = kAmount;
      return kNext;
    case KD_VEGA_EMV_CONFIRM:
      *next = kPinResult;
      return kNext;
    case KD_VEGA_EMV_RELEASE_SSA:
      *next = kPinSetup;
      return kNext;
    case KD_VEGA_EMV_GET_PREVIOUS_AMOUNT:
      *next = kPreviousAmount;
      return kNext;
    // Both result flags are set to "yes", and the stage ends through kTags with the merged tags.
    case KD_VEGA_EMV_GO_ONLINE: {
      KD_dev_log(dev, KD_LOG_INFO, "GO ONLINE");
      base::Dict& results = KD_dev_results(dev);
      results.set("needcomplete", "yes");
      results.set("goonline", "yes");
      *next = kTags;
      return kNext;
    }
    case KD_VEGA_EMV_STOP_TRANSACTION: {
      KD_tcpx_stop_t what{};
      const int s = KD_tcpx_emv_stop(dev, kStops, "EMV continue exited early (rcode 0x%02X)", &what);
      // Only a kNext from KD_tcpx_emv_stop leads to kTags. Failures and other answers are returned
      // unchanged.
      if (s == kNext) *next = kTags;
      return s;
    }
    default:
      return KD_tcpx_emv_unexpected(dev, scode);
  }
}

// A one-state flow running the EMV cancel. It is attached to the call-back answer state.
KD_flow_def_t cleanup() {
  static const auto def = Builder("cleanup").add_sub_machine(1, "cancel EMV txn", KD_tcpx_flow_emv_cancel()).build();
  return def;
}

}  // namespace

// Built once in a static. The first state listed is the account menu, whose pre hook may skip it.
KD_flow_def_t KD_tcpx_flow_emv_continue() {
  static const auto def =
      Builder("emv continue")
          .add_sub_machine(kAccountMenu, "displaying account type menu to user", KD_tcpx_flow_menu(),
                           pre_account_menu)
          .add_state(kAccountChoice, "saving chosen account type", st_account_choice)
          .add_state(kCallbackAnswer, "sending EMV callback response", st_callback_answer, cleanup())
          .add_state(kAmount, "getting transaction amount for VEGA", st_amount)
          .add_state(kPreviousAmount, "getting previous txn amount for VEGA", st_previous_amount)
          .add_state(kPinSetup, "handling offline PIN setup", st_pin_setup)
          .add_state(kPinResult, "handling offline PIN result", st_pin_result)
          .add_sub_machine(kPinMessage, "displaying pin message", KD_tcpx_flow_display_message())
          .add_state(kPinPause, "waiting while user reads pin message", st_pin_pause)
          .add_state(kTags, "handling end of stage tags", st_tags)
          .add_state(kAck, "receiving ack to command sent to VEGA", st_ack)
          .add_state(kReceive, "receiving message from VEGA", st_receive)
          .build();
  return def;
}
