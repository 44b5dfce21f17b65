// The first EMV stage of a chip card on VEGA: the transaction starts, VEGA's requests (language,
// application and its confirmation, amount) are answered with the terminal's menus and prompts,
// and VEGA's call back delivers the card's data for the authorisation ("icc").
//
// A stop code 0xA4 (no parameters) reloads the saved EMV parameters and starts again, once per
// operation: a VEGA that keeps answering 0xA4 would otherwise restart for ever.
#include "base/state_machine_def.h"
#include "base/text.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/core/kd_icc.h"
#include "libnorvik/core/kd_msg.h"
#include "libnorvik/tcpx/tcpx.h"
#include "libnorvik/tcpx/tcpx_flows.h"

namespace {

// State ids start at 2. kAck follows each command to VEGA, and kReceive routes each packet VEGA
// sends.
enum State : base::StateId {
  kWaitMessage = 2,
  kStart = 3,
  kLanguage = 4,
  kLanguageMenu = 5,
  kLanguageChoice = 6,
  kApplications = 7,
  kApplicationMenu = 8,
  kApplicationChoice = 9,
  kConfirmRequest = 10,
  kConfirm = 11,
  kConfirmResult = 12,
  kAmount = 13,
  kCallback = 14,
  kReload = 15,
  kAck = 16,
  kReceive = 17,
};

// Sent as the EMV_START code. It is also the only code accepted on a CONFIRM request from VEGA.
constexpr std::uint8_t kCommandCode = 0xFF;
constexpr std::uint8_t kAnswerCode = 1;
// The CONFIRM code sent when the cardholder does not answer yes.
constexpr std::uint8_t kRejectCode = 3;
// The EMV_INIT code used to reload the saved parameters.
constexpr std::uint8_t kReloadCode = 8;
// A call back is accepted only when its code equals this step.
constexpr std::uint8_t kCallbackStep = 3;
// The first byte of the EMV_START data: 3 for a refund and 0 for anything else. The second byte is
// always kStartVersion.
constexpr std::uint8_t kStartRefund = 3;
constexpr std::uint8_t kStartVersion = 5;
// The resend interval given for the reload command.
constexpr std::uint64_t kReloadResendMs = 600;
// The shortest AID text accepted after the newline in a chosen application entry.
constexpr std::size_t kMinAid = 10;

constexpr const char* kChipError = "error communicating with chip";
constexpr const char* kRemoved = "chip card removed prematurely";
constexpr const char* kBlocked = "chip card AID's blocked";
constexpr const char* kNoInitFile = "device not loaded (no init file found)";

// Unlike the later stages, 0x03 is a declined card here. 0xA4 is marked for reload, and the flow
// then goes to kReload.
constexpr KD_tcpx_stop_row_t kStops[] = {
    {0x00, KD_tcpx_stop_t::fail, KD_RESULT_CANCEL, "canceled"},
    {0x03, KD_tcpx_stop_t::fail, KD_RESULT_CARDDECLINE, "card declined"},
    {0x9C, KD_tcpx_stop_t::fail, KD_RESULT_FAILURE_ICC, kChipError},
    {0xA1, KD_tcpx_stop_t::fail, KD_RESULT_FAILURE_ICC, kChipError},
    {0xA9, KD_tcpx_stop_t::fail, KD_RESULT_FAILURE_ICC, kChipError},
    {0xAA, KD_tcpx_stop_t::fail, KD_RESULT_FAILURE_ICC, kChipError},
    {0x9D, KD_tcpx_stop_t::fail, KD_RESULT_UNSUPPORTEDCARD, "no matching AID's found"},
    {0x9F, KD_tcpx_stop_t::fail, KD_RESULT_CARDREMOVED, kRemoved},
    {0xA3, KD_tcpx_stop_t::fail, KD_RESULT_CARDAPPBLOCKED, kBlocked},
    {0xAD, KD_tcpx_stop_t::fail, KD_RESULT_CARDAPPBLOCKED, kBlocked},
    {0xA4, KD_tcpx_stop_t::reload, KD_RESULT_SUCCESS, ""},
};

// VEGA's answers to EMV_START and EMV_INIT while the stage runs.
struct Answer {
  // The command VEGA answered, either EMV_INIT or EMV_START.
  std::uint8_t scode;
  // The response code. A row applies only when both scode and code match.
  std::uint8_t code;
  bool restart;  // EMV_INIT done: start again; otherwise a failure (EMV_START 1, wait on, comes first)
  // The result logged with text when the row is a failure.
  KD_result_t result;
  const char* text;
};
// Searched in order, and the first row matching both scode and code decides. For example, EMV_INIT
// with 0x09 starts again. An unmatched EMV_INIT fails as device not loaded with its code, and any
// other unmatched pair fails as a device error.
constexpr Answer kAnswers[] = {
    {KD_VEGA_EMV_INIT, 0x01, true, KD_RESULT_SUCCESS, ""},
    {KD_VEGA_EMV_INIT, 0x09, true, KD_RESULT_SUCCESS, ""},
    {KD_VEGA_EMV_INIT, 0x0A, true, KD_RESULT_SUCCESS, ""},
    {KD_VEGA_EMV_INIT, 0xA1, false, KD_RESULT_DEVICENOTLOADED, "device not loaded (init file invalid)"},
    {KD_VEGA_EMV_INIT, 0xA4, false, KD_RESULT_DEVICENOTLOADED, kNoInitFile},
    {KD_VEGA_EMV_START, 0x9C, false, KD_RESULT_FAILURE_ICC, kChipError},
    {KD_VEGA_EMV_START, 0xA1, false, KD_RESULT_FAILURE_ICC, kChipError},
    {KD_VEGA_EMV_START, 0x9F, false, KD_RESULT_CARDREMOVED, kRemoved},
    {KD_VEGA_EMV_START, 0xA3, false, KD_RESULT_CARDAPPBLOCKED, kBlocked},
};

// The language menu: English, French, Spanish, each valued by the language.
constexpr KD_lang_t kMenuLanguages[] = {KD_LANG_EN, KD_LANG_FR, KD_LANG_ES};
// Maps a language code from VEGA or the menu to the engine's language. Codes are compared ignoring
// case.
struct LangCode {
  std::string_view code;
  KD_lang_t lang;
};
// Each language appears once, so a lookup matches at most one row.
constexpr LangCode kLangCodes[] = {{"en", KD_LANG_EN}, {"fr", KD_LANG_FR}, {"es", KD_LANG_ES}};

// The code of the last VEGA packet as kept in the store, truncated to a byte. It is 0 when none is
// stored.
std::uint8_t code_of(const KD_dev_t* dev) {
  return static_cast<std::uint8_t>(dev->store.get_uint(KD_TCPX_KEY_EMV_CODE).value_or(0));
}

// Gives the last packet's data as text, or an empty view when the store holds no bytes.
std::string_view data_of(const KD_dev_t* dev) {
  const auto bytes = dev->store.get_bytes(KD_TCPX_KEY_EMV_DATA);
  return bytes ? std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()) : std::string_view();
}

