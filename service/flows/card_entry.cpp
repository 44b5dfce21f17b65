/*
 * Captures card data for a transaction. The card-entry machine chooses keyed entry for
 * card-not-present sales, and otherwise the payment machine, which chooses the on-screen swipe
 * dialog or the terminal. The terminal machine loops through enter (KD_dev_payment_start), wait
 * and process. Process records the read marks, then applies a table row or a dedicated step. These
 * adjust the attempt counters, reject and fallback reasons, EMV bits and card data, and pick the
 * next state: fallback message, card removal, EMV completion, device load or done. The record's
 * entry_attempts and entry_deadline_ms bound the loop, ending it with the last read's result.
 * Separate machines run the EMV continue step and cancel a started EMV payment.
 */
#include "service/flows/card_entry.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "base/codec.h"
#include "base/text.h"
#include "libnorvik/core/kd_ops.h"
#include "service/core/devices_steps.h"
#include "service/core/gui.h"
#include "service/core/settings.h"
#include "service/core/settings_keys.h"
#include "service/core/txn_amounts.h"
#include "service/core/txn_registry.h"
#include "service/core/txn_card.h"
#include "service/flows/device_load.h"
#include "service/flows/emv_complete.h"
#include "service/flows/fallback_message.h"
#include "service/flows/keyed_entry.h"
#include "service/flows/removecard.h"
#include "service/flows/swipe.h"

