/*
 * Defines the sale machine "Transaction", its desktop variant "Transaction - GUI", and the reset
 * machine they both start with. The sale is a chain of sub-machines numbered by the s_ enum.
 * Routing lives in post callbacks, which pick the next state from status, the back flag, card
 * class, EMV state and retry class. Pre callbacks skip or redirect a sub-machine before it runs.
 * Many transitions pass through the wait message via v_sm_goto_via, and post_wait continues from
 * there. state_waiting splits a txnstart from its finish.
 */
#include "service/flows/sale.h"

#include <initializer_list>
#include <string>

#include "base/text.h"
#include "service/core/devices.h"
#include "service/core/txn_card.h"
#include "service/core/txn_receipt.h"
#include "service/flows/card_class.h"
#include "service/flows/card_entry.h"
#include "service/flows/card_type.h"
#include "service/flows/fallback_message.h"
#include "service/flows/pin_entry.h"
#include "service/flows/zip_entry.h"
#include "service/flows/cardsend.h"
#include "service/flows/device_common.h"
#include "service/flows/device_load.h"
#include "service/flows/emv_complete.h"
#include "service/flows/mac.h"
#include "service/flows/prompts.h"
#include "service/flows/removecard.h"
#include "service/flows/sale_prompts.h"
#include "service/flows/signature.h"

