// Card entry: the payment's result table, the EMV continue, attempts over entry modes, the card
// wait, card removal, keyed entry and the dialog's swipe and keyed pages. The tables run on records
// on the manual clock alone; the other tests add terminals of the scripted driver, the fake dialog
// and the fake payment server.
// Rule: no step here sets SUCCESS; a sale's result is the payment server's.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "service/core/txn_card.h"
#include "service/flows/card_entry.h"
#include "service/flows/fallback_message.h"
#include "service/flows/keyed_entry.h"
#include "service/flows/removecard.h"
#include "service/flows/swipe.h"
#include "service/flows/tests/card_flow_fixture.h"
#include "service/gui_fake/gui_fake.h"

namespace {

using namespace card_flow_test;
using Prep = std::function<void(v_txn_t&)>;
using Strings = std::vector<std::string>;
using Kvs = std::vector<std::pair<std::string, std::string>>;

// Turns key/value pairs into the dictionary that the tests store as a terminal result or hand to
// the fake dialog as an entry.
base::Dict dict_of(const Kvs& kvs) {
  base::Dict dict(true);
  for (const auto& [k, v] : kvs) dict.set(k, v);
  return dict;
}

// A terminal that reads chips and taps.
constexpr std::uint32_t emv_caps = plain_caps | KD_CAPS_EMV_CONTACT | KD_CAPS_EMV_CONTACTLESS;

// Formats the record as "<error code name>: <verbiage>". An untouched record reads "FAILURE: ",
// with an empty verbiage, because its result is still FAILURE and its reply has no text; "?"
// appears only for a code that has no name.
std::string result_of(const v_txn_t& txn) {
  return std::string(v_errcode_from_enum(txn.result).value_or("?")) + ": " + std::string(txn.reply.get_or("verbiage"));
}

// Returns "-" for a key that is absent from the card data, so the tables can write absence as "-".
std::string card(const v_txn_t& txn, std::string_view key) {
  const auto value = txn.sensitive->get(key);
  return value ? std::string(value->view()) : "-";
}

// The entry bookkeeping after a state: attempts chip/tap/swipe, reject reason, fallback reason,
// EMV flow bits and card-read bits.
std::string bookkeeping(const v_txn_t& txn) {
  // The text is capped at 128 bytes by snprintf. An example is "tries 1/0/0 reject 0 fallback 0
  // emv 0x68 read 0x1", which is the chip row whose terminal reported goonline, needcontinue and
  // needcomplete.
  char text[128];
  std::snprintf(text, sizeof text, "tries %u/%u/%u reject %d fallback %d emv 0x%x read 0x%x", txn.chip_tries,
                txn.tap_tries, txn.swipe_tries, static_cast<int>(txn.reject_reason),
                static_cast<int>(txn.emv_fallback_kind), txn.emv_state, txn.card_read);
  return text;
}

class CardEntryTest : public CardFlowTest {
protected:
  // Resets the fake dialog so that features and pages set by one test do not reach the next.
  void SetUp() override { gui_fake::reset(); }