// Routes every command to kAck, so each send is followed by reading VEGA's acknowledgement.
int send(KD_dev_t* dev, NextId* next, std::uint8_t scode, std::uint8_t code, std::string_view data = {},
         std::uint64_t resend_ms = 0) {
  *next = kAck;
  return KD_vega_send_emv_str(dev, scode, code, data, resend_ms);
}

// An unknown code is logged and the language is left as it is. Choosing the current language
// changes nothing. Only a real change sets the "language" result and switches dev->current_lang.
void switch_language(KD_dev_t* dev, std::string_view code) {
  const std::string_view current = KD_lang_to_string(dev->current_lang);
  const LangCode* chosen = nullptr;
  for (const LangCode& row : kLangCodes) {
    if (base::iequals(row.code, code)) chosen = &row;
  }
  if (chosen == nullptr) {
    KD_dev_log(dev, KD_LOG_WARN, "Requested language \"%.*s\" is unsupported, keeping current language setting \"%.*s\"",
               static_cast<int>(code.size()), code.data(), static_cast<int>(current.size()), current.data());
    return;
  }
  if (chosen->lang == dev->current_lang) {
    KD_dev_log(dev, KD_LOG_INFO, "Current language \"%.*s\" was chosen", static_cast<int>(current.size()),
               current.data());
    return;
  }
  const std::string_view next = KD_lang_to_string(chosen->lang);
  KD_dev_results(dev).set("language", next);
  KD_dev_log(dev, KD_LOG_INFO, "Changing language from \"%.*s\" to \"%.*s\" due to card or user request.",
             static_cast<int>(current.size()), current.data(), static_cast<int>(next.size()), next.data());
  dev->current_lang = chosen->lang;
}