namespace {

// ---- Card entry: state ids ----
constexpr base::StateId entry_start = 1;
// Chosen by v_state_cardentry_start: keyed entry for card-not-present, the card otherwise.
constexpr base::StateId entry_card = 2;
constexpr base::StateId entry_keyed = 3;

// ---- Payment: state ids ----
constexpr base::StateId reader_start = 1;
// Chosen by state_payment_start, which runs first as reader_start.
constexpr base::StateId reader_terminal = 2;
constexpr base::StateId reader_dialog = 3;

// ---- Cancel EMV start: state ids ----
constexpr base::StateId cancel_check = 1;
// The steps of the EMV-start cancel, run in order.
constexpr base::StateId cancel_start = 2;
constexpr base::StateId cancel_wait = 3;
constexpr base::StateId cancel_process = 4;

// v_state_cardentry_start fails once the record's empty_entries reaches this count.
constexpr std::uint32_t max_empty_entries = 2;
// The reads allowed in one entry; entry_bound compares entry_attempts with it.
constexpr std::uint32_t max_entry_attempts = V_CARDENTRY_MAX_READS;

// Used both for too many empty entries and as the end text when the last read was a SUCCESS that
// gave no card.
constexpr std::string_view text_no_card_data = "Could not capture card data";
constexpr std::string_view text_max_attempts = "Max card entry attempts reached";
constexpr std::string_view text_not_loaded = "Device not loaded";

// Hands the result to v_devices_error with the fallback text, so a device error text can replace
// it.
int fail_device(v_txn_t& txn, v_errcode_t code, const base::Dict& result, std::string_view fallback) {
  return v_sm_fail(txn, code, v_devices_error(result, fallback));
}

// Reads the flag and removes it, so it is not copied into the card data when the result is merged
// later.
bool take_true(base::Dict& result, std::string_view key) {
  const bool set = base::is_true(result.get_or(key));
  result.remove(key);
  return set;
}

// Copies every key still in the result into the sensitive card data; flags the steps consume must
// be removed before this.
void merge_card_data(v_txn_t& txn, const base::Dict& result) { v_enc_dict_merge_dict(txn.sensitive, result); }

// What every payment and continue result brings: the chip and contactless marks and the
// interfaces the terminal switched off.
void take_read_marks(v_txn_t& txn, base::Dict& result) {
  const std::string_view icc = result.get_or("icc");
  // A true or hex icc marks a chip read, and a chip read clears any fallback kind set by an
  // earlier attempt.
  if (!icc.empty() && (base::is_true(icc) || base::is_hex(icc))) {
    txn.card_read |= V_CARDREAD_CHIP;
    txn.emv_fallback_kind = v_fallback_t::NONE;
  }
  if (base::is_true(result.get_or("rfid"))) {
    txn.card_read |= V_CARDREAD_CONTACTLESS;
    // Any true spelling is stored as "yes" in the result and in the card data.
    result.set("rfid", "yes");
    txn.sensitive->insert("rfid", "yes");
  }
  if (const std::string* disabled = result.get("interface_disabled")) {
    if (!disabled->empty()) {
      unsigned bits = 0;
      // A decimal bit set; an unparsable value leaves 0, which disables nothing. For example, "6"
      // keeps whichever of the three interface bits fall in 6.
      std::from_chars(disabled->data(), disabled->data() + disabled->size(), bits);
      // Only the three interfaces can be switched off.
      txn.entry_disabled |= bits & (V_INTERFACE_SWIPE | V_INTERFACE_INSERT | V_INTERFACE_TAP);
    }
    // Removed so that it is not merged into the card data.
    result.remove("interface_disabled");
  }
}

// A reply kept by the retry question comes back when the cardholder cancels the new attempt,
// with the result it was written with.
void restore_held_reply(v_txn_t& txn) {
  // Requires a held reply (entry_canceled checks this). The result enum is found by matching the
  // reply's v_errorcode name against every code up to INI_INVALID_PARAM; with no match, txn.result
  // stays as it was.
  txn.reply = std::move(*txn.held_reply);
  txn.held_reply.reset();
  txn.outcome = txn.held_outcome;
  const std::string_view name = txn.reply.get_or("v_errorcode");
  for (int code = 0; code <= static_cast<int>(v_errcode_t::INI_INVALID_PARAM); ++code) {
    const auto text = v_errcode_from_enum(static_cast<v_errcode_t>(code));
    if (text && *text == name) {
      txn.result = static_cast<v_errcode_t>(code);
      break;
    }
  }
}

// ---- The bounds of a card entry -------------------------------------------------------------------

// What ends a card entry before the card is read: the sale's card reads are used up, or the
// card wait (vantrel/cardwait) of the whole entry has run out.
enum class entry_bound_t { open, attempts, wait };

// Milliseconds from the registry's event loop clock, so a manual clock drives the card wait.
std::uint64_t now_ms(const v_txn_t& txn) { return txn.registry().loop().now_ms(); }

entry_bound_t entry_bound(const v_txn_t& txn) {
  // Attempts are checked before the deadline, so when both have run out the attempts reason is
  // reported.
  if (txn.entry_attempts >= max_entry_attempts) return entry_bound_t::attempts;
  // Without a deadline (no positive wait yet), only the attempts can bound the entry.
  if (txn.entry_deadline_ms && now_ms(txn) >= *txn.entry_deadline_ms) return entry_bound_t::wait;
  return entry_bound_t::open;
}

// The wait handed to the terminal for the next read: the first read of an entry starts the
// entry's card wait, later ones get what is left of it. A wait of 0 or less (no entry timer, the
// driver's own) is passed on as it is and sets no bound.
std::int64_t entry_wait_ms(v_txn_t& txn, std::int64_t wait_ms) {
  // A value of 0 or less is returned untouched and starts no deadline.
  if (wait_ms <= 0) return wait_ms;
  const std::uint64_t now = now_ms(txn);
  if (!txn.entry_deadline_ms) {
    // A wait near the 64-bit limit is as good as for ever: the deadline saturates there.
    const std::uint64_t wait = static_cast<std::uint64_t>(wait_ms);
    // For example, now 1000 ms with a wait of 5000 gives a deadline of 6000; a sum that would
    // overflow is capped at the maximum.
    txn.entry_deadline_ms = wait > std::numeric_limits<std::uint64_t>::max() - now
                                ? std::numeric_limits<std::uint64_t>::max()
                                : now + wait;
    return wait_ms;
  }
  // A deadline already passed gives 1 ms, not 0, because 0 or less would mean the driver's own
  // wait. For example, deadline 6000 at now 4500 gives 1500.
  const std::uint64_t left = *txn.entry_deadline_ms > now ? *txn.entry_deadline_ms - now : 1;
  // Capped so the conversion to a signed value cannot wrap negative.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(left, std::numeric_limits<std::int64_t>::max()));
}

// The result a bounded entry ends with: the last read's, as the POS knows them. Never SUCCESS:
// a read that gave no usable card is no card.
struct entry_end_row_t {
  KD_result_t result;
  v_errcode_t code;
  std::string_view text;  // the read's own "error" wins
};

// Maps the last read's result to the code and text used when the entry ends on a bound.
constexpr entry_end_row_t entry_end_rows[] = {
    {KD_RESULT_SUCCESS, v_errcode_t::DEVICE_ERROR, text_no_card_data},
    {KD_RESULT_BADREAD, v_errcode_t::BAD_READ, "Bad read"},
    {KD_RESULT_UNSUPPORTEDCARD, v_errcode_t::CARD_NOT_SUPPORTED, "Card not supported"},
    {KD_RESULT_CHIPCARDSWIPED, v_errcode_t::FAILURE, "Chip card swiped"},
    {KD_RESULT_FAILURE_ICC, v_errcode_t::FAILURE, "Chip read failed"},
    {KD_RESULT_FAILURE_CLESS, v_errcode_t::FAILURE, "Tap failed"},
    {KD_RESULT_CLESS_OVERLIMIT, v_errcode_t::FAILURE, "Tap over the limit"},
    {KD_RESULT_DEVICENOTLOADED, v_errcode_t::DEVICE_NOT_LOADED, text_not_loaded},
    {KD_RESULT_TIMEOUT, v_errcode_t::TIMEOUT, "Timeout"},
};
// For any last result not in the table.
constexpr entry_end_row_t entry_end_other = {KD_RESULT_NONE, v_errcode_t::FAILURE, "Failure"};

int end_entry(v_txn_t& txn, entry_bound_t why) {
  const entry_end_row_t* row = &entry_end_other;
  for (const entry_end_row_t& r : entry_end_rows) {
    // No break: the last matching row wins, and since the results are distinct at most one
    // matches.
    if (static_cast<int>(r.result) == txn.entry_last_result) row = &r;
  }
  // For example, attempts used up after a BADREAD with no device error gives BAD_READ with "Max
  // card entry attempts reached: Bad read".
  std::string text(why == entry_bound_t::attempts ? text_max_attempts : "Card wait expired");
  text += ": ";
  text += txn.entry_last_error.empty() ? row->text : std::string_view(txn.entry_last_error);
  return v_sm_fail(txn, row->code, text);
}

// ---- The result table of the payment and continue steps -----------------------------------------

// Which attempt counter a result adds to.
enum class count_t { none, chip, tap, swipe, tap_else_swipe, tap_else_chip };

// With only result set, a row changes nothing and returns NEXT to the default next set by the
// caller.
struct entry_row_t {
  KD_result_t result = KD_RESULT_NONE;
  count_t count = count_t::none;
  bool chip_read = false;                       // adds V_CARDREAD_CHIP
  v_cardreject_reason_t reject{};               // reject reason (NONE: left alone)
  v_cardreject_reason_t reject_contactless{};   // the same when read contactless
  v_fallback_t fallback = v_fallback_t::NONE;   // fallback reason (NONE: left alone)
  v_emv_state_t emv = 0;                        // V_EMV_* bits added
  std::string_view offline_decline;
  bool chip_swiped = false;
  bool merge = false;                           // the result goes into the card data
  v_errcode_t code = v_errcode_t::FAILURE;
  std::string_view text;                        // the result's "error" wins; empty: no result set
  base::StateId next = 0;                       // 0: the default
  int status = V_SM_NEXT;
};

// Results of the payment start that do not need more than a row; SUCCESS, CANCEL, CORRECTION
// and DEVICENOTLOADED have their own steps below, anything else is FAILURE.
constexpr entry_row_t payment_rows[] = {
    {.result = KD_RESULT_TIMEOUT, .code = v_errcode_t::TIMEOUT, .text = "Timeout", .status = V_SM_ERROR},
    {.result = KD_RESULT_BADREAD, .count = count_t::tap_else_swipe,
     .reject = v_cardreject_reason_t::BAD_SWIPE, .reject_contactless = v_cardreject_reason_t::BAD_TAP,
     .next = V_PAY_FALLBACK},
    {.result = KD_RESULT_BADPIN, .chip_read = true, .emv = V_EMV_DECLINED_OFFLINE, .offline_decline = "badpin",
     .merge = true, .code = v_errcode_t::EMV_CARD_DENY, .text = "Declined by card", .next = V_PAY_COMPLETE},
    {.result = KD_RESULT_CARDDECLINE, .chip_read = true, .emv = V_EMV_DECLINED_OFFLINE,
     .offline_decline = "carddecline", .merge = true, .code = v_errcode_t::EMV_CARD_DENY, .text = "Declined by card",
     .next = V_PAY_COMPLETE},
    {.result = KD_RESULT_CARDREMOVED, .chip_read = true, .merge = true, .code = v_errcode_t::EMV_CARD_REMOVED,
     .text = "Card removed", .status = V_SM_ERROR},
    {.result = KD_RESULT_UNSUPPORTEDCARD, .count = count_t::tap_else_chip,
     .reject = v_cardreject_reason_t::UNSUPPORTED_CARD, .reject_contactless = v_cardreject_reason_t::UNSUPPORTED_CARD,
     .fallback = v_fallback_t::NO_AID, .next = V_PAY_FALLBACK},
    {.result = KD_RESULT_CHIPCARDSWIPED, .count = count_t::swipe,
     .reject = v_cardreject_reason_t::CHIP_CARD_SWIPED, .reject_contactless = v_cardreject_reason_t::CHIP_CARD_SWIPED,
     .chip_swiped = true, .next = V_PAY_FALLBACK},
    {.result = KD_RESULT_FAILURE_ICC, .count = count_t::chip, .chip_read = true,
     .reject = v_cardreject_reason_t::BAD_INSERT, .reject_contactless = v_cardreject_reason_t::BAD_INSERT,
     .fallback = v_fallback_t::CHIP_MALFUNCTION, .emv = V_EMV_CHIP_MALFUNCTION, .offline_decline = "chipmalfunction",
     .merge = true, .next = V_PAY_FALLBACK},
    {.result = KD_RESULT_FAILURE_CLESS, .count = count_t::tap, .chip_read = true,
     .reject = v_cardreject_reason_t::BAD_TAP, .reject_contactless = v_cardreject_reason_t::BAD_TAP,
     .emv = V_EMV_CHIP_MALFUNCTION, .offline_decline = "chipmalfunction", .merge = true, .next = V_PAY_COMPLETE},
    {.result = KD_RESULT_CLESS_OVERLIMIT, .count = count_t::tap,
     .reject = v_cardreject_reason_t::OVER_TRAN_LIMIT_TAP,
     .reject_contactless = v_cardreject_reason_t::OVER_TRAN_LIMIT_TAP},
};

// Only these results have rows in the continue step; there is no retry here, and any other
// non-success result ends with FAILURE_CLOSE.
constexpr entry_row_t continue_rows[] = {
    {.result = KD_RESULT_TIMEOUT, .code = v_errcode_t::TIMEOUT, .text = "Timeout", .status = V_SM_ERROR},
    {.result = KD_RESULT_BADPIN, .chip_read = true, .emv = V_EMV_DECLINED_OFFLINE, .offline_decline = "badpin",
     .merge = true, .code = v_errcode_t::EMV_CARD_DENY, .text = "Declined by card", .next = V_CONT_COMPLETE},
    {.result = KD_RESULT_CARDDECLINE, .chip_read = true, .emv = V_EMV_DECLINED_OFFLINE,
     .offline_decline = "carddecline", .merge = true, .code = v_errcode_t::EMV_CARD_DENY, .text = "Declined by card",
     .next = V_CONT_COMPLETE},
    {.result = KD_RESULT_CARDREMOVED, .chip_read = true, .merge = true, .code = v_errcode_t::EMV_CARD_REMOVED,
     .text = "Card removed", .status = V_SM_ERROR},
};

// Results after which the payment asks for the card again (through the fallback message, the
// card's removal and the EMV completion). When the entry is spent the read ends it at once:
// nothing more is shown, removed or sent for an attempt that will not come.
constexpr KD_result_t asks_again[] = {KD_RESULT_BADREAD, KD_RESULT_UNSUPPORTEDCARD, KD_RESULT_CHIPCARDSWIPED,
                                      KD_RESULT_FAILURE_ICC, KD_RESULT_FAILURE_CLESS};

// The results checked against the entry bounds right after their row is applied.
bool result_asks_again(KD_result_t result) {
  return std::find(std::begin(asks_again), std::end(asks_again), result) != std::end(asks_again);
}

// Linear search; returns the first row for the result, or nullptr when the result needs a
// dedicated step.
template <std::size_t N>
const entry_row_t* find_row(const entry_row_t (&rows)[N], KD_result_t result) {
  for (const entry_row_t& row : rows) {
    if (row.result == result) return &row;
  }
  return nullptr;
}

int apply_row(v_txn_t& txn, const entry_row_t& row, base::Dict& result, base::NextId* next) {
  // Read contactless decides which counter a tap_else_* count adds to and which reject reason
  // applies.
  const bool cless = v_txn_read_contactless(txn);
  switch (row.count) {
    case count_t::none: break;
    case count_t::chip: ++txn.chip_tries; break;
    case count_t::tap: ++txn.tap_tries; break;
    case count_t::swipe: ++txn.swipe_tries; break;
    case count_t::tap_else_swipe: ++(cless ? txn.tap_tries : txn.swipe_tries); break;
    case count_t::tap_else_chip: ++(cless ? txn.tap_tries : txn.chip_tries); break;
  }
  if (row.chip_read) txn.card_read |= V_CARDREAD_CHIP;
  // NONE keeps the reject reason of an earlier attempt.
  if (const v_cardreject_reason_t reject = cless ? row.reject_contactless : row.reject;
      reject != v_cardreject_reason_t::NONE) {
    txn.reject_reason = reject;
  }
  if (row.fallback != v_fallback_t::NONE) txn.emv_fallback_kind = row.fallback;
  txn.emv_state |= row.emv;
  if (row.chip_swiped) txn.chip_swiped = true;
  if (!row.offline_decline.empty()) txn.sensitive->insert("offline_decline", row.offline_decline);
  // Sets the result only for rows with text, using the row's code.
  if (!row.text.empty()) v_txn_set_result(txn, row.code, v_devices_error(result, row.text));
  // Merges whatever keys are left in the result after take_read_marks removed its own.
  if (row.merge) merge_card_data(txn, result);
  // 0 keeps the default set by the caller: V_PAY_DONE in the payment, V_CONT_DONE in the continue.
  if (row.next != 0) *next = row.next;
  return row.status;
}

int entry_canceled(v_txn_t& txn, const base::Dict& result) {
  // A language the terminal reports is kept even when the cardholder cancels.
  if (const std::string* language = result.get("language"); language && !language->empty()) {
    txn.sensitive->insert("language", *language);
  }
  // When the retry question kept an earlier reply, that reply and its result go back to the POS
  // instead of "Canceled".
  if (txn.held_reply) {
    restore_held_reply(txn);
    return V_SM_ERROR;
  }
  return v_sm_fail(txn, v_errcode_t::CANCELED, "Canceled");
}

int payment_not_loaded(v_txn_t& txn, const base::Dict& result, base::NextId* next) {
  v_txn_set_result(txn, v_errcode_t::DEVICE_NOT_LOADED, v_devices_error(result, text_not_loaded));
  // Only one reload per record: a second not-loaded result ends with the error already set.
  if (txn.notloaded_retried) return V_SM_ERROR;
  // Clears the reply the not-loaded result wrote; the load's post then returns to V_PAY_ENTER for
  // a new read.
  txn.reply = base::Dict(true);
  txn.load_needed = V_DEVICE_LOAD_EMV_AND_KEYS;
  txn.notloaded_retried = true;
  *next = V_PAY_LOAD;
  return V_SM_NEXT;
}

int payment_success(v_txn_t& txn, base::Dict& result, base::NextId* next) {
  // A record flagged encrypted-only must get e_trackdata; clear data alone ends with DEVICE_ERROR.
  if (v_txn_has_flag(txn, V_FLAG_ENCRYPTEDONLY) && !result.contains("e_trackdata")) {
    return v_sm_fail(txn, v_errcode_t::DEVICE_ERROR, "Encrypted card data requested, but unencrypted output received");
  }
  if (take_true(result, "goonline")) txn.emv_state |= V_EMV_GOONLINE;
  if (take_true(result, "needcontinue")) txn.emv_state |= V_EMV_NEEDCONTINUE;
  if (take_true(result, "needcomplete")) txn.emv_state |= V_EMV_NEEDCOMPLETE;
  // Any emv_fallback counts a chip try. Chip malfunction goes to the EMV completion, noaidmatch
  // only records the kind, and other values are only counted.
  if (const std::string* fallback = result.get("emv_fallback")) {
    ++txn.chip_tries;
    if (*fallback == "chipmalfunction") {
      txn.emv_state |= V_EMV_CHIP_MALFUNCTION;
      txn.sensitive->insert("offline_decline", "chipmalfunction");
      txn.emv_fallback_kind = v_fallback_t::CHIP_MALFUNCTION;
      *next = V_PAY_COMPLETE;
    } else if (*fallback == "noaidmatch") {
      txn.emv_fallback_kind = v_fallback_t::NO_AID;
    }
    result.remove("emv_fallback");
  }
  merge_card_data(txn, result);
  // A contactless read without chip data counts as a tap and as a swipe.
  if (v_txn_read_contactless(txn)) ++txn.tap_tries;
  ++(v_txn_read_by_chip(txn) ? txn.chip_tries : txn.swipe_tries);
  return V_SM_NEXT;
}

// The EMV completion's post, in the payment and in the continue: a fallback swipe after a chip
// malfunction goes on (fallback_next); any other chip malfunction asks again (retry_next);
// an offline decline, a send without answer or a removed card end the entry.
int after_completion(v_txn_t& txn, int status, base::NextId* next, int fallback_status, base::StateId fallback_next,
                     base::StateId retry_next) {
  // A failed completion ends the entry.
  if (status != V_SM_DONE) return V_SM_ERROR;
  if ((txn.emv_state & V_EMV_CHIP_MALFUNCTION) != 0) {
    // Track data without icc is the fallback swipe after the malfunction. It keeps the card: the
    // EMV state and offline decline are cleared, and the payment goes on to V_PAY_DONE while the
    // continue ends DONE.
    const bool swiped = (txn.sensitive->contains("trackdata") || txn.sensitive->contains("e_trackdata")) &&
                        !txn.sensitive->contains("icc");
    if (swiped) {
      txn.emv_state = 0;
      txn.sensitive->remove("offline_decline");
      if (fallback_next != 0) *next = fallback_next;
      return fallback_status;
    }
    // A malfunction without a swipe asks for the card again; with retry_next 0, as in the
    // continue, the default next is kept.
    if (retry_next != 0) *next = retry_next;
    return V_SM_NEXT;
  }
  // A card decline, a send that got no answer or a removed card end the entry instead of retrying.
  if ((txn.emv_state & V_EMV_DECLINED_OFFLINE) != 0 || txn.srv_state == v_srv_state_t::NO_ANSWER ||
      txn.result == v_errcode_t::EMV_CARD_REMOVED) {
    return V_SM_ERROR;
  }
  if (retry_next != 0) *next = retry_next;
  return V_SM_NEXT;
}

// Fallback swipes go on to V_PAY_DONE; everything else retries at V_PAY_ENTER.
int post_payment_complete(v_txn_t* txn, int status, base::NextId* next) {
  return after_completion(*txn, status, next, V_SM_NEXT, V_PAY_DONE, V_PAY_ENTER);
}

// The continue has no retry: a fallback swipe ends DONE, and other cases keep the default next.
int post_continue_complete(v_txn_t* txn, int status, base::NextId* next) {
  return after_completion(*txn, status, next, V_SM_DONE, 0, 0);
}

// After a successful load the card is requested again.
int post_load(v_txn_t* txn, int status, base::NextId* next) {
  if (status != V_SM_DONE) return V_SM_ERROR;
  (void)txn;
  *next = V_PAY_ENTER;
  return V_SM_NEXT;
}

// Asking again chains fallback message, then card removal, then EMV completion, whose post returns
// to V_PAY_ENTER.
int post_fallback(v_txn_t*, int status, base::NextId* next) {
  if (status != V_SM_DONE) return V_SM_ERROR;
  *next = V_PAY_REMOVAL;
  return V_SM_NEXT;
}

int post_removal_then_complete(v_txn_t*, int status, base::NextId* next) {
  if (status != V_SM_DONE) return V_SM_ERROR;
  *next = V_PAY_COMPLETE;
  return V_SM_NEXT;
}

// Ignores the status: in the continue, how the card removal ended does not change the outcome.
int post_next(v_txn_t*, int, base::NextId*) { return V_SM_NEXT; }

// ---- Payment: which reader ----------------------------------------------------------------------

// The dialog reads the card only when the record holds it and it takes swipes; otherwise the
// terminal path runs, and fails at once without a terminal instead of waiting for ever.
bool dialog_reads(const v_txn_t& txn, int feature) { return txn.gui && (v_gui_features() & feature) != 0; }

int state_payment_start(v_txn_t* txn, base::NextId* next) {
  // The terminal goes first when there is one and the record is not GUI-only. Otherwise the dialog
  // is used if it can take swipes, and if not the terminal path fails at once.
  const bool terminal_first = txn->device && !v_txn_has_flag(*txn, V_FLAG_GUIONLY);
  *next = !terminal_first && dialog_reads(*txn, V_GUI_FEATURE_SWIPE) ? reader_dialog : reader_terminal;
  return V_SM_NEXT;
}

// Jumps to V_PAY_ENTER instead of whatever the machine would take next by default.
int state_goto_enter(v_txn_t*, base::NextId* next) {
  *next = V_PAY_ENTER;
  return V_SM_NEXT;
}

int state_emvcancel_check(v_txn_t* txn, base::NextId*) {
  // Only a payment still waiting for its continue needs cancelling; the flag is cleared so the
  // cancel is not started twice.
  if ((txn->emv_state & V_EMV_NEEDCONTINUE) == 0) return V_SM_DONE;
  txn->emv_state &= ~V_EMV_NEEDCONTINUE;
  return V_SM_NEXT;
}

int state_emvcancel_start(v_txn_t* txn, base::NextId*) {
  const KD_result_t started = KD_dev_payment_start_cancel(txn->device, v_devices_event_done, v_devices_thunk(*txn));
  // A cancel the terminal refuses ends the machine quietly instead of failing it.
  return started == KD_RESULT_SUCCESS ? V_SM_NEXT : V_SM_DONE;
}

int state_emvcancel_process(v_txn_t* txn, base::NextId*) {
  // The cancel's result is read to clear it and is not used.
  v_devices_get_res(*txn);
  return V_SM_DONE;
}

}  // namespace