namespace {

// The states of "Transaction".
enum : base::StateId {
  // Each id is both a sub-machine's number in the builder and a target for go; the GUI machine
  // registers a subset under the same ids.
  s_load = 1,
  s_tip = 2,
  s_reset = 3,
  // s_wait and s_wait_then_waiting run the same wait message and differ only in their post hook.
  s_wait = 4,
  s_wait_then_waiting = 5,
  s_fallback = 6,
  s_retry = 7,
  s_cardentry = 8,
  s_cardtype = 9,
  s_cardclass = 10,
  s_zip = 11,
  s_pin = 12,
  s_seccode = 13,
  s_emvcontinue = 14,
  s_cashback = 15,
  s_waiting = 16,
  s_tip_finish = 17,
  s_confirmamount = 18,
  s_confirmfood = 19,
  s_macgen = 20,
  s_cardsend = 21,
  s_loadkeys = 22,
  s_macverify = 23,
  s_emvcomplete = 24,
  s_signature = 25,
  s_emvcancel = 26,
  s_finish = 27,
};

// True only for an APPROVED outcome.
bool approved(const v_txn_t& txn) { return txn.outcome == v_outcome_t::APPROVED; }

// False when there is no sensitive data or no such key; otherwise the value's truth is read by
// base::is_true.
bool card_data_true(const v_txn_t& txn, std::string_view key) {
  const auto value = txn.sensitive ? txn.sensitive->get(key) : std::nullopt;
  return value && base::is_true(value->view());
}

// Sets the target and returns V_SM_NEXT, so post callbacks can return it directly.
int go(base::NextId* next, base::StateId id) {
  *next = id;
  return V_SM_NEXT;
}

// A set back flag, taken: it is cleared as it is read.
bool take_back(v_txn_t& txn) {
  // The flag is cleared as it is read, so one correction reroutes once.
  const bool back = txn.back;
  txn.back = false;
  return back;
}

// A sale goes back this many times at most: a terminal that answers every prompt with its back
// key at once would otherwise send the sale round for ever.
constexpr std::uint32_t max_backs = 5;

// The way back to `target`, or, past max_backs, to the end (through the cancel of a chip
// operation that waits for its continue).
int go_back(v_txn_t& txn, base::NextId* next, base::StateId target) {
  // backs is raised before the check, so five corrections are allowed. The sixth sets FAILURE and
  // goes to s_emvcancel when a chip operation waits for its continue, else to s_finish.
  if (++txn.backs <= max_backs) return go(next, target);
  v_txn_set_result(txn, v_errcode_t::FAILURE, "Too many corrections on the terminal");
  return go(next, (txn.emv_state & V_EMV_NEEDCONTINUE) ? s_emvcancel : s_finish);
}

// ---- Pre callbacks ----------------------------------------------------------------------------------

bool pre_txnrequest_only(v_txn_t* txn, int*, base::NextId*) { return txn->action == V_ACTION_TXNREQUEST; }
// The tip is asked again only on the finish.
bool pre_txnfinish_only(v_txn_t* txn, int*, base::NextId*) { return txn->action == V_ACTION_TXNFINISH; }

// Only on a finish, without the noconfirm flag, and not for food-stamp EBT, which gets its own
// confirmation.
bool pre_confirmamount(v_txn_t* txn, int*, base::NextId*) {
  return txn->action == V_ACTION_TXNFINISH && (txn->flags & V_FLAG_NOCONFIRM) == 0 &&
         txn->cardclass != V_CARDCLASS_EBTFS;
}

// Checks no action, only the flag and the exact EBTFS class.
bool pre_confirmfood(v_txn_t* txn, int*, base::NextId*) {
  return (txn->flags & V_FLAG_NOCONFIRM) == 0 && txn->cardclass == V_CARDCLASS_EBTFS;
}

// No card data at all: the entry is asked again (card entry gives up after the second).
bool pre_cardtype(v_txn_t* txn, int* status, base::NextId* next) {
  // Any one of these keys counts as card data.
  static constexpr std::string_view card_keys[] = {"icc",     "trackdata", "e_trackdata", "e_id",          "account",
                                                   "expdate", "e_account", "e_datafield", "e_datafieldfmt"};
  for (std::string_view key : card_keys) {
    if (txn->sensitive && txn->sensitive->get(key)) return true;
  }
  // The card type sub-machine is skipped, with status NEXT and next s_cardentry, and empty_entries
  // records the empty read.
  ++txn->empty_entries;
  *status = V_SM_NEXT;
  *next = s_cardentry;
  return false;
}

// A tapped card is a credit card: no class prompt, the zip code next.
bool pre_cardclass(v_txn_t* txn, int* status, base::NextId* next) {
  // With rfid true the class becomes CREDIT, the class prompt is skipped, and the wait message
  // leads to the zip code.
  if (!card_data_true(*txn, "rfid")) return true;
  txn->cardclass = V_CARDCLASS_CREDIT;
  *status = v_sm_goto_via(*txn, next, s_wait, s_zip);
  return false;
}

// ---- Post callbacks ---------------------------------------------------------------------------------

int post_to_cardentry(v_txn_t*, int, base::NextId* next) { return go(next, s_cardentry); }
int post_to_waiting(v_txn_t*, int, base::NextId* next) { return go(next, s_waiting); }
int post_to_finish(v_txn_t*, int, base::NextId* next) { return go(next, s_finish); }
int post_next(v_txn_t*, int, base::NextId*) { return V_SM_NEXT; }

// next is preset to s_finish before v_sm_goto_pending decides, so a target that call leaves
// unchanged lands on s_finish.
int post_wait(v_txn_t* txn, int, base::NextId* next) {
  *next = s_finish;
  return v_sm_goto_pending(*txn, next);
}

// A failed message finishes. A card that requires a chip gets FALLBACK_NOTALLOWED and finishes.
// Otherwise card entry runs again for a swipe.
int post_fallback(v_txn_t* txn, int status, base::NextId* next) {
  if (status != V_SM_DONE) return go(next, s_finish);
  if (txn->chip_required) {
    v_txn_set_result(*txn, v_errcode_t::FALLBACK_NOTALLOWED, "Fallback to magstripe is not allowed for this card type");
    return go(next, s_finish);
  }
  return go(next, s_cardentry);
}

// reply and outcome are saved before routing, and back is cleared so a stale correction cannot
// reroute the retry. A failed confirmation sets V_RETRY_NO and finishes.
int post_retry(v_txn_t* txn, int status, base::NextId* next) {
  txn->held_reply = txn->reply;
  txn->held_outcome = txn->outcome;
  txn->back = false;
  if (status != V_SM_DONE) {
    txn->retry_class = V_RETRY_NO;
    return go(next, s_finish);
  }
  // The PIN classes restart mid-sale and go back to the PIN. AUTO makes a new MAC and sends again.
  // The RESTART classes restart mid-sale and begin again from s_reset. FORCE_INSERT restarts from
  // the start, asks for insertion and zeroes chip_tries.
  switch (txn->retry_class) {
    case V_RETRY_PIN:
    case V_RETRY_PIN_LAST:
      v_txn_restart_mid(*txn);
      return go(next, s_pin);
    case V_RETRY_AUTO:
      return go(next, s_macgen);
    case V_RETRY_RESTART_PIN:
    case V_RETRY_RESTART:
      v_txn_restart_mid(*txn);
      txn->reject_reason = v_cardreject_reason_t::RETRY;
      return go(next, s_reset);
    case V_RETRY_FORCE_INSERT:
      v_txn_restart_start(*txn);
      txn->chip_swiped = true;
      txn->chip_tries = 0;
      txn->reject_reason = v_cardreject_reason_t::RETRY;
      return go(next, s_cardentry);
    default:
      return go(next, s_finish);
  }
}

// A back goes to s_reset. A chip read declined offline, or with a chip malfunction, skips the card
// type and completes the chip operation through the wait message.
int post_cardentry(v_txn_t* txn, int status, base::NextId* next) {
  if (status != V_SM_DONE) return go(next, s_finish);
  if (take_back(*txn)) return go_back(*txn, next, s_reset);
  const bool chip_declined =
      v_txn_read_by_chip(*txn) && (txn->emv_state & (V_EMV_DECLINED_OFFLINE | V_EMV_CHIP_MALFUNCTION));
  return v_sm_goto_via(*txn, next, s_wait, chip_declined ? s_emvcomplete : s_cardtype);
}

int post_cardtype(v_txn_t* txn, int status, base::NextId* next) {
  // A failure with a chip operation waiting for its continue goes through s_emvcancel.
  if (status != V_SM_DONE) return go(next, (txn->emv_state & V_EMV_NEEDCONTINUE) ? s_emvcancel : s_finish);
  // The server knows the card has a chip: unless its fallback is allowed, the chip is needed, and a
  // swiped chip card is asked for once more, by insertion. The dialog reads no chips, and a
  // card-not-present entry only keys: asked again, it would key again, and come back here.
  if (base::is_true(txn->srv_resp.get_or("emv_capable")) && txn->emv_fallback_kind == v_fallback_t::NONE &&
      !txn->card_from_gui && txn->device) {
    // Whether the chip is required follows emv_fallback_allowed; a contactless chip read never
    // requires it.
    txn->chip_required = !base::is_true(txn->srv_resp.get_or("emv_fallback_allowed"));
    if (v_txn_read_by_chip(*txn) && v_txn_read_contactless(*txn)) txn->chip_required = false;
    // Only on the first try: with chip_tries 0, a swiped chip card is sent back to card entry for
    // insertion.
    if (!v_txn_read_by_chip(*txn) && txn->chip_tries == 0 && !v_txn_iscnp(*txn)) {
      txn->chip_swiped = true;
      txn->reject_reason = v_cardreject_reason_t::CHIP_CARD_SWIPED;
      return go(next, s_cardentry);
    }
  }
  // Order matters: a chip read continues EMV, then gift goes to the security code, debit or EBT to
  // the PIN, and anything else to the class prompt.
  if (v_txn_read_by_chip(*txn)) return go(next, s_emvcontinue);
  if (txn->cardclass & V_CARDCLASS_GIFT) return go(next, s_seccode);
  if (txn->cardclass & (V_CARDCLASS_DEBIT | V_CARDCLASS_EBTFS | V_CARDCLASS_EBTCB)) return go(next, s_pin);
  return go(next, s_cardclass);
}

int post_cardclass(v_txn_t* txn, int status, base::NextId* next) {
  // The back flag is taken before the status is checked, so a correction reroutes even when the
  // class prompt did not end DONE.
  if (take_back(*txn)) return go_back(*txn, next, s_reset);
  if (status != V_SM_DONE) return go(next, s_finish);
  const v_cardclass_t cls = txn->cardclass;
  // An exact CREDIT class goes straight to the zip code; gift and debit or EBT pass through the
  // wait message first.
  if (cls == V_CARDCLASS_CREDIT) return go(next, s_zip);
  if (cls & V_CARDCLASS_GIFT) return v_sm_goto_via(*txn, next, s_wait, s_seccode);
  if (cls & (V_CARDCLASS_DEBIT | V_CARDCLASS_OTHERDEBIT | V_CARDCLASS_EBTFS | V_CARDCLASS_EBTCB)) {
    return v_sm_goto_via(*txn, next, s_wait, s_pin);
  }
  // A class with none of these bits ends the sale with INTERNAL_ERROR.
  v_txn_set_result(*txn, v_errcode_t::INTERNAL_ERROR, "Unknown card selected");
  return go(next, s_finish);
}

int post_zip(v_txn_t* txn, int status, base::NextId* next) {
  // A back returns to the class prompt; a done zip code goes through the wait message to
  // s_waiting.
  if (take_back(*txn)) return go_back(*txn, next, s_cardclass);
  if (status != V_SM_DONE) return go(next, s_finish);
  return v_sm_goto_via(*txn, next, s_wait, s_wait_then_waiting);
}

// The PIN, security code and cashback posts: failed s_finish, back to `back`, else `done`.
int routed(v_txn_t& txn, int status, base::NextId* next, base::StateId back, base::StateId done) {
  // The status is checked before the back flag, unlike post_cardclass.
  if (status != V_SM_DONE) return go(next, s_finish);
  if (take_back(txn)) return go_back(txn, next, back);
  return go(next, done);
}

// A PIN back returns to the class prompt; a security-code back restarts from s_reset.
int post_pin(v_txn_t* txn, int status, base::NextId* next) { return routed(*txn, status, next, s_cardclass, s_cashback); }
int post_seccode(v_txn_t* txn, int status, base::NextId* next) { return routed(*txn, status, next, s_reset, s_cashback); }
int post_cashback(v_txn_t* txn, int status, base::NextId* next) {
  return routed(*txn, status, next, s_reset, s_wait_then_waiting);
}

// A txnstart completes the chip operation at once; otherwise the MAC follows the wait message.
int post_emvcontinue(v_txn_t* txn, int status, base::NextId* next) {
  if (status != V_SM_DONE) return go(next, s_finish);
  if (take_back(*txn)) return go_back(*txn, next, s_reset);
  if (txn->action == V_ACTION_TXNSTART) return go(next, s_emvcomplete);
  return v_sm_goto_via(*txn, next, s_wait, s_macgen);
}

// The confirmations: back asks the same again.
int confirmed(v_txn_t& txn, int status, base::NextId* next, base::StateId self) {
  // A back repeats the same confirmation (`self`); a done one goes through the wait message to the
  // MAC.
  if (status != V_SM_DONE) return go(next, s_finish);
  if (take_back(txn)) return go_back(txn, next, self);
  return v_sm_goto_via(txn, next, s_wait, s_macgen);
}
int post_confirmamount(v_txn_t* txn, int status, base::NextId* next) {
  return confirmed(*txn, status, next, s_confirmamount);
}
int post_confirmfood(v_txn_t* txn, int status, base::NextId* next) { return confirmed(*txn, status, next, s_confirmfood); }

// A failed MAC generation still goes to the EMV complete step rather than straight to s_finish.
int post_macgen(v_txn_t*, int status, base::NextId* next) {
  return go(next, status == V_SM_DONE ? s_cardsend : s_emvcomplete);
}

// A failed key load forgets the terminal's load and finishes.
int post_loadkeys(v_txn_t* txn, int status, base::NextId* next) {
  if (status != V_SM_DONE) {
    v_txn_forget_load(*txn);
    return go(next, s_finish);
  }
  // Relies on the numeric order of the retry classes: RESTART_PIN and above complete the chip
  // first, while lower classes from V_RETRY_PIN ask for retry at once.
  if (txn->canceled == v_txn_cancel_t::RUNNING && txn->retry_class >= V_RETRY_PIN) {
    // Classes 5-7 complete the chip transaction before asking.
    return go(next, txn->retry_class >= V_RETRY_RESTART_PIN ? s_emvcomplete : s_retry);
  }
  // Only an approval is MAC-verified; anything else goes to EMV complete.
  return go(next, approved(*txn) ? s_macverify : s_emvcomplete);
}

int post_emvcomplete(v_txn_t* txn, int status, base::NextId* next) {
  // Canceled or timed out: the machine ends and the runner takes the sale back.
  if (txn->canceled != v_txn_cancel_t::RUNNING) return V_SM_DONE;
  if (status != V_SM_DONE) return go(next, s_finish);
  // These retry classes come back from post_loadkeys through EMV complete and now ask for retry.
  if (txn->retry_class >= V_RETRY_RESTART_PIN && txn->retry_class <= V_RETRY_FORCE_INSERT) return go(next, s_retry);
  // A txnstart goes on to cashback, then waits for its finish.
  if (txn->action == V_ACTION_TXNSTART) return go(next, s_cashback);
  if (txn->emv_state & V_EMV_DECLINED_OFFLINE) return go(next, s_finish);
  // Finishes on an offline decline, no approval or no answer; only an answered approval asks for a
  // signature.
  if (!approved(*txn) || txn->srv_state == v_srv_state_t::NO_ANSWER) return go(next, s_finish);
  return go(next, s_signature);
}

// ---- State functions --------------------------------------------------------------------------------

// A txnstart is answered here and waits for its finish; the finish (or a txnrequest) goes on.
int state_waiting(v_txn_t* txn, base::NextId*) {
  // On a txnstart, the first visit refreshes the device's reap time and adds the masked account
  // when v_returnbin is on. It also marks the stage WAITING and answers "Transaction started". A
  // later wake before the finish only waits again. The finish or a txnrequest clears the reap time
  // and pole_ok, then goes on.
  v_devices_t* devices = v_devices();
  if (txn->action == V_ACTION_TXNSTART) {
    if (txn->txnstart_stage >= v_txnstart_stage_t::WAITING) return V_SM_WAIT;  // woken before its finish
    if (devices) devices->update_reap_time(txn->device_uid);
    if (v_returnbin()) {
      if (const auto account = v_txn_get_account_masked(*txn, true)) txn->reply.set("account", *account);
    }
    txn->pole_ok = true;
    txn->txnstart_stage = v_txnstart_stage_t::WAITING;
    v_txn_set_result(*txn, v_errcode_t::SUCCESS, "Transaction started");
    return V_SM_WAIT;
  }
  if (devices) devices->clear_reap_time(txn->device_uid);
  txn->pole_ok = false;
  // "Transaction started" was the start's answer, not an approval: the finish answers on its own.
  if (txn->result == v_errcode_t::SUCCESS && !approved(*txn)) txn->result = v_errcode_t::FAILURE;
  return V_SM_NEXT;
}

// The last state of both sale machines: receipt data is added whatever the result.
int state_finishing(v_txn_t* txn, base::NextId*) {
  v_txn_add_receipt_data(*txn);
  return V_SM_NEXT;
}

// ---- "Transaction - GUI" ----------------------------------------------------------------------------

int post_gui_cardtype(v_txn_t*, int status, base::NextId* next) {
  // A done card type continues with the next registered state; anything else finishes.
  return status == V_SM_DONE ? V_SM_NEXT : go(next, s_finish);
}

// A failed key load forgets the load and finishes.
int post_gui_loadkeys(v_txn_t* txn, int status, base::NextId* next) {
  if (status != V_SM_DONE) {
    v_txn_forget_load(*txn);
    return go(next, s_finish);
  }
  if (txn->canceled == v_txn_cancel_t::RUNNING) {
    // Unlike post_loadkeys there is no EMV complete here: AUTO through RESTART restart mid-sale
    // from s_reset, while the PIN classes and FORCE_INSERT go to MAC verification.
    if (txn->retry_class >= V_RETRY_AUTO && txn->retry_class <= V_RETRY_RESTART) {
      v_txn_restart_mid(*txn);
      return go(next, s_reset);
    }
    if (txn->retry_class == V_RETRY_PIN || txn->retry_class == V_RETRY_PIN_LAST ||
        txn->retry_class == V_RETRY_FORCE_INSERT) {
      return go(next, s_macverify);
    }
  }
  return go(next, approved(*txn) ? s_macverify : s_finish);
}

// ---- "Transaction reset" ----------------------------------------------------------------------------

bool pre_reset_removal(v_txn_t* txn, int* status, base::NextId*) {
  // Only a contact chip read runs the removal prompt; otherwise the step is skipped with status
  // NEXT.
  if (v_txn_read_by_chip(*txn) && !v_txn_read_contactless(*txn)) {
    *status = V_SM_NEXT;
    return false;
  }
  return true;
}

bool pre_reset_clear(v_txn_t* txn, int* status, base::NextId*) {
  // When no card was read, the clear is skipped and the reset machine ends DONE there.
  if (txn->card_read != 0) return true;
  *status = V_SM_DONE;
  return false;
}

// Restores the record to the sale's start state, ending the reset machine.
int state_reset(v_txn_t* txn, base::NextId*) {
  v_txn_restart_start(*txn);
  return V_SM_DONE;
}

}  // namespace