// Sets the text for the display sub-machine before it shows the wait message.
bool pre_wait_message(KD_dev_t* dev, int*, NextId*) {
  dev->store.set_text(KD_TCPX_KEY_TEXT, KD_tcpx_message(dev, KD_MSG_PLEASE_WAIT));
  return true;
}

int st_start(KD_dev_t* dev, NextId* next) {
  // The active flag is set before the start is sent. The EMV cancel flow removes it.
  dev->store.set_bool(KD_TCPX_KEY_EMV_ACTIVE, true);
  const bool refund = dev->store.get_uint(KD_TCPX_KEY_TRANTYPE).value_or(0) == KD_TRANTYPE_REFUND;
  // For example, a refund sends the bytes {3, 5} and any other transaction sends {0, 5}.
  const char data[] = {static_cast<char>(refund ? kStartRefund : 0), static_cast<char>(kStartVersion)};
  return send(dev, next, KD_VEGA_EMV_START, kCommandCode, std::string_view(data, sizeof data));
}

int st_language(KD_dev_t* dev, NextId* next) {
  if (!KD_tcpx_emv_request_code(dev)) return kError;
  // When VEGA supplies a code, it is applied and acknowledged with no data, and no menu is shown.
  // Otherwise the language menu is built.
  if (const std::string_view code = data_of(dev); !code.empty()) {
    switch_language(dev, code);
    return send(dev, next, KD_VEGA_EMV_SELECT_LANGUAGE, kAnswerCode);
  }
  std::vector<std::string> entries;
  std::vector<std::uint64_t> values;
  for (KD_lang_t lang : kMenuLanguages) {
    entries.emplace_back(KD_lang_to_string_long(lang));
    // Each value is the language itself, so st_language_choice maps the chosen value back to its
    // code through kLangCodes.
    values.push_back(lang);
  }
  KD_tcpx_set_menu(dev, KD_tcpx_message(dev, KD_MSG_SELECT_LANGUAGE), std::move(entries), std::move(values));
  KD_emvstatus_update(dev, KD_EMVSTATUS_REQUESTING_LANGUAGE);
  *next = kLanguageMenu;
  return kNext;
}

int st_language_choice(KD_dev_t* dev, NextId* next) {
  const auto choice = dev->store.get_uint(KD_TCPX_KEY_MENU_CHOICE);
  if (!choice) {
    KD_tcpx_log_error(dev, KD_RESULT_GENERICFAIL, "language selected from menu is missing");
    return kError;
  }
  std::string_view code;
  for (const LangCode& row : kLangCodes) {
    // Finds the code whose language equals the menu value. If nothing matches, the code stays
    // empty and the choice is rejected below.
    if (row.lang == *choice) code = row.code;
  }
  if (code.empty()) {
    KD_tcpx_log_error(dev, KD_RESULT_GENERICFAIL, "unhandled language was selected from menu");
    return kError;
  }
  switch_language(dev, code);
  KD_emvstatus_update(dev, KD_EMVSTATUS_IDLE);
  // The chosen code goes back to VEGA as the data of the language answer.
  return send(dev, next, KD_VEGA_EMV_SELECT_LANGUAGE, kAnswerCode, code);
}