// ---- Rules ----------------------------------------------------------------------------------------

std::int64_t v_cardwait_ms(const std::string* setting) {
  // -1 makes entry_wait_ms pass the value on unchanged, so no entry deadline starts.
  constexpr std::int64_t driver_default = -1;  // all ones
  if (!setting || setting->empty()) return driver_default;
  std::uint64_t seconds = 0;
  const char* end = setting->data() + setting->size();
  const auto [ptr, ec] = std::from_chars(setting->data(), end, seconds);
  // A number too large for 64 bits waits as long as possible.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::int64_t>::max();
  // Text or trailing characters fall back to the driver's wait. For example, "30" gives 30000 ms,
  // while "30s" or "" give -1.
  if (ec != std::errc() || ptr != end) return driver_default;
  // A wait past the signed 64-bit range is as good as for ever: clamp it there.
  constexpr std::uint64_t max_seconds = std::numeric_limits<std::int64_t>::max() / 1000;
  // Larger values would overflow seconds * 1000 in the signed range.
  if (seconds > max_seconds) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(seconds * 1000);
}

// ---- States ---------------------------------------------------------------------------------------

int v_state_cardentry_start(v_txn_t* txn, base::NextId* next) {
  if (txn->empty_entries >= max_empty_entries) {
    return v_sm_fail(*txn, v_errcode_t::DEVICE_ERROR, text_no_card_data);
  }
  v_txn_start_cardentry(*txn);
  txn->card_from_gui = false;
  *next = v_txn_iscnp(*txn) ? entry_keyed : entry_card;
  return V_SM_NEXT;
}

