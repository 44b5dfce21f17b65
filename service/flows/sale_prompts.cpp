/*
 * Builds the small terminal-prompt machines a sale runs (tip, cashback, amount and food
 * confirmation, the retry question) and the helpers they share for parsing cents, working out
 * percent tips, formatting money, reading the chip's CVM result and fitting a retry prompt. Each
 * machine follows one pattern: a start state checks the request, flags, terminal capabilities and
 * settings, and either returns V_SM_DONE to skip the prompt or starts a terminal request. A shared
 * wait state then blocks on the device, and a process state reads the answer through
 * v_devices_get_res and writes the tip, cashback, back flag or error onto the transaction. Only
 * the cashback machine loops: an amount over the maximum shows a message, waits, pauses and
 * returns to its check, up to a limit counted on the transaction.
 */
#include "service/flows/sale_prompts.h"

#include <algorithm>
#include <cstdio>

#include "base/codec.h"
#include "base/money.h"
#include "base/text.h"
#include "libnorvik/core/kd_dev.h"
#include "libnorvik/core/kd_ops.h"
#include "libtagwise/tlv.h"
#include "service/core/devices_steps.h"
#include "service/core/settings.h"
#include "service/core/settings_keys.h"
#include "service/core/txn_amounts.h"
#include "service/flows/prompts.h"

