// "Reversal" (category REVERSAL): takes back the record's approval when a later step fails or
// the sale is canceled: by "reversal" for a credit card, by "void" otherwise and when the
// reversal is not approved.
//
// 1 "Starting reversal"                         a MACFAILURE reversal of an answer that brought
//                                               MAC keys puts the terminal's stored pair back
//                                               first (2), else 3
// 2 "Checking if MAC keys need to be reverted"  the key-loading mini machine; always on
// 3 "Attempting to reverse transaction"         nothing approved: done (the reply keeps its
//                                               code); no ttid or no POS action: reversal done;
//                                               else 4 (credit) or 7
// 4-6 "Sending reversal" ... "Parsing reversal response"
// 7-9 "Sending void" ... "Parsing void response"
//
// THE RULE: only an approved reversal or void sets the flow flag REVERSED. A reversal whose
// send cannot start fails the machine and leaves the sale's result as the failing step set it;
// a void that is not approved still ends "reversal done" (code DENY, no REVERSED), and the reply
// keeps the sale's "ttid" so the POS can see that the approval may stand.
#pragma once

#include "service/flows/sm_convention.h"

v_sm_def_t v_create_state_machine_reversal();

// The reversal data of srv_req: "ttid", "reversal_reason" when set, and with chip data "icc"
// with "e_trackdata" and "e_id" when present.
void v_reversal_load_data(v_txn_t& txn);
// The approval is gone: reason cleared, outcome declined, the reply's receipt codes and "auth"
// removed and its "code" DENY, the ttid forgotten, the server answer's "rcpt_" keys dropped.
void v_reversal_done(v_txn_t& txn);

// Sets the reason of a reversal a failing step asks for. A step that fails because the
// transaction itself was canceled (its device operation ended CANCEL) keeps the reason the
// cancel set ("DELIVERYFAILURE" for a lost POS connection; "CLERKCANCEL" when none was set), so
// the server learns why the sale was taken back.
void v_reversal_set_reason(v_txn_t& txn, std::string_view reason);