int v_state_payment_enter(v_txn_t* txn, base::NextId*) {
  // The bounds are checked only once this entry has made a read, so the first request is always
  // sent.
  if (txn->entry_attempts > 0) {
    if (const entry_bound_t why = entry_bound(*txn); why != entry_bound_t::open) return end_entry(*txn, why);
  }
  v_txn_start_cardentry(*txn);
  txn->card_from_gui = false;
  const std::uint32_t interfaces = v_get_entrymodes(*txn);
  if (interfaces == 0) {
    // With no usable interface, the message depends on how much was tried: more than one chip or
    // swipe try, or two taps, reads as the attempt limit.
    const bool tried_out = txn->chip_tries > 1 || txn->swipe_tries > 1 || txn->tap_tries >= 2;
    return v_sm_fail(*txn, v_errcode_t::BAD_READ,
                tried_out ? text_max_attempts : "No card entry interfaces can be used");
  }
  // Posts the card prompt status for these interfaces before the terminal is asked.
  const v_status_t status = v_status_card_from_interfaces(interfaces);
  v_status_update(*txn, status, v_status_card_status_to_str(status));
  // The first read of an entry starts the card wait deadline; later reads get what is left.
  const std::int64_t wait_ms =
      entry_wait_ms(*txn, v_cardwait_ms(v_settings_get_value_key(V_KEY_VANTREL_CARDWAIT)));
  // Counted before the start, so a start that fails still uses up an attempt.
  ++txn->entry_attempts;
  const KD_result_t started =
      KD_dev_payment_start(txn->device, v_get_trantype(*txn), v_txn_calc_amount_num(*txn).value_or(0), interfaces,
                           wait_ms, v_devices_event_done, v_devices_update_status, v_devices_thunk(*txn));
  if (started == KD_RESULT_SUCCESS) return V_SM_NEXT;
  // The card prompt never started, so the status goes back to WORKING before the failure.
  v_status_update(*txn, v_status_t::WORKING, {});
  return v_sm_fail(*txn, v_errcode_t::DEVICE_ERROR, std::string("Request payment failure, ").append(KD_result_to_str(started)));
}