int st_applications(KD_dev_t* dev, NextId* next) {
  if (!KD_tcpx_emv_request_code(dev)) return kError;
  // Without a parsed list the flow fails as a device error. A parsed but empty list fails as an
  // unsupported card.
  auto list = KD_tcpx_parse_aid_list(data_of(dev));
  if (!list) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "couldn't parse AID list from VEGA, invalid format");
    return kError;
  }
  if (list->empty()) {
    KD_tcpx_log_error(dev, KD_RESULT_UNSUPPORTEDCARD, "there are no valid AID's shared by card and terminal");
    return kError;
  }
  std::vector<std::string> labels;
  for (const std::string& entry : *list) {
    // Each entry is a label, a newline, and then the AID. Only the label before the newline goes
    // into the menu.
    const auto lf = entry.find('\n');
    if (lf == std::string::npos) {
      KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "AID list entry had invalid format (%s)", entry.c_str());
      return kError;
    }
    labels.push_back(entry.substr(0, lf));
  }
  // Measured before the list is moved into the store, where st_application_choice reads it back.
  const bool one = list->size() == 1;
  dev->store.set_object(KD_TCPX_KEY_APP_LIST, std::make_unique<KD_tcpx_menu_entries_t>(std::move(*list)));
  if (one) {
    // With a single application, choice 0 is preset and the flow goes straight to the choice,
    // skipping the menu.
    dev->store.set_uint(KD_TCPX_KEY_MENU_CHOICE, 0);
    *next = kApplicationChoice;
    return kNext;
  }
  KD_tcpx_set_menu(dev, KD_tcpx_message(dev, KD_MSG_SELECT_APP), std::move(labels), std::nullopt);
  KD_emvstatus_update(dev, KD_EMVSTATUS_REQUESTING_APPLICATION);
  return kNext;
}

int st_application_choice(KD_dev_t* dev, NextId* next) {
  const auto* list = dev->store.get_object<KD_tcpx_menu_entries_t>(KD_TCPX_KEY_APP_LIST);
  if (list == nullptr) {
    KD_tcpx_log_error(dev, KD_RESULT_GENERICFAIL, "aidlist missing");
    return kError;
  }
  const auto choice = dev->store.get_uint(KD_TCPX_KEY_MENU_CHOICE);
  if (!choice) {
    KD_tcpx_log_error(dev, KD_RESULT_GENERICFAIL, "index of application selected from menu is missing");
    return kError;
  }
  if (*choice >= list->size()) {
    KD_tcpx_log_error(dev, KD_RESULT_GENERICFAIL, "index of application selected from menu is invalid");
    return kError;
  }
  const std::string& entry = (*list)[*choice];
  const auto lf = entry.find('\n');
  // This counts the characters after the newline. An entry of 15 characters with its newline at
  // index 4 leaves 10 and passes. With the newline at index 5 it leaves 9 and is rejected.
  if (lf == std::string::npos || entry.size() - lf - 1 < kMinAid) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "AID list entry had invalid format (%s)", entry.c_str());
    return kError;
  }
  KD_emvstatus_update(dev, KD_EMVSTATUS_IDLE);
  const std::string aid = entry.substr(lf + 1);
  // Only the AID part after the newline is stored and logged.
  dev->store.set_text(KD_TCPX_KEY_AID, aid);
  KD_dev_log(dev, KD_LOG_INFO, "selected AID \"%s\"", aid.c_str());
  // The whole entry, with label, newline and AID, is sent back to VEGA.
  return send(dev, next, KD_VEGA_EMV_SELECT_APPLICATION, kAnswerCode, entry);
}

int st_confirm_request(KD_dev_t* dev, NextId*) {
  // VEGA's confirmation request must carry 0xFF. Any other code ends the flow with that code
  // logged.
  if (code_of(dev) != kCommandCode) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "unexpected confirmation type (response code 0x%02X)", code_of(dev));
    return kError;
  }
  const std::string_view name = data_of(dev);
  if (name.empty()) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "VEGA requested confirmation of empty application name");
    return kError;
  }
  std::string prompt = KD_tcpx_message(dev, KD_MSG_APPLICATION_OK);
  // The application name follows the message text after a 0x1C byte. The combined text is the
  // prompt the confirm flow shows.
  prompt += '\x1C';
  prompt += name;
  dev->store.set_text(KD_TCPX_KEY_TEXT, prompt);
  KD_emvstatus_update(dev, KD_EMVSTATUS_REQUESTING_APPLICATION);
  return kNext;
}