namespace {

// Status categories given to the asking and waiting states, so those steps report under tip or
// cashback.
constexpr int tip_cat = v_cat(v_status_t::TIP);
constexpr int cashback_cat = v_cat(v_status_t::CASHBACK);

// Kind codes passed to KD_dev_select_amount to choose which selection the terminal shows.
constexpr std::uint32_t amount_kind_tip = 1;
constexpr std::uint32_t amount_kind_cashback = 2;

// Cashback above this needs INI cashbackmax: 100.00.
constexpr std::uint64_t default_cashback_max = 10000;

// A setting counts only when it is present and non-empty, so an empty INI value turns the feature
// off just as an absent one does.
bool ini_set(int key) {
  const std::string* value = v_settings_get_value_key(key);
  return value && !value->empty();
}

// Sale total in cents; a total that cannot be computed reads as 0, which the amount confirmation
// treats as nothing to confirm.
std::uint64_t total_of(const v_txn_t& txn) { return v_txn_calc_amount_num(txn).value_or(0); }

// The results every prompt maps alike: the terminal's timeout, its back key and any failure.
int common_result(v_txn_t& txn, KD_result_t code, const base::Dict& result, std::string_view failure_text) {
  const std::string_view error = result.get_or("error");
  switch (code) {
    case KD_RESULT_TIMEOUT:
      v_txn_set_result(txn, v_errcode_t::TIMEOUT, error.empty() ? "Timeout" : error);
      return V_SM_ERROR;
    // The back key ends the prompt normally with txn.back set, leaving the enclosing machine to
    // choose where to go back to; any code not listed here becomes FAILURE_CLOSE.
    case KD_RESULT_CORRECTION:
      txn.back = true;
      return V_SM_DONE;
    default:
      v_txn_set_result(txn, v_errcode_t::FAILURE_CLOSE, error.empty() ? failure_text : error);
      return V_SM_ERROR;
  }
}

int canceled(v_txn_t& txn) { return v_sm_fail(txn, v_errcode_t::CANCELED, "Canceled"); }

// A selection refused on the terminal is no tip or no cashback; the sale itself canceled is not.
int selection_refused(v_txn_t& txn) { return txn.canceled != v_txn_cancel_t::RUNNING ? canceled(txn) : V_SM_DONE; }

// Only starts the selection: the answer arrives through v_devices_event_done, and the process
// state reads it after the wait state. A failure to start is a DEVICE_ERROR carrying the library's
// result text.
int select_amount(v_txn_t& txn, std::uint32_t kind, std::string_view what) {
  const KD_result_t started = KD_dev_select_amount(txn.device, kind, v_get_trantype(txn), total_of(txn),
                                                   v_devices_event_done, v_devices_thunk(txn));
  if (started == KD_RESULT_SUCCESS) return V_SM_NEXT;
  v_txn_set_result(txn, v_errcode_t::DEVICE_ERROR,
                   "Could not request " + std::string(what) + " selection, " + std::string(KD_result_to_str(started)));
  return V_SM_ERROR;
}

bool industry_is(const v_txn_t& txn, std::uint32_t a, std::uint32_t b) {
  // A transaction without merchant info is compared as industry 0.
  const std::uint32_t industry = txn.merchinfo ? txn.merchinfo->industry : 0;
  return industry == a || industry == b;
}

// ---- Tip ------------------------------------------------------------------------------------------

int state_tip_check(v_txn_t* txn, base::NextId*) {
  // The tip is asked for only when every condition holds. Because the amount answer stores
  // examount in the request, a tip entered that way is never asked for a second time.
  const bool ask = txn->device && !v_txn_has_flag(*txn, V_FLAG_GUIONLY) &&
                   v_trevala_action_get_type(*txn) == V_TREVALA_ACTION_SALE &&
                   industry_is(*txn, V_MERCH_INDUSTRY_RETAIL, V_MERCH_INDUSTRY_RESTAURANT) &&
                   !txn->request.contains("examount") && ini_set(V_KEY_VANTREL_TIPPERCENT) &&
                   v_txn_has_cap(*txn, KD_CAPS_AMOUNT_PROMPT) && !v_txn_has_flag(*txn, V_FLAG_NOTIP);
  return ask ? V_SM_NEXT : V_SM_DONE;
}

int state_tip_request(v_txn_t* txn, base::NextId*) { return select_amount(*txn, amount_kind_tip, "tip"); }

int state_tip_process(v_txn_t* txn, base::NextId*) {
  base::Dict result(true);
  const KD_result_t code = v_devices_get_res(*txn, &result);
  if (code == KD_RESULT_CANCEL) return selection_refused(*txn);
  if (code != KD_RESULT_SUCCESS) return common_result(*txn, code, result, "Failure");
  // A percent answer becomes amount × percent / 100 with integer division, e.g. amount "25.00" is
  // 2500 cents, percent "18" gives 45000 / 100 = 450, stored as "4.50". A request amount that does
  // not parse or is not positive gives no tip.
  if (const std::string_view percent = result.get_or("percent"); !percent.empty()) {
    const auto amount = base::money_to_cents(txn->request.get_or("amount"));
    const auto tip = amount && *amount > 0 ? v_tip_from_percent(static_cast<std::uint64_t>(*amount), percent)
                                           : std::nullopt;
    // A tip of nothing (the "no tip" choice) is none.
    if (tip && *tip > 0) txn->tip = v_prompt_money(*tip);
  } else if (const auto amount = v_prompt_cents(result.get_or("amount")); amount && *amount > 0) {
    // A fixed tip is also written back as examount; a percent tip is not.
    txn->tip = v_prompt_money(*amount);
    txn->request.set("examount", txn->tip);
  }
  return V_SM_DONE;
}

// ---- Cashback -------------------------------------------------------------------------------------

constexpr base::StateId state_cashback_check_id = 1;
// Jump target for an amount over the maximum; state 1 is the target for asking again.
constexpr base::StateId state_cashback_over_max = 5;
// Cashback amounts above the maximum asked again at most this many times in a sale: a terminal
// that keeps answering one would otherwise be asked for ever.
constexpr std::uint32_t max_cashback_over_max = 3;

// A swiped or keyed card (neither chip nor contactless) may take cashback; a contactless read
// without chip data may not. A chip card depends on the CVM result in its stored ICC data, and a
// card without that data gets no cashback.
bool cashback_by_card(const v_txn_t& txn) {
  const bool chip = v_txn_read_by_chip(txn);
  const bool contactless = v_txn_read_contactless(txn);
  if (contactless && !chip) return false;
  if (!chip) return true;
  const auto icc = txn.sensitive ? txn.sensitive->get("icc") : std::nullopt;
  return icc && v_cashback_cvm_allows(icc->view(), contactless);
}

int state_cashback_check(v_txn_t* txn, base::NextId*) {
  constexpr v_cardclass_t cashback_classes = V_CARDCLASS_DEBIT | V_CARDCLASS_OTHERDEBIT | V_CARDCLASS_EBTCB;
  // Cashback is asked for only with a debit, other-debit or EBT cash class card, in retail or
  // grocery, when no cashbackamount was sent and the INI enables it.
  const bool ask = txn->device && (txn->cardclass & cashback_classes) != 0 &&
                   v_trevala_action_get_type(*txn) == V_TREVALA_ACTION_SALE &&
                   industry_is(*txn, V_MERCH_INDUSTRY_RETAIL, V_MERCH_INDUSTRY_GROCERY) &&
                   !txn->request.contains("cashbackamount") && ini_set(V_KEY_VANTREL_CASHBACKAMOUNT) &&
                   v_txn_has_cap(*txn, KD_CAPS_AMOUNT_PROMPT) && !v_txn_has_flag(*txn, V_FLAG_NOCASHBACK) &&
                   cashback_by_card(*txn);
  return ask ? V_SM_NEXT : V_SM_DONE;
}

int state_cashback_request(v_txn_t* txn, base::NextId*) {
  return select_amount(*txn, amount_kind_cashback, "cashback");
}

std::uint64_t cashback_max() {
  const std::string* value = v_settings_get_value_key(V_KEY_VANTREL_CASHBACKMAX);
  const auto max = value ? base::money_to_cents(*value) : std::nullopt;
  // A maximum that is missing, does not parse or is not above zero falls back to the default.
  return max && *max > 0 ? static_cast<std::uint64_t>(*max) : default_cashback_max;
}

int state_cashback_process(v_txn_t* txn, base::NextId* next) {
  base::Dict result(true);
  const KD_result_t code = v_devices_get_res(*txn, &result);
  if (code == KD_RESULT_CANCEL) return selection_refused(*txn);
  if (code != KD_RESULT_SUCCESS) return common_result(*txn, code, result, "Failure");
  const std::string_view text = result.get_or("amount");
  if (text.empty()) return V_SM_DONE;
  const auto amount = v_prompt_cents(text);
  // Text that is not all digits counts as over the maximum too. With a limit of 3, the first three
  // such answers return to the question and the fourth fails the sale; the counter lives on the
  // transaction and is not reset here.
  if (!amount || *amount > cashback_max()) {
    if (++txn->cashback_over_max > max_cashback_over_max) {
      return v_sm_fail(*txn, v_errcode_t::FAILURE, "Cashback maximum exceeded");
    }
    *next = state_cashback_over_max;
    return V_SM_NEXT;
  }
  // An answer of 0 leaves cashback unset.
  if (*amount > 0) txn->cashback = v_prompt_money(*amount);
  return V_SM_DONE;
}

int state_cashback_over_max_show(v_txn_t* txn, base::NextId* next) {
  // If the terminal cannot show text or the message fails to start, control jumps straight back to
  // the check, skipping the wait, the result and the pause.
  if (v_txn_has_cap(*txn, KD_CAPS_DISPLAY_TEXT) &&
      KD_dev_display_message(txn->device, KD_MSG_CASHBACK_MAX_EXCEEDED, v_devices_event_done,
                             v_devices_thunk(*txn)) == KD_RESULT_SUCCESS) {
    return V_SM_NEXT;
  }
  *next = state_cashback_check_id;
  return V_SM_NEXT;
}

int state_take_result(v_txn_t* txn, base::NextId*) {
  // The display result is read only to clear it; its value does not matter.
  v_devices_get_res(*txn);
  return V_SM_NEXT;
}

int post_ask_cashback_again(v_txn_t*, int, base::NextId* next) {
  *next = state_cashback_check_id;
  return V_SM_NEXT;
}

// ---- Confirmations --------------------------------------------------------------------------------

std::string message_dev(const v_txn_t& txn, KD_msg_t id) {
  // A message the device has no text for becomes an empty string.
  return std::string(KD_msg_to_string_dev(txn.device, id).value_or(""));
}

std::string money_prompt(std::string_view text, std::uint64_t cents, std::size_t max) {
  // Builds "<text> $<amount>" and cuts it to max bytes, e.g. "Total" and 1234 give "Total $12.34".
  std::string prompt = std::string(text) + " $" + v_prompt_money(cents);
  if (prompt.size() > max) prompt.resize(max);
  return prompt;
}

int state_confirmamount_start(v_txn_t* txn, base::NextId*) {
  const std::uint64_t total = total_of(*txn);
  // Nothing is asked without a confirm capability, without a request amount or for a total of 0.
  if (!v_txn_has_cap(*txn, KD_CAPS_CONFIRM) || txn->request.get_or("amount").empty() || total == 0) return V_SM_DONE;
  const std::string prompt = money_prompt(message_dev(*txn, KD_MSG_AMOUNT_OK), total, 63);
  const KD_result_t started = KD_dev_confirm(txn->device, prompt, v_devices_event_done, v_devices_thunk(*txn));
  if (started == KD_RESULT_SUCCESS) return V_SM_NEXT;
  v_txn_set_result(*txn, v_errcode_t::DEVICE_ERROR,
                   "Failed to request confirmation, " + std::string(KD_result_to_str(started)));
  return V_SM_ERROR;
}

int confirm_process(v_txn_t& txn, std::string_view failure_text) {
  base::Dict result(true);
  const KD_result_t code = v_devices_get_res(txn, &result);
  // A "no" on the terminal cancels the sale, just as its cancel key does.
  if (code == KD_RESULT_SUCCESS) return base::is_true(result.get_or("confirmed")) ? V_SM_NEXT : canceled(txn);
  if (code == KD_RESULT_CANCEL) return canceled(txn);
  return common_result(txn, code, result, failure_text);
}

int state_confirmamount_process(v_txn_t* txn, base::NextId*) {
  return confirm_process(*txn, "Failed to confirmation amount");
}

int state_confirmfood_start(v_txn_t* txn, base::NextId*) {
  const std::string_view food_text = txn->request.get_or("v_foodamount");
  if (!v_txn_has_cap(*txn, KD_CAPS_CONFIRM) || food_text.empty()) return V_SM_DONE;
  const auto food = base::money_to_cents(food_text);
  // No food question when the food amount is unparseable, not positive or equal to the whole
  // total.
  if (!food || *food <= 0 || static_cast<std::uint64_t>(*food) == total_of(*txn)) return V_SM_DONE;
  const std::string prompt =
      money_prompt(message_dev(*txn, KD_MSG_FOOD_AMOUNT), static_cast<std::uint64_t>(*food), V_RETRY_PROMPT_MAX);
  const KD_result_t started = KD_dev_confirm(txn->device, prompt, v_devices_event_done, v_devices_thunk(*txn));
  // Unlike the amount confirmation, a failure to start the food question skips it and does not
  // fail the sale.
  return started == KD_RESULT_SUCCESS ? V_SM_NEXT : V_SM_DONE;
}

int state_confirmfood_process(v_txn_t* txn, base::NextId*) { return confirm_process(*txn, "Failure"); }

// ---- Retry question -------------------------------------------------------------------------------

int state_confirmretry_start(v_txn_t* txn, base::NextId*) {
  if (!txn->device || v_txn_has_flag(*txn, V_FLAG_GUIONLY) || !v_txn_has_cap(*txn, KD_CAPS_CONFIRM)) {
    // Classes 4 and 7 act without a question.
    if (txn->retry_class != 4 && txn->retry_class != 7) txn->retry_class = 1;
    return V_SM_DONE;
  }
  // Classes 0, 1 and 4 never ask; classes 2 and 3 use the PIN error text when the reply carries no
  // text of its own.
  if (txn->retry_class == 0 || txn->retry_class == 1 || txn->retry_class == 4) return V_SM_DONE;
  const bool pin = txn->retry_class == 2 || txn->retry_class == 3;
  // The host's printdata is preferred, then its verbiage, then the device's own error message.
  std::string text(txn->reply.get_or("printdata"));
  if (text.empty()) text = txn->reply.get_or("verbiage");
  if (text.empty()) text = message_dev(*txn, pin ? KD_MSG_PIN_ERROR : KD_MSG_ERROR);
  const std::string prompt = v_retry_prompt(text, message_dev(*txn, KD_MSG_RETRY));
  const KD_result_t started = KD_dev_confirm(txn->device, prompt, v_devices_event_done, v_devices_thunk(*txn));
  return started == KD_RESULT_SUCCESS ? V_SM_NEXT : V_SM_DONE;
}

int state_confirmretry_process(v_txn_t* txn, base::NextId*) {
  base::Dict result(true);
  const KD_result_t code = v_devices_get_res(*txn, &result);
  if (code == KD_RESULT_SUCCESS || code == KD_RESULT_CANCEL) {
    // Here the cancel key is read the same as success: only a confirmed answer retries, and
    // anything else returns V_SM_ERROR to decline the retry.
    return base::is_true(result.get_or("confirmed")) ? V_SM_NEXT : V_SM_ERROR;
  }
  return common_result(*txn, code, result, "Failure");
}

}  // namespace