int v_state_payment_process(v_txn_t* txn, base::NextId* next) {
  base::Dict result(true);
  const KD_result_t res = v_devices_get_res(*txn, &result);
  // The last result and device error are kept for end_entry, in case a bound ends the entry later.
  txn->entry_last_result = res;
  txn->entry_last_error = result.get_or("error");
  take_read_marks(*txn, result);
  *next = V_PAY_DONE;
  if (const entry_row_t* row = find_row(payment_rows, res)) {
    const int status = apply_row(*txn, *row, result, next);
    // Checked after the row, so the counters include this read; a spent entry ends here instead of
    // taking the asking-again route.
    if (result_asks_again(res)) {
      if (const entry_bound_t why = entry_bound(*txn); why != entry_bound_t::open) return end_entry(*txn, why);
    }
    return status;
  }
  switch (res) {
    case KD_RESULT_SUCCESS: return payment_success(*txn, result, next);
    case KD_RESULT_CANCEL: return entry_canceled(*txn, result);
    case KD_RESULT_CORRECTION: txn->back = true; return V_SM_DONE;
    case KD_RESULT_DEVICENOTLOADED: return payment_not_loaded(*txn, result, next);
    default: return fail_device(*txn, v_errcode_t::FAILURE_CLOSE, result, "Failure");
  }
}