int st_confirm_result(KD_dev_t* dev, NextId* next) {
  base::Dict& results = KD_dev_results(dev);
  // The confirm flow's result is read and then removed, so it does not stay among this stage's
  // results. Anything other than "yes", including no result, is sent as a rejection with code 3.
  const bool confirmed = results.get_or("confirmed", "") == "yes";
  results.remove("confirmed");
  KD_emvstatus_update(dev, KD_EMVSTATUS_IDLE);
  KD_dev_log(dev, KD_LOG_INFO, "AID %s by user", confirmed ? "confirmed" : "rejected");
  return send(dev, next, KD_VEGA_EMV_CONFIRM, confirmed ? kAnswerCode : kRejectCode);
}

int st_amount(KD_dev_t* dev, NextId* next) {
  *next = kAck;
  return KD_tcpx_emv_send_amount(dev);
}

int st_callback(KD_dev_t* dev, NextId*) {
  // A call back counts only at step 3. Any other step ends the flow with the step code logged.
  if (code_of(dev) != kCallbackStep) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "received callback at wrong step (step code 0x%02X)", code_of(dev));
    return kError;
  }
  if (data_of(dev).empty()) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "EMV start results contain no tags");
    return kError;
  }
  // The data was checked as non-empty above, so a failure here means VEGA's TLV could not be
  // parsed.
  auto tags = KD_tcpx_vega_tlv_to_std(dev, data_of(dev), "emv start");
  if (!tags) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "error parsing TLV tag from EMV start results");
    return kError;
  }
  base::Dict& results = KD_dev_results(dev);
  KD_icc_set(results, *tags, true);
  // The parsed tags are wiped once they have been copied into the results.
  base::secure_wipe(*tags);
  // Kept for the continue, whose result is the whole of the card's data: VEGA gives the account,
  // expiry and application only here, its later stages only what they changed.
  if (const std::string* icc = results.get("icc")) dev->store.set_text(KD_TCPX_KEY_CARD_ICC, *icc);
  // kDone ends the start stage once the card's data is in the results.
  return kDone;
}

int st_reload(KD_dev_t* dev, NextId* next) {
  // The reload flag lets the reload happen once. A second 0xA4 stop in the same operation fails as
  // not loaded.
  if (dev->store.get_bool(KD_TCPX_KEY_EMV_RELOADED).value_or(false)) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICENOTLOADED, "%s", kNoInitFile);
    return kError;
  }
  dev->store.set_bool(KD_TCPX_KEY_EMV_RELOADED, true);
  // EMV_INIT goes out with the reload code. The EMV_INIT answer then arrives through kReceive and
  // is handled by the answer function.
  return send(dev, next, KD_VEGA_EMV_INIT, kReloadCode, {}, kReloadResendMs);
}

int st_ack(KD_dev_t* dev, NextId*) {
  return KD_tcpx_emv_receive_ack(dev, "send during EMV START", KD_TCPX_EMV_TIMEOUT_MS);
}

// Looks up VEGA's INIT or START answer in kAnswers. A restart row sends the flow back to kStart; a
// failure row logs its result and text.
int answer(KD_dev_t* dev, std::uint8_t scode, NextId* next) {
  const std::uint8_t code = code_of(dev);
  for (const Answer& row : kAnswers) {
    if (row.scode != scode || row.code != code) continue;
    if (row.restart) {
      *next = kStart;
      return kNext;
    }
    KD_tcpx_log_error(dev, row.result, "%s", row.text);
    return kError;
  }
  if (scode == KD_VEGA_EMV_INIT) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICENOTLOADED, "device not loaded (rcode: 0x%02X)", code);
  } else {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "unexpected response code (0x%02X)", code);
  }
  return kError;
}

