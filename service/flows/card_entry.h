// Card entry: reading the card on the terminal (swipe, insert, tap) or in the desktop dialog,
// the hand-over of the amount to a chip card, and the cancel of a started chip operation.
//
// "Card entry" (CARD)
//   1 "Starting card entry"     v_state_cardentry_start: fails after two entries gave no card
//                               data; a card-not-present transaction goes to 3, else 2
//   2 "Requesting card"         "Payment"
//   3 "Requesting keyed entry"  "Key" (service/flows/keyed_entry.h)
//
// "Payment" (CARD), inserted 1, 3, 2: 1 "Starting transaction" goes to 3 "Requesting swipe" (the
// dialog's swipe) when the record holds the dialog, the dialog reads swipes and there is no
// terminal or the flag guionly is set; otherwise to 2 "Requesting card" ("Payment - device").
// Without a terminal and without the dialog the terminal path fails at once.
//
// "Payment - device" (CARD), inserted 1, 2, 3, 4, 5, 6, 7, 9, 10, 8:
//   1 "Requesting card"                      next 3
//   2 "Displaying entry failure message"     "Fallback message"
//   3 "Requesting card"                      v_state_payment_enter: KD_dev_payment_start
//   4 "Requesting card"                      wait
//   5 "Requesting card"                      v_state_payment_process (the result table in the .cpp)
//   6 "Processing card"                      v_state_payment_done
//   7 "Loading device"                       device load of EMV configuration and keys; then 3
//   9 "Displaying entry failure message"     "Fallback message"; then 8
//   8 "Waiting for card removal"             "Card removal"; then 10
//   10 "Processing EMV complete operation"   "EMV complete"; then ask again (3), go on (6) after
//                                            a fallback swipe, or fail
//
// Bounds: a sale asks the terminal for the card 4 times at most (the first read and 3 more,
// whatever each gave), and the card wait (vantrel/cardwait) runs over the whole card entry, each
// read getting what is left of it. A bound reached ends the entry with the last read's result
// ("Max card entry attempts reached: ..." or "Card wait expired: ..."), never with SUCCESS; a
// read whose result would ask again ends it at once, before the fallback message, the removal
// and the EMV completion of an attempt that will not come.
//
// "Payment continue - device", inserted 1, 2, 3, 4, 6, 5: hands the amount and the debit flag
// to a chip card that asked for it ("needcontinue"); 6 the EMV completion, 5 card removal.
//
// "Cancel EMV start": cancels a chip operation that waits for its continue.
//
// None of these steps ever sets SUCCESS: a sale's result is the payment server's.
#pragma once

#include <cstdint>
#include <string>

#include "service/flows/sm_convention.h"

// ---- State ids ------------------------------------------------------------------------------------

// "Payment - device".
inline constexpr base::StateId V_PAY_START = 1;
inline constexpr base::StateId V_PAY_FALLBACK_FIRST = 2;
inline constexpr base::StateId V_PAY_ENTER = 3;
inline constexpr base::StateId V_PAY_WAIT = 4;
inline constexpr base::StateId V_PAY_PROCESS = 5;
inline constexpr base::StateId V_PAY_DONE = 6;
inline constexpr base::StateId V_PAY_LOAD = 7;
inline constexpr base::StateId V_PAY_REMOVAL = 8;
inline constexpr base::StateId V_PAY_FALLBACK = 9;
inline constexpr base::StateId V_PAY_COMPLETE = 10;

// "Payment continue - device".
inline constexpr base::StateId V_CONT_ENTER = 1;
inline constexpr base::StateId V_CONT_WAIT = 2;
inline constexpr base::StateId V_CONT_PROCESS = 3;
inline constexpr base::StateId V_CONT_DONE = 4;
inline constexpr base::StateId V_CONT_REMOVAL = 5;
inline constexpr base::StateId V_CONT_COMPLETE = 6;

// A sale asks the terminal for the card this many times at most, whatever each read gave: the
// first and three more. A terminal that answers at once with a result that asks again (a tap
// the driver cannot use, a bad read) would otherwise keep the sale, and the payment server,
// busy for ever. What a sale may ask of the payment server is counted in reads of it.
inline constexpr std::uint32_t V_CARDENTRY_MAX_READS = 4;

// ---- Machines -------------------------------------------------------------------------------------

v_sm_def_t v_create_state_machine_cardentry();
v_sm_def_t v_create_state_machine_payment();
v_sm_def_t v_create_state_machine_payment_device();
v_sm_def_t v_create_state_machine_payment_device_continue();
v_sm_def_t v_create_state_machine_emvstartcancel();

// ---- States ---------------------------------------------------------------------------------------

int v_state_cardentry_start(v_txn_t* txn, base::NextId* next);
int v_state_payment_enter(v_txn_t* txn, base::NextId* next);
// The stored terminal result of a payment start; the default next is V_PAY_DONE.
int v_state_payment_process(v_txn_t* txn, base::NextId* next);
int v_state_payment_done(v_txn_t* txn, base::NextId* next);
int v_state_payment_continue_enter(v_txn_t* txn, base::NextId* next);
// The stored terminal result of a payment continue; the default next is V_CONT_DONE.
int v_state_payment_continue_process(v_txn_t* txn, base::NextId* next);

// ---- Rules ----------------------------------------------------------------------------------------

// The card wait handed to the terminal, from the setting vantrel/cardwait (seconds): times
// 1000, saturating at the largest signed 64-bit value. No setting, an empty one or one that is
// not a whole number gives all ones (-1): the driver's own default.
std::int64_t v_cardwait_ms(const std::string* setting);