int v_state_payment_done(v_txn_t* txn, base::NextId*) {
  // Passes the fallback kind on in the card data as emv_fallback.
  if (txn->emv_fallback_kind == v_fallback_t::CHIP_MALFUNCTION) {
    txn->sensitive->insert("emv_fallback", "chipmalfunction");
  }
  if (txn->emv_fallback_kind == v_fallback_t::NO_AID) txn->sensitive->insert("emv_fallback", "noaidmatch");
  return V_SM_DONE;
}

int v_state_payment_continue_enter(v_txn_t* txn, base::NextId*) {
  // Only a chip read that asked to continue is continued; anything else ends DONE without talking
  // to the terminal.
  if (!v_txn_read_by_chip(*txn) || (txn->emv_state & V_EMV_NEEDCONTINUE) == 0) return V_SM_DONE;
  // Either debit bit makes the continue a debit one.
  const bool debit = (txn->cardclass & (V_CARDCLASS_DEBIT | V_CARDCLASS_OTHERDEBIT)) != 0;
  const KD_result_t started = KD_dev_payment_continue(txn->device, v_txn_calc_amount_num(*txn).value_or(0), debit,
                                                      v_devices_event_done, v_devices_update_status,
                                                      v_devices_thunk(*txn));
  if (started == KD_RESULT_SUCCESS) return V_SM_NEXT;
  return v_sm_fail(*txn, v_errcode_t::DEVICE_ERROR,
              std::string("Request payment continue failure, ").append(KD_result_to_str(started)));
}