int st_receive(KD_dev_t* dev, NextId* next) {
  const KD_vega_emv_read_t emv = KD_tcpx_emv_receive(dev, "receive response in EMV START");
  if (!emv.has_packet()) return emv.answer();
  const std::uint8_t scode = emv.scode;
  // EMV_START with code 1 means VEGA is still working. The flow keeps reading without stopping the
  // timeout.
  if (scode == KD_VEGA_EMV_START && code_of(dev) == kAnswerCode) {
    *next = kReceive;
    return kNext;
  }
  if (scode == KD_VEGA_EMV_PASS_ICC_CVM_LIST) {
    KD_dev_log(dev, KD_LOG_INFO, "Receiving CVM list (tag 8E) from VEGA, ignoring it.");
    *next = kReceive;
    return kNext;
  }
  // Any packet other than the two skipped above stops the timeout before it is routed.
  KD_op_timeout_stop(dev);
  switch (scode) {
    case KD_VEGA_EMV_INIT:
    case KD_VEGA_EMV_START:
      return answer(dev, scode, next);
    case KD_VEGA_EMV_SELECT_APPLICATION:
      *next = kApplications;
      return kNext;
    case KD_VEGA_EMV_SELECT_LANGUAGE:
      *next = kLanguage;
      return kNext;
    case KD_VEGA_EMV_GET_AMOUNT:
      *next = kAmount;
      return kNext;
    case KD_VEGA_EMV_CONFIRM:
      *next = kConfirmRequest;
      return kNext;
    case KD_VEGA_EMV_CALL_BACK:
      *next = kCallback;
      return kNext;
    case KD_VEGA_EMV_STOP_TRANSACTION: {
      KD_tcpx_stop_t what{};
      const int s = KD_tcpx_emv_stop(dev, kStops, "EMV start exited early (rcode 0x%02X)", &what);
      // Only a kNext from KD_tcpx_emv_stop, as given by the 0xA4 reload row, leads to kReload.
      // Other answers are returned unchanged.
      if (s == kNext) *next = kReload;
      return s;
    }
    default:
      return KD_tcpx_emv_unexpected(dev, scode);
  }
}

// A one-state flow running the EMV cancel. It is attached to the start state.
KD_flow_def_t cleanup() {
  static const auto def =
      Builder("cleanup").add_sub_machine(1, "cancel EMV txn", KD_tcpx_flow_emv_cancel()).build();
  return def;
}

}  // namespace

// Built once in a static. The first state listed shows the wait message, using the text set by
// pre_wait_message.
KD_flow_def_t KD_tcpx_flow_emv_contact_start() {
  static const auto def =
      Builder("emv contact start")
          .add_sub_machine(kWaitMessage, "displaying wait message", KD_tcpx_flow_display_message(), pre_wait_message)
          .add_state(kStart, "sending start emv command", st_start, cleanup())
          .add_state(kLanguage, "handling VEGA language choice", st_language)
          .add_sub_machine(kLanguageMenu, "displaying language menu to user", KD_tcpx_flow_menu())
          .add_state(kLanguageChoice, "sending language choice to VEGA", st_language_choice)
          .add_state(kApplications, "handling VEGA application choice", st_applications)
          .add_sub_machine(kApplicationMenu, "displaying application menu to user", KD_tcpx_flow_menu())
          .add_state(kApplicationChoice, "sending application choice to VEGA", st_application_choice)
          .add_state(kConfirmRequest, "handling VEGA application confirmation request", st_confirm_request)
          .add_sub_machine(kConfirm, "confirming application with user", KD_tcpx_flow_confirm())
          .add_state(kConfirmResult, "handling result of application confirmation", st_confirm_result)
          .add_state(kAmount, "getting transaction amount for VEGA", st_amount)
          .add_state(kCallback, "getting EMV start TLV tags from VEGA", st_callback)
          .add_state(kReload, "reloading saved EMV params", st_reload)
          .add_state(kAck, "receiving ack to command sent to VEGA", st_ack)
          .add_state(kReceive, "receiving message from VEGA", st_receive)
          .build();
  return def;
}