// ---- The rules --------------------------------------------------------------------------------------

std::optional<std::uint64_t> v_prompt_cents(std::string_view text) {
  // Digits only, and at most 19 of them, so the value always fits in 64 bits; a sign, a decimal
  // point or a space makes it nullopt, while "0" gives 0.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::optional<std::uint64_t> v_tip_from_percent(std::uint64_t amount_cents, std::string_view percent) {
  const auto rate = v_prompt_cents(percent);
  if (!rate) return std::nullopt;
  // The percent comes from the terminal: a product that does not fit is no tip, never a wrapped one.
  std::uint64_t product = 0;
  // GCC/Clang builtin that returns true when the product does not fit.
  if (__builtin_mul_overflow(amount_cents, *rate, &product)) return std::nullopt;
  return product / 100;
}

std::string v_prompt_money(std::uint64_t cents) {
  char text[32];
  // Splits cents into whole units and two padded digits, e.g. 1205 gives "12.05" and 7 gives
  // "0.07".
  std::snprintf(text, sizeof text, "%llu.%02llu", static_cast<unsigned long long>(cents / 100),
                static_cast<unsigned long long>(cents % 100));
  return text;
}

bool v_cashback_cvm_allows(std::string_view icc, bool contactless) {
  std::string error;
  const auto tlv = K_tlv_parse_tlv(icc, error);
  if (!tlv) return false;
  std::string cvm;
  // Reads tag 9F34 from the ICC TLV; a missing or short value, or either listed value, allows no
  // cashback.
  if (!K_tlv_tag_get_data(*tlv, "9F34", cvm) || cvm.size() < 2 || cvm == "000000" || base::iequals(cvm, "3F0000")) {
    return false;
  }
  const auto first = base::hex_decode(std::string_view(cvm).substr(0, 2));
  if (!first || first->empty()) return false;
  // The mask drops the top two bits of the first CVM byte, so only the method code is switched on.
  switch ((*first)[0] & 0x3f) {
    case 2:  // enciphered PIN online
    case 3:  // plaintext PIN offline and signature
    case 5:  // enciphered PIN offline and signature
      return true;
    case 1:  // plaintext PIN offline
    case 4:  // enciphered PIN offline
      return !contactless;
    default:
      return false;
  }
}