int v_state_payment_continue_process(v_txn_t* txn, base::NextId* next) {
  base::Dict result(true);
  const KD_result_t res = v_devices_get_res(*txn, &result);
  take_read_marks(*txn, result);
  *next = V_CONT_DONE;
  if (const entry_row_t* row = find_row(continue_rows, res)) return apply_row(*txn, *row, result, next);
  switch (res) {
    case KD_RESULT_SUCCESS:
      if (take_true(result, "goonline")) txn->emv_state |= V_EMV_GOONLINE;
      if (take_true(result, "needcomplete")) txn->emv_state |= V_EMV_NEEDCOMPLETE;
      merge_card_data(*txn, result);
      // A txnstart goes straight to the EMV completion after the continue.
      if (txn->action == V_ACTION_TXNSTART) *next = V_CONT_COMPLETE;
      return V_SM_NEXT;
    case KD_RESULT_CANCEL: return entry_canceled(*txn, result);
    case KD_RESULT_CORRECTION: txn->back = true; return V_SM_DONE;
    // Unlike the payment, the device's error text is not used here.
    default: return v_sm_fail(*txn, v_errcode_t::FAILURE_CLOSE, "Failure");
  }
}

// ---- Machines -------------------------------------------------------------------------------------

v_sm_def_t v_create_state_machine_cardentry() {
  // Steps 1 and 2 report under CARD, keyed entry under KEYED; each sub-machine's own status is
  // passed on.
  constexpr int card = v_cat(v_status_t::CARD);
  return v_sm_builder("Card entry", v_status_t::CARD)
      .add_state(entry_start, "Starting card entry", v_state_cardentry_start, nullptr, card)
      .add_sub_machine(entry_card, "Requesting card", v_create_state_machine_payment(), nullptr, v_sm_post_own_status,
                       nullptr, card)
      .add_sub_machine(entry_keyed, "Requesting keyed entry", v_create_state_machine_key(), nullptr,
                       v_sm_post_own_status, nullptr, v_cat(v_status_t::KEYED))
      .build();
}

