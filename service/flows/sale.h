// The sale: a txnrequest, or a txnstart and later its txnfinish, from the terminal's load check
// to the finished reply. The verification chooses "Transaction" for a request on a terminal and
// "Transaction - GUI" for one without (or with guionly).
//
// "Transaction" (each state a sub-machine unless noted; "via 4" is the wait message first):
//    1 "Checking device load data"          device load
//    2 "Requesting tip"                     tip, txnrequest only
//    3 "Starting transaction"               reset; then 8
//    4 "Displaying wait message"            then the kept target, else 27
//    5 "Displaying wait message"            then 16
//    6 "Displaying entry failure message"   fallback message; a card that must not fall back:
//                                           FALLBACK_NOTALLOWED; else 8
//    7 "Asking for retry"                   retry question; by retry class: PIN again (12),
//                                           resend (20), start over (3), insert the chip (8)
//    8 "Requesting account information"     card entry; via 4 to 9 (24 after a chip decline)
//    9 "Requesting card type"               card type; no card data: entry again; a swiped chip
//                                           card is asked for again by insertion; then 14 (chip),
//                                           13 (gift), 12 (debit, EBT) or 10
//   10 "Requesting card class"              card class (contactless: CREDIT without asking);
//                                           11, 13 or 12
//   11 "Requesting zip code"                via 4 to 5
//   12 "Requesting PIN"                     15
//   13 "Requesting security code"           15
//   14 "Continuing EMV payment"             via 4 to 20 (24 for txnstart)
//   15 "Requesting cashback"                5
//   16 "Waiting..."                         a txnstart is answered "Transaction started" here
//                                           and waits for its txnfinish
//   17 "Requesting tip"                     txnfinish only
//   18 "Confirming amount"                  txnfinish only, not noconfirm, not EBT food
//   19 "Confirming food amount"             EBT food, not noconfirm
//   20 "Generating MAC" ... 23 "Verifying MAC"  MAC, card send, key loading, MAC check
//   24 "Processing EMV complete operation"  EMV completion
//   25 "Requesting signature"
//   26 "Canceling EMV operation"
//   27 "Finishing"                          receipt data
// The back key at the PIN prompt returns to the card class; at the security code or cashback
// prompt the attempt starts over.
//
// "Transaction - GUI": states 3, 4, 5, 8, 9, 16 and 20-23, 27 of the above, starting at 3;
// a retry starts over at 3.
//
// "Transaction reset" (the start of every attempt): 1 card removal (not for a chip card still
// in the reader), 3 "Clearing the screen" (nothing read yet: the machine ends), 2 "Resetting
// transaction state".
//
// THE RULE: no state here sets SUCCESS except the txnstart's "Transaction started", which is not
// an approval: the finish clears it before anything else runs. A sale's SUCCESS comes from an
// approved card send alone.
#pragma once

#include "service/flows/sm_convention.h"

v_sm_def_t v_create_state_machine_txn();
v_sm_def_t v_create_state_machine_txn_gui();
v_sm_def_t v_create_state_machine_txnreset();