v_sm_def_t v_create_state_machine_txnreset() {
  // States are registered in the order 1, 3, 2: removal, screen clear, then the state reset.
  return v_sm_builder("Transaction reset")
      .add_sub_machine(1, "Waiting for card removal", v_create_state_machine_removecard(), pre_reset_removal, post_next)
      .add_sub_machine(3, "Clearing the screen", v_create_state_machine_clearscreen(), pre_reset_clear, post_next)
      .add_state(2, "Resetting transaction state", state_reset)
      .build();
}

v_sm_def_t v_create_state_machine_txn() {
  // One wait machine definition serves both s_wait and s_wait_then_waiting.
  const v_sm_def_t wait = v_create_state_machine_waitmessage();
  // The tip sub-machine appears twice, gated by pre hooks so a txnrequest asks at s_tip and a
  // finish at s_tip_finish.
  return v_sm_builder("Transaction")
      .add_sub_machine(s_load, "Checking device load data", v_create_state_machine_device_load())
      .add_sub_machine(s_tip, "Requesting tip", v_create_state_machine_tip(), pre_txnrequest_only)
      .add_sub_machine(s_reset, "Starting transaction", v_create_state_machine_txnreset(), nullptr, post_to_cardentry)
      .add_sub_machine(s_wait, "Displaying wait message", wait, nullptr, post_wait)
      .add_sub_machine(s_wait_then_waiting, "Displaying wait message", wait, nullptr, post_to_waiting)
      .add_sub_machine(s_fallback, "Displaying entry failure message", v_create_state_machine_fallbackmessage(), nullptr,
                       post_fallback)
      .add_sub_machine(s_retry, "Asking for retry", v_create_state_machine_confirmretry(), nullptr, post_retry)
      .add_sub_machine(s_cardentry, "Requesting account information", v_create_state_machine_cardentry(), nullptr,
                       post_cardentry)
      .add_sub_machine(s_cardtype, "Requesting card type", v_create_state_machine_cardtype(), pre_cardtype,
                       post_cardtype)
      .add_sub_machine(s_cardclass, "Requesting card class", v_create_state_machine_cardclass(), pre_cardclass,
                       post_cardclass)
      .add_sub_machine(s_zip, "Requesting zip code", v_create_state_machine_device_reqzip(), nullptr, post_zip)
      .add_sub_machine(s_pin, "Requesting PIN", v_create_state_machine_pin(), nullptr, post_pin)
      .add_sub_machine(s_seccode, "Requesting security code", v_create_state_machine_seccode(), nullptr, post_seccode)
      .add_sub_machine(s_emvcontinue, "Continuing EMV payment", v_create_state_machine_payment_device_continue(),
                       nullptr, post_emvcontinue)
      .add_sub_machine(s_cashback, "Requesting cashback", v_create_state_machine_cashback(), nullptr, post_cashback)
      .add_state(s_waiting, "Waiting...", state_waiting)
      .add_sub_machine(s_tip_finish, "Requesting tip", v_create_state_machine_tip(), pre_txnfinish_only)
      .add_sub_machine(s_confirmamount, "Confirming amount", v_create_state_machine_confirmamount(), pre_confirmamount,
                       post_confirmamount)
      .add_sub_machine(s_confirmfood, "Confirming food amount", v_create_state_machine_confirmfood(), pre_confirmfood,
                       post_confirmfood)
      .add_sub_machine(s_macgen, "Generating MAC", v_create_state_machine_macgen(), nullptr, post_macgen)
      .add_sub_machine(s_cardsend, "Sending transaction data", v_create_state_machine_cardsend(), nullptr, post_next)
      .add_sub_machine(s_loadkeys, "Loading device keys", v_create_state_machine_loadkeys(), nullptr, post_loadkeys)
      .add_sub_machine(s_macverify, "Verifying MAC", v_create_state_machine_macverify(), nullptr, post_next)
      .add_sub_machine(s_emvcomplete, "Processing EMV complete operation", v_create_state_machine_emvcomplete(),
                       nullptr, post_emvcomplete)
      .add_sub_machine(s_signature, "Requesting signature", v_create_state_machine_signature(), nullptr, post_to_finish)
      .add_sub_machine(s_emvcancel, "Canceling EMV operation", v_create_state_machine_emvstartcancel(), nullptr,
                       post_next)
      .add_state(s_finish, "Finishing", state_finishing)
      .build();
}