  // A record for a sale of 10.00 that holds no device, fresh card data.
  v_txn_t& bare(std::uint32_t action = V_ACTION_TXNREQUEST) {
    // Prepares the payment-device machine for a sale of 10.00, then starts a fresh card entry. The
    // record has no device, so any state that starts a read fails with INVALIDUSE, as several
    // tests below rely on.
    v_txn_t& txn =
        machines().prepare(v_create_state_machine_payment_device(), {{"action", "sale"}, {"amount", "10.00"}}, action);
    v_txn_start_cardentry(txn);
    return txn;
  }
  // A verified sale of 10.00 on the terminal.
  v_txn_t& on_terminal(kd_script::Terminal& term, std::uint32_t action = V_ACTION_TXNREQUEST) {
    // Fails the test, showing the verbiage, if the record's verification did not end DONE.
    v_txn_t& txn = terminals().verify(term, {{"action", "sale"}, {"amount", "10.00"}}, action);
    EXPECT_EQ(machines().end_of(txn), V_SM_DONE) << txn.reply.get_or("verbiage");
    return txn;
  }
  // Runs a state function on a stored terminal result.
  static int process(v_txn_t& txn, int (*fn)(v_txn_t*, base::NextId*), KD_result_t result, const Kvs& kvs,
                     base::NextId& next) {
    // Writes the stored result directly into the fields that the process states read. A state
    // function can therefore be run alone, without a terminal, a callback or the event loop.
    txn.dev_result = result;
    txn.dev_result_dict = dict_of(kvs);
    return fn(&txn, &next);
  }
};

// ---- The payment's result table ---------------------------------------------------------------------

TEST_F(CardEntryTest, PaymentResultTable) {
  // An empty std::function, which the loop's "if (row.prep)" skips.
  const Prep none;
  const Prep encrypted = [](v_txn_t& t) { t.flags |= V_FLAG_ENCRYPTEDONLY; };
  const Prep retried = [](v_txn_t& t) { t.notloaded_retried = true; };
  // Each row gives one stored terminal result and what v_state_payment_process makes of it: the
  // return status, the next state, the outcome text, the bookkeeping and any "offline_decline".
  // For example, a tap that carries track data counts one tap try and one swipe try. A first
  // DEVICENOTLOADED goes to V_PAY_LOAD, while one that arrives after notloaded_retried ends in an
  // error.
  const struct {
    const char* name;
    Prep prep;
    KD_result_t result;
    Kvs kvs;
    int status;
    base::StateId next;
    const char* outcome;
    const char* book;
    const char* offline_decline;
  } rows[] = {
      {"swipe", none, KD_RESULT_SUCCESS, {{"trackdata", ";4111=3012?"}}, V_SM_NEXT, V_PAY_DONE, "FAILURE: ",
       "tries 0/0/1 reject 0 fallback 0 emv 0x0 read 0x0", "-"},
      {"chip with flow marks", none, KD_RESULT_SUCCESS,
       {{"icc", "9F2701"}, {"goonline", "1"}, {"needcontinue", "yes"}, {"needcomplete", "true"}}, V_SM_NEXT, V_PAY_DONE,
       "FAILURE: ", "tries 1/0/0 reject 0 fallback 0 emv 0x68 read 0x1", "-"},
      {"tap without chip counts as tap and swipe", none, KD_RESULT_SUCCESS, {{"rfid", "1"}, {"trackdata", ";4=1?"}},
       V_SM_NEXT, V_PAY_DONE, "FAILURE: ", "tries 0/1/1 reject 0 fallback 0 emv 0x0 read 0x8", "-"},
      {"fallback swipe after chip malfunction", none, KD_RESULT_SUCCESS,
       {{"trackdata", ";4=1?"}, {"emv_fallback", "chipmalfunction"}}, V_SM_NEXT, V_PAY_COMPLETE, "FAILURE: ",
       "tries 1/0/1 reject 0 fallback 1 emv 0x4 read 0x0", "chipmalfunction"},
      {"fallback swipe, no AID", none, KD_RESULT_SUCCESS, {{"trackdata", ";4=1?"}, {"emv_fallback", "noaidmatch"}},
       V_SM_NEXT, V_PAY_DONE, "FAILURE: ", "tries 1/0/1 reject 0 fallback 2 emv 0x0 read 0x0", "-"},
      {"encryptedonly, clear data", encrypted, KD_RESULT_SUCCESS, {{"trackdata", ";4=1?"}}, V_SM_ERROR, V_PAY_DONE,
       "DEVICE_ERROR: Encrypted card data requested, but unencrypted output received",
       "tries 0/0/0 reject 0 fallback 0 emv 0x0 read 0x0", "-"},
      {"encryptedonly, encrypted data", encrypted, KD_RESULT_SUCCESS, {{"e_trackdata", "AB12"}}, V_SM_NEXT, V_PAY_DONE,
       "FAILURE: ", "tries 0/0/1 reject 0 fallback 0 emv 0x0 read 0x0", "-"},
      {"cancel", none, KD_RESULT_CANCEL, {{"language", "fr"}}, V_SM_ERROR, V_PAY_DONE, "CANCELED: Canceled",
       "tries 0/0/0 reject 0 fallback 0 emv 0x0 read 0x0", "-"},
      {"correction", none, KD_RESULT_CORRECTION, {}, V_SM_DONE, V_PAY_DONE, "FAILURE: ",
       "tries 0/0/0 reject 0 fallback 0 emv 0x0 read 0x0", "-"},
      {"timeout", none, KD_RESULT_TIMEOUT, {{"error", "Too slow"}}, V_SM_ERROR, V_PAY_DONE, "TIMEOUT: Too slow",
       "tries 0/0/0 reject 0 fallback 0 emv 0x0 read 0x0", "-"},
      {"bad swipe", none, KD_RESULT_BADREAD, {}, V_SM_NEXT, V_PAY_FALLBACK, "FAILURE: ",
       "tries 0/0/1 reject 1 fallback 0 emv 0x0 read 0x0", "-"},
      {"bad tap", none, KD_RESULT_BADREAD, {{"rfid", "true"}}, V_SM_NEXT, V_PAY_FALLBACK, "FAILURE: ",
       "tries 0/1/0 reject 2 fallback 0 emv 0x0 read 0x8", "-"},
      {"bad PIN", none, KD_RESULT_BADPIN, {{"icc", "8A025A31"}}, V_SM_NEXT, V_PAY_COMPLETE,
       "EMV_CARD_DENY: Declined by card",
       "tries 0/0/0 reject 0 fallback 0 emv 0x2 read 0x1", "badpin"},
      {"card declines", none, KD_RESULT_CARDDECLINE, {{"error", "Declined offline"}}, V_SM_NEXT, V_PAY_COMPLETE,
       "EMV_CARD_DENY: Declined offline", "tries 0/0/0 reject 0 fallback 0 emv 0x2 read 0x1", "carddecline"},
      {"card removed", none, KD_RESULT_CARDREMOVED, {}, V_SM_ERROR, V_PAY_DONE, "EMV_CARD_REMOVED: Card removed",
       "tries 0/0/0 reject 0 fallback 0 emv 0x0 read 0x1", "-"},
      {"unsupported chip card", none, KD_RESULT_UNSUPPORTEDCARD, {}, V_SM_NEXT, V_PAY_FALLBACK, "FAILURE: ",
       "tries 1/0/0 reject 7 fallback 2 emv 0x0 read 0x0", "-"},
      {"unsupported tapped card", none, KD_RESULT_UNSUPPORTEDCARD, {{"rfid", "1"}}, V_SM_NEXT, V_PAY_FALLBACK,
       "FAILURE: ",
       "tries 0/1/0 reject 7 fallback 2 emv 0x0 read 0x8", "-"},
      {"chip card swiped", none, KD_RESULT_CHIPCARDSWIPED, {}, V_SM_NEXT, V_PAY_FALLBACK, "FAILURE: ",
       "tries 0/0/1 reject 4 fallback 0 emv 0x0 read 0x0", "-"},
      {"chip malfunction", none, KD_RESULT_FAILURE_ICC, {}, V_SM_NEXT, V_PAY_FALLBACK, "FAILURE: ",
       "tries 1/0/0 reject 3 fallback 1 emv 0x4 read 0x1", "chipmalfunction"},
      {"contactless malfunction", none, KD_RESULT_FAILURE_CLESS, {}, V_SM_NEXT, V_PAY_COMPLETE, "FAILURE: ",
       "tries 0/1/0 reject 2 fallback 0 emv 0x4 read 0x1", "chipmalfunction"},
      {"tap over the limit", none, KD_RESULT_CLESS_OVERLIMIT, {}, V_SM_NEXT, V_PAY_DONE, "FAILURE: ",
       "tries 0/1/0 reject 5 fallback 0 emv 0x0 read 0x0", "-"},
      {"not loaded, first time", none, KD_RESULT_DEVICENOTLOADED, {}, V_SM_NEXT, V_PAY_LOAD, "DEVICE_NOT_LOADED: ",
       "tries 0/0/0 reject 0 fallback 0 emv 0x0 read 0x0", "-"},
      {"not loaded again", retried, KD_RESULT_DEVICENOTLOADED, {}, V_SM_ERROR, V_PAY_DONE,
       "DEVICE_NOT_LOADED: Device not loaded", "tries 0/0/0 reject 0 fallback 0 emv 0x0 read 0x0", "-"},
      {"anything else", none, KD_RESULT_DECLINE, {}, V_SM_ERROR, V_PAY_DONE, "FAILURE: Failure",
       "tries 0/0/0 reject 0 fallback 0 emv 0x0 read 0x0", "-"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    v_txn_t& txn = bare();
    if (row.prep) row.prep(txn);
    base::NextId next;
    EXPECT_EQ(process(txn, v_state_payment_process, row.result, row.kvs, next), row.status);
    // A state that sets no next id reads here as 0.
    EXPECT_EQ(next.value_or(0), row.next);
    EXPECT_EQ(result_of(txn), row.outcome);
    // Whatever the terminal reports, this state never sets SUCCESS; the sale's result comes from
    // the payment server.
    EXPECT_NE(txn.result, v_errcode_t::SUCCESS);
    EXPECT_EQ(bookkeeping(txn), row.book);
    EXPECT_EQ(card(txn, "offline_decline"), row.offline_decline);
    // The flow marks and the "emv_fallback" name are taken out of the card data. They survive only
    // in emv_state and emv_fallback_kind, as the bookkeeping column shows.
    for (const char* removed : {"goonline", "needcontinue", "needcomplete", "emv_fallback"}) {
      EXPECT_FALSE(txn.sensitive->contains(removed)) << removed;
    }
    // Each row gets its own record, so the bookkeeping of one row never carries into the next.
    v_txn_destroy(&txn);
  }
}

TEST_F(CardEntryTest, PaymentResultSideEffects) {
  // A tap's card data say "rfid" "yes"; "interface_disabled" adds to the disabled interfaces and
  // is not kept.
  v_txn_t& tap = bare();
  // Swipe is already disabled, so the check below shows that "interface_disabled" is ORed in
  // rather than replacing what was there.
  tap.entry_disabled = V_INTERFACE_SWIPE;
  base::NextId next;
  process(tap, v_state_payment_process, KD_RESULT_SUCCESS, {{"rfid", "on"}, {"interface_disabled", "4"}}, next);
  EXPECT_EQ(card(tap, "rfid"), "yes");
  EXPECT_FALSE(tap.sensitive->contains("interface_disabled"));
  EXPECT_EQ(tap.entry_disabled, V_INTERFACE_SWIPE | V_INTERFACE_TAP);
  // Bits beyond the three interfaces are not taken.
  process(tap, v_state_payment_process, KD_RESULT_BADREAD, {{"interface_disabled", "4294967295"}}, next);
  // 4294967295 sets every bit, but only the three interface bits, which make 7, are kept.
  EXPECT_EQ(tap.entry_disabled, 7u);
  v_txn_destroy(&tap);

  // A cancel after the retry question brings back the reply that caused it, with its result.
  v_txn_t& retry = bare();
  // These lines set the record up as the retry question leaves it: the declined reply and its
  // outcome are held, and a fresh empty reply with result FAILURE is in place.
  v_txn_set_result(retry, v_errcode_t::TREVALA_ERROR, "Declined: call issuer");
  retry.held_reply = retry.reply;
  retry.held_outcome = v_outcome_t::DECLINED;
  retry.reply = base::Dict(true);
  retry.outcome = v_outcome_t::NONE;
  retry.result = v_errcode_t::FAILURE;
  // The cancel restores the held reply, its TREVALA_ERROR result and the DECLINED outcome, then
  // clears the held reply. The "language" from the cancel still goes into the card data.
  EXPECT_EQ(process(retry, v_state_payment_process, KD_RESULT_CANCEL, {{"language", "fr"}}, next), V_SM_ERROR);
  EXPECT_EQ(result_of(retry), "TREVALA_ERROR: Declined: call issuer");
  EXPECT_EQ(retry.outcome, v_outcome_t::DECLINED);
  EXPECT_FALSE(retry.held_reply);
  EXPECT_EQ(card(retry, "language"), "fr");
  v_txn_destroy(&retry);

  // The first DEVICENOTLOADED drops the reply so far and asks for EMV configuration and keys.
  v_txn_t& load = bare();
  // An earlier verbiage shows that the reply is emptied rather than merely left alone.
  load.reply.set("verbiage", "earlier");
  process(load, v_state_payment_process, KD_RESULT_DEVICENOTLOADED, Kvs{}, next);
  EXPECT_FALSE(load.reply.contains("verbiage"));
  EXPECT_EQ(load.load_needed, V_DEVICE_LOAD_EMV_AND_KEYS);
  EXPECT_TRUE(load.notloaded_retried);
  v_txn_destroy(&load);

  // The done state names the fallback for the payment server.
  for (const auto& [kind, text] : {std::pair{v_fallback_t::CHIP_MALFUNCTION, "chipmalfunction"},
                                   std::pair{v_fallback_t::NO_AID, "noaidmatch"}, std::pair{v_fallback_t::NONE, "-"}}) {
    v_txn_t& done = bare();
    done.emv_fallback_kind = kind;
    EXPECT_EQ(v_state_payment_done(&done, &next), V_SM_DONE);
    EXPECT_EQ(card(done, "emv_fallback"), text);
    v_txn_destroy(&done);
  }
}

// v_state_payment_continue_process handles the EMV continue's result. A success goes to
// V_CONT_DONE for a txnrequest and to V_CONT_COMPLETE for a txnstart. A bad PIN or a card decline
// is recorded as declined offline and still goes to the completion. Cancel, timeout, card removal
// and anything else end in an error and leave emv_state at 0. The "anything else" row shows that
// the terminal's "error" text is not used there.
TEST_F(CardEntryTest, ContinueResultTable) {
  const Prep none;
  const Prep txnstart = [](v_txn_t& t) { t.action = V_ACTION_TXNSTART; };
  const struct {
    const char* name;
    Prep prep;
    KD_result_t result;
    Kvs kvs;
    int status;
    base::StateId next;
    const char* outcome;
    v_emv_state_t emv;
  } rows[] = {
      {"approved offline or online", none, KD_RESULT_SUCCESS, {{"icc", "9F2701"}, {"goonline", "1"}}, V_SM_NEXT,
       V_CONT_DONE, "FAILURE: ", V_EMV_GOONLINE},
      {"txnstart goes to the completion", txnstart, KD_RESULT_SUCCESS, {{"needcomplete", "1"}}, V_SM_NEXT,
       V_CONT_COMPLETE, "FAILURE: ", V_EMV_NEEDCOMPLETE},
      {"cancel", none, KD_RESULT_CANCEL, {}, V_SM_ERROR, V_CONT_DONE, "CANCELED: Canceled", 0},
      {"correction", none, KD_RESULT_CORRECTION, {}, V_SM_DONE, V_CONT_DONE, "FAILURE: ", 0},
      {"timeout", none, KD_RESULT_TIMEOUT, {}, V_SM_ERROR, V_CONT_DONE, "TIMEOUT: Timeout", 0},
      {"bad PIN", none, KD_RESULT_BADPIN, {}, V_SM_NEXT, V_CONT_COMPLETE, "EMV_CARD_DENY: Declined by card",
       V_EMV_DECLINED_OFFLINE},
      {"card declines", none, KD_RESULT_CARDDECLINE, {}, V_SM_NEXT, V_CONT_COMPLETE, "EMV_CARD_DENY: Declined by card",
       V_EMV_DECLINED_OFFLINE},
      {"card removed", none, KD_RESULT_CARDREMOVED, {}, V_SM_ERROR, V_CONT_DONE, "EMV_CARD_REMOVED: Card removed", 0},
      {"anything else", none, KD_RESULT_FAILURE_ICC, {{"error", "ignored"}}, V_SM_ERROR, V_CONT_DONE,
       "FAILURE: Failure", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    v_txn_t& txn = bare();
    if (row.prep) row.prep(txn);
    base::NextId next;
    EXPECT_EQ(process(txn, v_state_payment_continue_process, row.result, row.kvs, next), row.status);
    EXPECT_EQ(next.value_or(0), row.next);
    EXPECT_EQ(result_of(txn), row.outcome);
    EXPECT_EQ(txn.emv_state, row.emv);
    // goonline is consumed into emv_state and is not kept in the card data.
    EXPECT_FALSE(txn.sensitive->contains("goonline"));
    v_txn_destroy(&txn);
  }
}

// ---- Entry modes and attempts -------------------------------------------------------------------

TEST_F(CardEntryTest, NoInterfaceLeft) {
  // Each row leaves v_state_payment_enter nothing to try. Spent swipe tries, or taps with every
  // interface off, read as max attempts. All interfaces off with no tries reads as no usable
  // interface. With interfaces left but no terminal, the start fails with INVALIDUSE.
  const Prep none;
  const struct {
    const char* name;
    Prep prep;
    const char* outcome;
  } rows[] = {
      {"three swipes", [](v_txn_t& t) { t.swipe_tries = 3; }, "BAD_READ: Max card entry attempts reached"},
      {"two taps, interfaces off", [](v_txn_t& t) { t.tap_tries = 2; t.entry_disabled = 7; },
       "BAD_READ: Max card entry attempts reached"},
      {"all interfaces off", [](v_txn_t& t) { t.entry_disabled = 7; }, "BAD_READ: No card entry interfaces can be used"},
      {"no terminal", none, "DEVICE_ERROR: Request payment failure, INVALIDUSE"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    v_txn_t& txn = bare();
    if (row.prep) row.prep(txn);
    base::NextId next;
    EXPECT_EQ(v_state_payment_enter(&txn, &next), V_SM_ERROR);
    EXPECT_EQ(result_of(txn), row.outcome);
    // Every row fails before the state posts any card status, so the status code is still WORKING.
    EXPECT_EQ(txn.status_code, v_status_t::WORKING);
    v_txn_destroy(&txn);
  }
}

// ---- The bounds of one entry: four reads, one card wait ----------------------------------------------

TEST_F(CardEntryTest, SpentEntryEndsWithTheLastReadsResult) {
  // The entry ends once four reads have been made or the card wait is over, and its text is the
  // reason followed by the last read's text. The error code comes from the last result: a SUCCESS
  // that gave no card data becomes DEVICE_ERROR "Could not capture card data", and a read's own
  // error text such as "Mute chip" replaces the default.
  const struct {
    const char* name;
    std::uint32_t attempts;
    bool wait_over;
    KD_result_t last;
    const char* error;
    const char* outcome;
  } rows[] = {
      {"four reads, taps refused", 4, false, KD_RESULT_FAILURE_CLESS, "", "FAILURE: Max card entry attempts reached: Tap failed"},
      {"four reads, its own text", 4, false, KD_RESULT_FAILURE_ICC, "Mute chip",
       "FAILURE: Max card entry attempts reached: Mute chip"},
      {"four reads, no card data", 4, false, KD_RESULT_SUCCESS, "",
       "DEVICE_ERROR: Max card entry attempts reached: Could not capture card data"},
      {"four reads, not loaded", 4, false, KD_RESULT_DEVICENOTLOADED, "",
       "DEVICE_NOT_LOADED: Max card entry attempts reached: Device not loaded"},
      {"four reads, anything else", 4, false, KD_RESULT_CORRECTION, "", "FAILURE: Max card entry attempts reached: Failure"},
      {"wait over after one read", 1, true, KD_RESULT_BADREAD, "", "BAD_READ: Card wait expired: Bad read"},
      {"wait over, card not supported", 2, true, KD_RESULT_UNSUPPORTEDCARD, "",
       "CARD_NOT_SUPPORTED: Card wait expired: Card not supported"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    v_txn_t& txn = bare();
    txn.entry_attempts = row.attempts;
    // A deadline equal to the manual clock's current time already counts as over.
    if (row.wait_over) txn.entry_deadline_ms = loop.now_ms();
    txn.entry_last_result = row.last;
    txn.entry_last_error = row.error;
    base::NextId next;
    EXPECT_EQ(v_state_payment_enter(&txn, &next), V_SM_ERROR);
    EXPECT_EQ(result_of(txn), row.outcome);
    v_txn_destroy(&txn);
  }
  // Three reads and time left: the fourth is asked for (here without a terminal, so it fails to
  // start).
  v_txn_t& txn = bare();
  txn.entry_attempts = 3;
  txn.entry_deadline_ms = loop.now_ms() + 1;
  base::NextId next;
  EXPECT_EQ(v_state_payment_enter(&txn, &next), V_SM_ERROR);
  EXPECT_EQ(result_of(txn), "DEVICE_ERROR: Request payment failure, INVALIDUSE");
  // The attempt is counted before the start, so the failed fourth start still leaves 4.
  EXPECT_EQ(txn.entry_attempts, 4u);
  v_txn_destroy(&txn);
}

// Each row lets a terminal answer every read the same way, then counts the starts and the server's
// "emvcomplete" requests. For a chip or tap failure, every read that is asked again sends one
// "emvcomplete", so four reads make three. A card that is not supported is read four times but
// sends none.
TEST_F(CardEntryTest, ReadsThatAskAgainStopAtTheFourth) {
  const struct {
    const char* name;
    Answer read;
    std::size_t starts;
    const char* outcome;
    std::size_t emvcompletes;  // one per chip or tap failure that is asked again
  } rows[] = {
      // A terminal that reports a tap the driver cannot use, at once, on every read.
      {"taps refused", Answer::done(KD_RESULT_FAILURE_CLESS), 4, "FAILURE: Max card entry attempts reached: Tap failed",
       3},
      {"chip fails", Answer::done(KD_RESULT_FAILURE_ICC, {{"error", "Mute chip"}}), 4,
       "FAILURE: Max card entry attempts reached: Mute chip", 3},
      {"card not supported", Answer::done(KD_RESULT_UNSUPPORTEDCARD), 4,
       "CARD_NOT_SUPPORTED: Max card entry attempts reached: Card not supported", 0},
      // Swipes run out of interfaces first.
      {"bad swipes", Answer::done(KD_RESULT_BADREAD), 3, "BAD_READ: Max card entry attempts reached", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    kd_script::Terminal& term = terminals().add_terminal(emv_caps);
    term.set_default(Op::payment_start, row.read);
    v_txn_t& txn = on_terminal(term);
    link().mark();
    EXPECT_EQ(terminals().run(txn, v_create_state_machine_payment_device()), V_SM_ERROR);
    EXPECT_EQ(term.count(Op::payment_start), row.starts);
    EXPECT_EQ(result_of(txn), row.outcome);
    // Only requests made after the mark above are counted.
    EXPECT_EQ(link().requests_for({"emvcomplete"}).size(), row.emvcompletes);
    terminals().end_record(txn);
  }
}

// The card wait is set to 20 seconds. In the start arguments, 1000 is the 10.00 amount, 7 means
// all three interfaces and the last number is the wait in ms.
TEST_F(CardEntryTest, CardWaitRunsOverTheWholeEntry) {
  link().set_ini("vantrel/cardwait", "20");
  kd_script::Terminal& term = terminals().add_terminal(emv_caps);
  term.set_default(Op::payment_start, Answer::hold());
  v_txn_t& txn = on_terminal(term);
  // The machine is started by hand and its end is marked WAIT, so the test can hold the terminal's
  // read and move the manual clock while the machine waits.
  flow_test::ends()[txn.ref().serial] = V_SM_WAIT;
  txn.machine = std::make_unique<v_txn_machine_t>(v_create_state_machine_payment_device());
  txn.runner = flow_test::run_machine;
  flow_test::run_machine(txn);
  // The first read gets the whole wait, the second what is left of it.
  ASSERT_TRUE(terminals().wait_until([&] { return term.holding(); }));
  EXPECT_EQ(term.last_args(Op::payment_start), "1,1000,7,20000");
  // After 15 of the 20 seconds, the second read gets the remaining 5000 ms.
  machines().advance(15s);
  ASSERT_TRUE(term.release(KD_RESULT_BADREAD));
  ASSERT_TRUE(terminals().wait_until([&] { return term.count(Op::payment_start) == 2 && term.holding(); }));
  EXPECT_EQ(term.last_args(Op::payment_start), "1,1000,7,5000");
  // A read that would ask again once the wait is over ends the entry.
  machines().advance(5s);
  ASSERT_TRUE(term.release(KD_RESULT_BADREAD));
  ASSERT_TRUE(terminals().wait_until([&] { return machines().end_of(txn) != V_SM_WAIT; }));
  EXPECT_EQ(machines().end_of(txn), V_SM_ERROR);
  EXPECT_EQ(result_of(txn), "BAD_READ: Card wait expired: Bad read");
  EXPECT_EQ(term.count(Op::payment_start), 2u);
  // A restart of the sale (the retry question, the back key) begins a new card entry with a
  // new wait; the sale's count of reads stays.
  v_txn_restart_start(txn);
  EXPECT_FALSE(txn.entry_deadline_ms);
  EXPECT_EQ(txn.entry_attempts, 2u);
  terminals().end_record(txn);
}

// The first read offers every interface (7). After the chip card is swiped, the second read offers
// insertion alone (2). With no cardwait setting, the driver's own wait applies and the argument is
// -1. Both the swipe and the chip read are counted in the tries.
TEST_F(CardEntryTest, SwipedChipCardIsAskedForByInsertion) {
  kd_script::Terminal& term = terminals().add_terminal(emv_caps);
  term.script(Op::payment_start, Answer::done(KD_RESULT_CHIPCARDSWIPED));
  term.script(Op::payment_start, Answer::done(KD_RESULT_SUCCESS, {{"icc", "5F2A020840"}, {"e_id", "KSN"}}));
  v_txn_t& txn = on_terminal(term);
  EXPECT_EQ(terminals().run(txn, v_create_state_machine_payment_device()), V_SM_DONE) << result_of(txn);
  // Purchase of 10.00: first every interface, then insertion alone; the driver's own card wait.
  const Strings starts = {"1,1000,7,-1", "1,1000,2,-1"};
  Strings seen;
  for (const auto& call : term.calls()) {
    if (call.op == Op::payment_start) seen.push_back(call.args);
  }
  EXPECT_EQ(seen, starts);
  EXPECT_TRUE(txn.chip_swiped);
  EXPECT_EQ(txn.reject_reason, v_cardreject_reason_t::CHIP_CARD_SWIPED);
  EXPECT_EQ(bookkeeping(txn), "tries 1/0/1 reject 4 fallback 0 emv 0x0 read 0x1");
  EXPECT_EQ(txn.result, v_errcode_t::FAILURE);  // untouched: the server decides
  terminals().end_record(txn);
}

// "interface_disabled" "4" on a bad read takes tap out of the next offer, so 7 becomes 3.
TEST_F(CardEntryTest, DisabledInterfaceIsNotOfferedAgain) {
  kd_script::Terminal& term = terminals().add_terminal(emv_caps);
  term.script(Op::payment_start, Answer::done(KD_RESULT_BADREAD, {{"interface_disabled", "4"}}));
  term.script(Op::payment_start, Answer::done(KD_RESULT_SUCCESS, {{"trackdata", ";4111111111111111=3012?"}}));
  v_txn_t& txn = on_terminal(term);
  EXPECT_EQ(terminals().run(txn, v_create_state_machine_payment_device()), V_SM_DONE) << result_of(txn);
  Strings seen;
  for (const auto& call : term.calls()) {
    if (call.op == Op::payment_start) seen.push_back(call.args);
  }
  EXPECT_EQ(seen, (Strings{"1,1000,7,-1", "1,1000,3,-1"}));
  EXPECT_EQ(term.count(Op::remove_card), 0u);  // a swipe leaves no card in the reader
  terminals().end_record(txn);
}

// After a chip failure, the card is asked out of the reader before the fallback swipe, and the
// fallback's name reaches the card data. No offline decline is recorded.
TEST_F(CardEntryTest, ChipMalfunctionThenFallbackSwipe) {
  link().mark();  // the server's log is the suite's
  kd_script::Terminal& term = terminals().add_terminal(emv_caps);
  term.script(Op::payment_start, Answer::done(KD_RESULT_FAILURE_ICC));
  term.script(Op::payment_start,
              Answer::done(KD_RESULT_SUCCESS, {{"trackdata", ";4111111111111111=3012?"}, {"emv_fallback", "chipmalfunction"}}));
  v_txn_t& txn = on_terminal(term);
  EXPECT_EQ(terminals().run(txn, v_create_state_machine_payment_device()), V_SM_DONE) << result_of(txn);
  EXPECT_EQ(card(txn, "emv_fallback"), "chipmalfunction");
  EXPECT_EQ(card(txn, "offline_decline"), "-");
  EXPECT_EQ(txn.emv_state, 0u);
  // The card was asked out of the reader after the malfunction, and the server told of both
  // ends of the chip flow.
  EXPECT_EQ(term.count(Op::remove_card), 1u);
  EXPECT_EQ(link().requests_for({"emvcomplete"}).size(), 2u);
  EXPECT_NE(txn.result, v_errcode_t::SUCCESS);
  terminals().end_record(txn);
}

// The first DEVICENOTLOADED causes exactly one load and one more start. The second ends the sale,
// because notloaded_retried is now set.
TEST_F(CardEntryTest, NotLoadedLoadsOnceThenFails) {
  kd_script::Terminal& term = terminals().add_terminal(emv_caps);
  term.set_default(Op::payment_start, Answer::done(KD_RESULT_DEVICENOTLOADED));
  v_txn_t& txn = on_terminal(term);
  const std::size_t loads_before = term.count(Op::load);
  EXPECT_EQ(terminals().run(txn, v_create_state_machine_payment_device()), V_SM_ERROR);
  EXPECT_EQ(result_of(txn), "DEVICE_NOT_LOADED: Device not loaded");
  EXPECT_EQ(term.count(Op::payment_start), 2u);
  EXPECT_EQ(term.count(Op::load), loads_before + 1);
  terminals().end_record(txn);
}

// v_cardwait_ms turns the INI seconds into ms. A missing, empty, non-numeric or negative value
// gives -1, and 0 stays 0. 9223372036854775 seconds times 1000 still fits in int64, but
// 9223372036854776 times 1000 would overflow, so the result is clamped to the int64 maximum, as is
// any longer number.
TEST_F(CardEntryTest, CardWaitReachesTheTerminal) {
  const struct {
    const char* setting;  // nullptr: not in the INI
    std::int64_t ms;
  } rows[] = {
      {nullptr, -1},
      {"", -1},
      {"60", 60000},
      {"0", 0},
      {"9223372036854775", 9223372036854775000},
      {"9223372036854776", std::numeric_limits<std::int64_t>::max()},
      {"99999999999999999999999", std::numeric_limits<std::int64_t>::max()},
      {"sixty", -1},
      {"-5", -1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.setting ? row.setting : "(none)");
    const std::string setting = row.setting ? row.setting : "";
    EXPECT_EQ(v_cardwait_ms(row.setting ? &setting : nullptr), row.ms);
  }
  // What the terminal gets.
  link().set_ini("vantrel/cardwait", "60");
  kd_script::Terminal& term = terminals().add_terminal(emv_caps);
  term.script(Op::payment_start, Answer::done(KD_RESULT_CANCEL));
  v_txn_t& txn = on_terminal(term);
  EXPECT_EQ(terminals().run(txn, v_create_state_machine_payment_device()), V_SM_ERROR);
  // A 60-second setting reaches the terminal as 60000 ms in the last start argument.
  EXPECT_EQ(term.last_args(Op::payment_start), "1,1000,7,60000");
  EXPECT_EQ(result_of(txn), "CANCELED: Canceled");
  terminals().end_record(txn);
}

// Every removal request times out. The flow asks three times, then ends DONE rather than failing
// the sale, and resets removecard_waits to 0.
TEST_F(CardEntryTest, RemovalIsAskedThreeTimesAtMost) {
  kd_script::Terminal& term = terminals().add_terminal(emv_caps);
  term.set_default(Op::remove_card, Answer::done(KD_RESULT_TIMEOUT));
  v_txn_t& txn = on_terminal(term);
  txn.card_read = V_CARDREAD_CHIP;
  EXPECT_EQ(terminals().run(txn, v_create_state_machine_removecard()), V_SM_DONE);
  EXPECT_EQ(term.count(Op::remove_card), 3u);
  EXPECT_EQ(txn.removecard_waits, 0);
  terminals().end_record(txn);
}

// The message depends on what was read and on the kind of fallback. A contactless read with no AID
// match shows "TAP FAILED". A chip read with no AID match shows "SWIPE OR USE OTHER CARD". A chip
// malfunction shows "CHIP READ FAILED". Anything else shows "BAD READ". The only terminal
// operation is display_string, and the result is left untouched.
TEST_F(CardEntryTest, FallbackMessageNamesWhatFailed) {
  kd_script::Terminal& term = terminals().add_terminal(emv_caps | KD_CAPS_DISPLAY_TEXT);
  v_txn_t& txn = on_terminal(term);
  const struct {
    v_cardread_t card_read;
    v_fallback_t fallback;
    const char* shown;
  } rows[] = {
      {V_CARDREAD_CONTACTLESS | V_CARDREAD_CHIP, v_fallback_t::NO_AID, "TAP FAILED"},
      {V_CARDREAD_CHIP, v_fallback_t::NO_AID, "SWIPE OR USE OTHER CARD"},
      {V_CARDREAD_CHIP, v_fallback_t::CHIP_MALFUNCTION, "CHIP READ FAILED"},
      {0, v_fallback_t::NONE, "BAD READ"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.shown);
    txn.card_read = row.card_read;
    txn.emv_fallback_kind = row.fallback;
    term.clear_record();
    EXPECT_EQ(terminals().run(txn, v_create_state_machine_fallbackmessage()), V_SM_DONE);
    EXPECT_EQ(term.ops(), (Strings{"display_string"}));
    EXPECT_EQ(term.last_args(Op::display_string), row.shown);
    EXPECT_EQ(txn.result, v_errcode_t::FAILURE);
  }
  // A terminal that cannot show text skips the message and its pause.
  term.caps = emv_caps;
  txn.caps = emv_caps;
  term.clear_record();
  EXPECT_EQ(terminals().run(txn, v_create_state_machine_fallbackmessage()), V_SM_DONE);
  EXPECT_TRUE(term.ops().empty());
  terminals().end_record(txn);
}

// ---- EMV continue and cancel ----------------------------------------------------------------------

TEST_F(CardEntryTest, ContinueHandsAmountAndDebitFlagToTheChip) {
  // The continue's arguments are the amount in cents and a debit flag, 1 for V_CARDCLASS_DEBIT and
  // 0 for credit. A txnrequest stops after the continue, while a txnstart also runs the
  // completion.
  kd_script::Terminal& term = terminals().add_terminal(emv_caps);
  term.script(Op::payment_continue, Answer::done(KD_RESULT_SUCCESS, {{"goonline", "1"}, {"icc", "9F2701"}}));
  term.script(Op::payment_continue, Answer::done(KD_RESULT_SUCCESS, {{"needcomplete", "1"}}));
  v_txn_t& txn = on_terminal(term);

  // Not waiting for a continue: nothing asked.
  EXPECT_EQ(terminals().run(txn, v_create_state_machine_payment_device_continue()), V_SM_DONE);
  EXPECT_EQ(term.count(Op::payment_continue), 0u);

  txn.card_read = V_CARDREAD_CHIP;
  txn.emv_state = V_EMV_NEEDCONTINUE;
  txn.cardclass = V_CARDCLASS_DEBIT;
  EXPECT_EQ(terminals().run(txn, v_create_state_machine_payment_device_continue()), V_SM_DONE);
  EXPECT_EQ(term.last_args(Op::payment_continue), "1000,1");
  EXPECT_NE(txn.emv_state & V_EMV_GOONLINE, 0u);
  EXPECT_EQ(term.count(Op::payment_complete), 0u);

  // A txnstart goes on into the completion.
  txn.action = V_ACTION_TXNSTART;
  txn.emv_state = V_EMV_NEEDCONTINUE;
  txn.cardclass = V_CARDCLASS_CREDIT;
  EXPECT_EQ(terminals().run(txn, v_create_state_machine_payment_device_continue()), V_SM_DONE);
  EXPECT_EQ(term.last_args(Op::payment_continue), "1000,0");
  EXPECT_EQ(term.count(Op::payment_complete), 1u);
  EXPECT_NE(txn.result, v_errcode_t::SUCCESS);
  terminals().end_record(txn);
}

TEST_F(CardEntryTest, ContinueThatCannotStart) {
  kd_script::Terminal& term = terminals().add_terminal(emv_caps);
  // The terminal refuses to start the continue. The error text carries the refusal's name, and the
  // machine ends in an error.
  term.script(Op::payment_continue, Answer::refused(KD_RESULT_OPRUNNING));
  v_txn_t& txn = on_terminal(term);
  txn.card_read = V_CARDREAD_CHIP;
  txn.emv_state = V_EMV_NEEDCONTINUE;
  EXPECT_EQ(terminals().run(txn, v_create_state_machine_payment_device_continue()), V_SM_ERROR);
  EXPECT_EQ(result_of(txn), "DEVICE_ERROR: Request payment continue failure, OPRUNNING");
  terminals().end_record(txn);
}

// A record not waiting for a continue sends no start-cancel. One that is waiting sends it once,
// loses only the NEEDCONTINUE bit (GOONLINE stays), and ignores the cancel's own failure.
TEST_F(CardEntryTest, EmvStartCancel) {
  kd_script::Terminal& term = terminals().add_terminal(emv_caps);
  v_txn_t& txn = on_terminal(term);
  EXPECT_EQ(terminals().run(txn, v_create_state_machine_emvstartcancel()), V_SM_DONE);
  EXPECT_EQ(term.count(Op::payment_start_cancel), 0u);
  txn.emv_state = V_EMV_NEEDCONTINUE | V_EMV_GOONLINE;
  term.script(Op::payment_start_cancel, Answer::done(KD_RESULT_FAILURE_ICC));
  EXPECT_EQ(terminals().run(txn, v_create_state_machine_emvstartcancel()), V_SM_DONE);
  EXPECT_EQ(term.count(Op::payment_start_cancel), 1u);
  EXPECT_EQ(txn.emv_state, V_EMV_GOONLINE);
  EXPECT_EQ(txn.result, v_errcode_t::FAILURE);  // the cancel's result is dropped
  terminals().end_record(txn);
}

// ---- Keyed entry ----------------------------------------------------------------------------------

TEST_F(CardEntryTest, KeyedVerifyBitsAndDialogFields) {
  // Each row pairs the request flags, the allowed card classes and the card class with the
  // terminal's verify bits and the dialog's fields. A gift card with V_FLAG_GIFTPIN gets no verify
  // bits and only the gift PIN field. The last row shows that with gift among the allowed classes,
  // expiry is no longer asked, while CVV and zip still are.
  const struct {
    v_flags_t flags;
    v_cardclass_t allowed;  // req_cardclass
    v_cardclass_t cardclass;
    std::uint32_t verify;
    int fields;
  } rows[] = {
      {0, 0, 0, KD_KEYEDVERIFY_EXP, V_GUI_KEYED_CARD},
      {V_FLAG_CVV, 0, V_CARDCLASS_CREDIT, KD_KEYEDVERIFY_EXP | KD_KEYEDVERIFY_CVV, V_GUI_KEYED_CARD | V_GUI_KEYED_CVV},
      {V_FLAG_AVS, V_CARDCLASS_CREDIT, 0, KD_KEYEDVERIFY_EXP | KD_KEYEDVERIFY_ZIP, V_GUI_KEYED_CARD | V_GUI_KEYED_ZIP},
      {V_FLAG_GIFTPIN, V_CARDCLASS_GIFT, V_CARDCLASS_GIFT, KD_KEYEDVERIFY_NONE, V_GUI_KEYED_GIFTPIN},
      {V_FLAG_AVS | V_FLAG_CVV, V_CARDCLASS_GIFT | V_CARDCLASS_CREDIT, V_CARDCLASS_CREDIT,
       KD_KEYEDVERIFY_CVV | KD_KEYEDVERIFY_ZIP, V_GUI_KEYED_CARD | V_GUI_KEYED_ZIP | V_GUI_KEYED_CVV},
  };
  for (const auto& row : rows) {
    v_txn_t& txn = bare();
    txn.flags = row.flags;
    txn.req_cardclass = row.allowed;
    txn.cardclass = row.cardclass;
    EXPECT_EQ(v_keyed_verify_bits(txn), row.verify) << row.flags;
    EXPECT_EQ(v_keyed_gui_fields(txn), row.fields) << row.flags;
    v_txn_destroy(&txn);
  }
}

// Three keyed reads are scripted in order. The first returns clear data and succeeds. The second
// is refused once encrypted-only is set, because no encrypted field came back. The third is a
// correction, which ends DONE with back set.
TEST_F(CardEntryTest, KeyedOnTheTerminal) {
  kd_script::Terminal& term = terminals().add_terminal(emv_caps);
  term.script(Op::keyed, Answer::done(KD_RESULT_SUCCESS, {{"account", "4111111111111111"}, {"expdate", "1230"}}));
  term.script(Op::keyed, Answer::done(KD_RESULT_SUCCESS, {{"account", "4111111111111111"}}));
  term.script(Op::keyed, Answer::done(KD_RESULT_CORRECTION));
  v_txn_t& txn = on_terminal(term);
  txn.flags |= V_FLAG_AVS;
  EXPECT_EQ(terminals().run(txn, v_create_state_machine_key()), V_SM_DONE);
  EXPECT_EQ(term.last_args(Op::keyed), "1,1000,5");
  EXPECT_EQ(card(txn, "expdate"), "1230");

  txn.flags |= V_FLAG_ENCRYPTEDONLY;
  EXPECT_EQ(terminals().run(txn, v_create_state_machine_key()), V_SM_ERROR);
  EXPECT_EQ(result_of(txn), "DEVICE_ERROR: Encrypted keyed requested, but unencrypted output received");

  EXPECT_EQ(terminals().run(txn, v_create_state_machine_key()), V_SM_DONE);
  EXPECT_TRUE(txn.back);
  terminals().end_record(txn);
}

// ---- The desktop dialog ------------------------------------------------------------------------------

class DialogEntryTest : public CardEntryTest {
protected:
  // A record without a terminal that holds the dialog, at a merchant that takes EMV.
  v_txn_t& dialog_record(Items items, std::uint32_t action = V_ACTION_TXNREQUEST) {
    // Each record gets a unique registered name. Marking the dialog as in use, together with
    // txn.gui, is what lets the dialog path wait for the page. The EMV merchant flag makes a
    // dialog read set card_from_gui. The dialog and its call log are reset so that calls().front()
    // belongs to this record.
    v_txn_t& txn = records_.make_registered("dialog-" + std::to_string(++dialog_records_), items, action);
    EXPECT_TRUE(terminals().registry()->inuse_mark_gui(txn));
    txn.gui = true;
    auto merchant = std::make_shared<v_merchinfo_t>();
    merchant->merchant_flags = V_MERCH_FLAG_EMV;
    txn.merchinfo = merchant;
    v_txn_start_cardentry(txn);
    v_gui_reset();
    gui_fake::clear_calls();
    return txn;
  }
  // Restarts the record on the given machine and returns how far that run got, which is WAIT while
  // a dialog page is open.
  static int start_machine(v_txn_t& txn, const v_sm_def_t& def) { return flow_test::Machines::restart(txn, def); }
  // Feeds an entry to the fake dialog, waits for the machine to end, and returns its end.
  int enter(v_txn_t& txn, v_gui_entrytype_t type, base::Dict data) {
    EXPECT_TRUE(gui_fake::enter(type, std::move(data)));
    EXPECT_TRUE(machines().wait_end(txn));
    return machines().end_of(txn);
  }
  int dialog_records_ = 0;
};

// A successful swipe sets card_from_gui only for a txnrequest or txnstart. A refused
// encrypted-only swipe leaves it false, because the mark comes after the check. Every row,
// including the failing one, ends with the dialog's status page.
TEST_F(DialogEntryTest, SwipeInTheDialog) {
  gui_fake::set_features(V_GUI_FEATURE_SWIPE | V_GUI_FEATURE_KEYED);
  const struct {
    const char* name;
    std::uint32_t action;
    v_flags_t flags;
    Kvs entry;
    int end;
    const char* outcome;
    bool from_gui;
  } rows[] = {
      {"sale at an EMV merchant", V_ACTION_TXNREQUEST, 0, {{"trackdata", "%B4111^X/Y^3012?"}}, V_SM_DONE, "FAILURE: ",
       true},
      {"txnstart", V_ACTION_TXNSTART, 0, {{"trackdata", "%B4111^X/Y^3012?"}}, V_SM_DONE, "FAILURE: ", true},
      {"card request", V_ACTION_CARDREQUEST, 0, {{"trackdata", "%B4111^X/Y^3012?"}}, V_SM_DONE, "FAILURE: ", false},
      {"encryptedonly with clear data", V_ACTION_TXNREQUEST, V_FLAG_ENCRYPTEDONLY, {{"trackdata", "%B4111^X/Y^3012?"}},
       V_SM_ERROR, "DEVICE_ERROR: Encrypted swipe requested, but unencrypted output received", false},
      {"encryptedonly with encrypted data", V_ACTION_TXNREQUEST, V_FLAG_ENCRYPTEDONLY,
       {{"e_trackdata", "AB12"}, {"e_id", "K"}}, V_SM_DONE, "FAILURE: ", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    v_txn_t& txn = dialog_record({{"action", "sale"}, {"amount", "1.00"}}, row.action);
    txn.flags = row.flags;
    // The record has no terminal, holds the dialog, and the dialog reads swipes, so the payment
    // opens the dialog's swipe page and waits.
    EXPECT_EQ(start_machine(txn, v_create_state_machine_payment()), V_SM_WAIT);
    ASSERT_EQ(gui_fake::open_page(), v_gui_entrytype_t::SWIPE);
    EXPECT_EQ(enter(txn, v_gui_entrytype_t::SWIPE, dict_of(row.entry)), row.end);
    EXPECT_EQ(result_of(txn), row.outcome);
    EXPECT_EQ(txn.card_from_gui, row.from_gui);
    if (row.end == V_SM_DONE) {
      // A done swipe must leave either an account or encrypted track data in the card data.
      EXPECT_TRUE(v_txn_get_account(txn) || txn.sensitive->contains("e_trackdata"));
    }
    EXPECT_EQ(gui_fake::calls().back(), "show_status");
    v_txn_destroy(&txn);
  }
}

// Keyed values go to the card data, not the request. The request drops a card field only when the
// dialog brought none of its own: "zip" goes, while "account", "expdate" and "cvv" stay because
// the dialog sent them, the CVV as "cv".
TEST_F(DialogEntryTest, KeyedInTheDialog) {
  gui_fake::set_features(V_GUI_FEATURE_SWIPE | V_GUI_FEATURE_KEYED);
  v_txn_t& txn = dialog_record(
      {{"action", "sale"}, {"amount", "1.00"}, {"account", "4000"}, {"expdate", "1299"}, {"zip", "12345"}, {"cvv", "999"}});
  txn.flags = V_FLAG_KEY | V_FLAG_AVS | V_FLAG_CVV;
  EXPECT_EQ(start_machine(txn, v_create_state_machine_key()), V_SM_WAIT);
  ASSERT_EQ(gui_fake::open_page(), v_gui_entrytype_t::KEYED);
  EXPECT_EQ(gui_fake::calls().front(), "show_keyed(7)");
  // The CVV comes as "cv"; no zip was keyed.
  EXPECT_EQ(enter(txn, v_gui_entrytype_t::KEYED,
                  base::Dict({{"account", "4111111111111111"}, {"expdate", "1230"}, {"cv", "123"}}, true)),
            V_SM_DONE);
  EXPECT_EQ(txn.request.get_or("account"), "4000");
  EXPECT_FALSE(txn.request.contains("zip"));
  EXPECT_EQ(txn.request.get_or("cvv"), "999");
  EXPECT_EQ(card(txn, "account"), "4111111111111111");
  EXPECT_EQ(card(txn, "cv"), "123");
  v_txn_destroy(&txn);

  // Without "cv" either, the POS request's "cvv" goes too; without the card fields, theirs.
  v_txn_t& gift = dialog_record({{"action", "sale"}, {"account", "4000"}, {"expdate", "1299"}, {"cvv", "999"}});
  gift.flags = V_FLAG_CVV | V_FLAG_GUIONLY;
  gift.cardclass = V_CARDCLASS_GIFT;
  EXPECT_EQ(start_machine(gift, v_create_state_machine_key()), V_SM_WAIT);
  EXPECT_EQ(gui_fake::calls().front(), "show_keyed(4)");
  EXPECT_EQ(enter(gift, v_gui_entrytype_t::KEYED, base::Dict(true)), V_SM_DONE);
  EXPECT_FALSE(gift.request.contains("account"));
  EXPECT_FALSE(gift.request.contains("expdate"));
  EXPECT_FALSE(gift.request.contains("cvv"));
  v_txn_destroy(&gift);

  v_txn_t& enc = dialog_record({{"action", "sale"}});
  enc.flags = V_FLAG_ENCRYPTEDONLY;
  // An encrypted-only keyed entry in the dialog fails at once, without opening a page.
  EXPECT_EQ(start_machine(enc, v_create_state_machine_key()), V_SM_ERROR);
  EXPECT_EQ(result_of(enc), "DEVICE_ERROR: Encrypted keyed data not supported with the GUI");
  v_txn_destroy(&enc);
}

// Without the dialog's entry, and without a terminal, the entry fails at once instead of waiting
// for a page nobody shows.
TEST_F(DialogEntryTest, NoReaderFailsAtOnce) {
  // Each row runs a machine on a record with no terminal, with the dialog absent, unable to read
  // that way, or not held. The machine must end in an error from the refused terminal start, and
  // no dialog page may stay open. With "cardpresent" "no", card entry goes the keyed way, so it
  // fails as keyed does.
  const struct {
    const char* name;
    int features;
    bool holds_dialog;
    v_sm_def_t (*machine)();
    const char* outcome;
  } rows[] = {
      {"payment, no dialog", 0, false, v_create_state_machine_payment, "DEVICE_ERROR: Request payment failure, INVALIDUSE"},
      {"payment, dialog without swipe", V_GUI_FEATURE_KEYED, true, v_create_state_machine_payment,
       "DEVICE_ERROR: Request payment failure, INVALIDUSE"},
      {"payment, dialog not held", V_GUI_FEATURE_SWIPE, false, v_create_state_machine_payment,
       "DEVICE_ERROR: Request payment failure, INVALIDUSE"},
      {"keyed, no dialog", 0, false, v_create_state_machine_key, "DEVICE_ERROR: Keyed failed, INVALIDUSE"},
      {"keyed, dialog without keyed", V_GUI_FEATURE_SWIPE, true, v_create_state_machine_key,
       "DEVICE_ERROR: Keyed failed, INVALIDUSE"},
      {"card entry, card not present", 0, false, v_create_state_machine_cardentry, "DEVICE_ERROR: Keyed failed, INVALIDUSE"},
      {"swipe, no dialog", 0, false, v_create_state_machine_swipe, "DEVICE_ERROR: Swipe failed, INVALIDUSE"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    gui_fake::set_features(row.features);
    v_txn_t& txn = records().make({{"action", "sale"}, {"amount", "1.00"}, {"cardpresent", "no"}}, V_ACTION_TXNREQUEST);
    txn.gui = row.holds_dialog;
    txn.machine = std::make_unique<v_txn_machine_t>(row.machine());
    EXPECT_EQ(txn.machine->run(&txn), V_SM_ERROR);
    EXPECT_EQ(result_of(txn), row.outcome);
    EXPECT_EQ(gui_fake::open_page(), v_gui_entrytype_t::NONE);
    txn.gui = false;
    v_txn_destroy(&txn);
  }
}

TEST_F(DialogEntryTest, CardEntryGivesUpAfterTwoEmptyEntries) {
  v_txn_t& txn = records().make({{"action", "sale"}}, V_ACTION_TXNREQUEST);
  // Two empty entries already recorded make card entry give up on its first run, without asking
  // again.
  txn.empty_entries = 2;
  txn.machine = std::make_unique<v_txn_machine_t>(v_create_state_machine_cardentry());
  EXPECT_EQ(txn.machine->run(&txn), V_SM_ERROR);
  EXPECT_EQ(result_of(txn), "DEVICE_ERROR: Could not capture card data");
  v_txn_destroy(&txn);
}

}  // namespace