v_sm_def_t v_create_state_machine_payment() {
  constexpr int card = v_cat(v_status_t::CARD);
  return v_sm_builder("Payment", v_status_t::CARD)
      .add_state(reader_start, "Starting transaction", state_payment_start, nullptr, card)
      .add_sub_machine(reader_dialog, "Requesting swipe", v_create_state_machine_swipe_gui(), nullptr,
                       v_sm_post_own_status, nullptr, card)
      .add_sub_machine(reader_terminal, "Requesting card", v_create_state_machine_payment_device(), nullptr,
                       v_sm_post_own_status, nullptr, card)
      .build();
}

v_sm_def_t v_create_state_machine_payment_device() {
  constexpr int card = v_cat(v_status_t::CARD);
  // Steps run by explicit next values: enter, wait and process loop through fallback, removal and
  // completion, or leave through load or done.
  return v_sm_builder("Payment - device", v_status_t::CARD)
      .add_state(V_PAY_START, "Requesting card", state_goto_enter, nullptr, card)
      .add_sub_machine(V_PAY_FALLBACK_FIRST, "Displaying entry failure message",
                       v_create_state_machine_fallbackmessage())
      .add_state(V_PAY_ENTER, "Requesting card", v_state_payment_enter, nullptr, card)
      .add_state(V_PAY_WAIT, "Requesting card", v_devices_wait_for_device, nullptr, card)
      .add_state(V_PAY_PROCESS, "Requesting card", v_state_payment_process, nullptr, card)
      .add_state(V_PAY_DONE, "Processing card", v_state_payment_done)
      .add_sub_machine(V_PAY_LOAD, "Loading device", v_create_state_machine_device_load(), nullptr, post_load, nullptr,
                       v_cat(v_status_t::DEVICELOAD))
      .add_sub_machine(V_PAY_FALLBACK, "Displaying entry failure message", v_create_state_machine_fallbackmessage(),
                       nullptr, post_fallback)
      .add_sub_machine(V_PAY_COMPLETE, "Processing EMV complete operation", v_create_state_machine_emvcomplete(),
                       nullptr, post_payment_complete, nullptr, v_cat(v_status_t::EMVCOMPLETE))
      .add_sub_machine(V_PAY_REMOVAL, "Waiting for card removal", v_create_state_machine_removecard(), nullptr,
                       post_removal_then_complete, nullptr, v_cat(v_status_t::REMOVECARD))
      .build();
}

v_sm_def_t v_create_state_machine_payment_device_continue() {
  constexpr int flow = v_cat(v_status_t::EMVFLOW);
  // The builder sets no category; only the wait, process and done steps report under EMVFLOW.
  return v_sm_builder("Payment continue - device")
      .add_state(V_CONT_ENTER, "Processing entry", v_state_payment_continue_enter)
      .add_state(V_CONT_WAIT, "Processing entry", v_devices_wait_for_device, nullptr, flow)
      .add_state(V_CONT_PROCESS, "Processing entry", v_state_payment_continue_process, nullptr, flow)
      .add_state(V_CONT_DONE, "Processing entry", [](v_txn_t*, base::NextId*) { return V_SM_DONE; }, nullptr, flow)
      .add_sub_machine(V_CONT_COMPLETE, "Processing EMV complete operation", v_create_state_machine_emvcomplete(),
                       nullptr, post_continue_complete, nullptr, v_cat(v_status_t::EMVCOMPLETE))
      .add_sub_machine(V_CONT_REMOVAL, "Waiting for card removal", v_create_state_machine_removecard(), nullptr,
                       post_next, nullptr, v_cat(v_status_t::REMOVECARD))
      .build();
}

v_sm_def_t v_create_state_machine_emvstartcancel() {
  // The cancel steps report under no category, and every step's failure ends DONE instead of with
  // an error.
  return v_sm_builder("Cancel EMV start")
      .add_state(cancel_check, "Checking if cancel is necessary", state_emvcancel_check)
      .add_state(cancel_start, "Canceling EMV", state_emvcancel_start)
      .add_state(cancel_wait, "Waiting for device to cancel EMV", v_devices_wait_for_device)
      .add_state(cancel_process, "Processing EMV cancellation", state_emvcancel_process)
      .build();
}