v_sm_def_t v_create_state_machine_txn_gui() {
  const v_sm_def_t wait = v_create_state_machine_waitmessage();
  // Registers no device load, tip, fallback, retry, class, zip, PIN or EMV states. Card entry, the
  // send and key loading carry their own status categories.
  return v_sm_builder("Transaction - GUI")
      .add_sub_machine(s_reset, "Starting transaction", v_create_state_machine_txnreset(), nullptr, post_to_cardentry)
      .add_sub_machine(s_wait, "Displaying wait message", wait, nullptr, post_wait)
      .add_sub_machine(s_wait_then_waiting, "Displaying wait message", wait, nullptr, post_to_waiting)
      .add_sub_machine(s_cardentry, "Requesting account information", v_create_state_machine_cardentry(), nullptr,
                       post_cardentry, nullptr, v_cat(v_status_t::CARD))
      .add_sub_machine(s_cardtype, "Requesting card type", v_create_state_machine_cardtype(), pre_cardtype,
                       post_gui_cardtype)
      .add_state(s_waiting, "Waiting...", state_waiting)
      .add_sub_machine(s_macgen, "Generating MAC", v_create_state_machine_macgen(), nullptr, post_macgen)
      .add_sub_machine(s_cardsend, "Sending transaction data", v_create_state_machine_cardsend(), nullptr, post_next,
                       nullptr, v_cat(v_status_t::TREVALA))
      .add_sub_machine(s_loadkeys, "Loading device keys", v_create_state_machine_loadkeys(), nullptr,
                       post_gui_loadkeys, nullptr, v_cat(v_status_t::DEVICELOAD))
      .add_sub_machine(s_macverify, "Verifying MAC", v_create_state_machine_macverify(), nullptr, post_next)
      .add_state(s_finish, "Finishing", state_finishing)
      .build();
}