std::string v_retry_prompt(std::string_view text, std::string_view retry_word) {
  const std::string suffix = " -" + std::string(retry_word) + "?";
  // When the suffix " -<word>?" alone does not fit, only "<word>?" is returned, cut to the limit.
  // Otherwise the text is cut to leave room for it: with a limit of 20 and the word "Retry", the
  // suffix takes 8 bytes and the text keeps 12.
  if (suffix.size() >= V_RETRY_PROMPT_MAX + 1) {
    std::string alone = std::string(retry_word) + "?";
    if (alone.size() > V_RETRY_PROMPT_MAX) alone.resize(V_RETRY_PROMPT_MAX);
    return alone;
  }
  std::size_t keep = std::min(text.size(), V_RETRY_PROMPT_MAX - suffix.size());
  // Never cut a character of a longer language in half.
  while (keep > 0 && keep < text.size() && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return std::string(text.substr(0, keep)) + suffix;
}

// ---- Machines ---------------------------------------------------------------------------------------

v_sm_def_t v_create_state_machine_tip() {
  // A DONE from the check skips the rest; states 2 and 3 report as tip.
  return v_sm_builder("Tip", v_status_t::TIP)
      .add_state(1, "Checking tip", state_tip_check)
      .add_state(2, "Requesting tip", state_tip_request, nullptr, tip_cat)
      .add_state(3, "Waiting for tip selection", v_devices_wait_for_device, nullptr, tip_cat)
      .add_state(4, "Processing tip selection", state_tip_process)
      .build();
}

v_sm_def_t v_create_state_machine_cashback() {
  // States 5 to 8 form the over-maximum loop: show the message, wait, read the result, pause, then
  // the post hook returns to state 1.
  return v_sm_builder("Cashback", v_status_t::CASHBACK)
      .add_state(state_cashback_check_id, "Checking cashback configuration", state_cashback_check)
      .add_state(2, "Requesting cashback", state_cashback_request, nullptr, cashback_cat)
      .add_state(3, "Waiting for cashback selection", v_devices_wait_for_device, nullptr, cashback_cat)
      .add_state(4, "Processing cashback amount", state_cashback_process, nullptr, cashback_cat)
      .add_state(state_cashback_over_max, "Showing cashback over max message", state_cashback_over_max_show, nullptr,
                 cashback_cat)
      .add_state(6, "Showing cashback over max message", v_devices_wait_for_device, nullptr, cashback_cat)
      .add_state(7, "Showing cashback over max message", state_take_result, nullptr, cashback_cat)
      .add_sub_machine(8, "Showing cashback over max message", v_create_state_machine_delay(), nullptr,
                       post_ask_cashback_again, nullptr, cashback_cat)
      .build();
}

v_sm_def_t v_create_state_machine_confirmamount() {
  constexpr int cat = v_cat(v_status_t::CONFIRMAMOUNT);
  // The process states carry no category, only the asking and waiting steps report as the
  // confirmation.
  return v_sm_builder("Confirm amount")
      .add_state(1, "Requesting amount confirmation", state_confirmamount_start, nullptr, cat)
      .add_state(2, "Waiting for amount confirmation", v_devices_wait_for_device, nullptr, cat)
      .add_state(3, "Processing amount confirmation", state_confirmamount_process)
      .build();
}

v_sm_def_t v_create_state_machine_confirmfood() {
  constexpr int cat = v_cat(v_status_t::CONFIRMFOOD);
  return v_sm_builder("Confirm food amount")
      .add_state(1, "Requesting food amount confirmation", state_confirmfood_start, nullptr, cat)
      .add_state(2, "Waiting for food amount confirmation", v_devices_wait_for_device, nullptr, cat)
      .add_state(3, "Processing food amount confirmation", state_confirmfood_process)
      .build();
}

v_sm_def_t v_create_state_machine_confirmretry() {
  constexpr int cat = v_cat(v_status_t::CONFIRMRETRY);
  // Returning V_SM_ERROR from the process state is how a declined retry leaves this machine.
  return v_sm_builder("Confirm retry")
      .add_state(1, "Requesting retry confirmation", state_confirmretry_start, nullptr, cat)
      .add_state(2, "Waiting for retry confirmation", v_devices_wait_for_device, nullptr, cat)
      .add_state(3, "Processing retry confirmation", state_confirmretry_process)
      .build();
}
