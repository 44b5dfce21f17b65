// "Reversal" (category REVERSAL): takes back the record's approval when a later step fails or
// the sale is canceled: by "reversal" for a credit card, by "void" otherwise and when the
// reversal is not approved.
//
// 1 "Starting reversal"                         a MACFAILURE reversal of an answer that brought
//                                               MAC keys puts the terminal's stored pair back
//                                               first (2), else 3
// 2 "Checking if MAC keys need to be reverted"  the key-loading mini machine; always on
// 3 "Attempting to reverse transaction"         nothing approved, or an approval already left
//                                               to the operator: done (the reply keeps its
//                                               code); no POS action: reversal done; no ttid:
//                                               not taken back; else 4 (credit) or 7
// 4-6 "Sending reversal" ... "Parsing reversal response"
// 7-9 "Sending void" ... "Parsing void response"
//
// THE RULE: only an approved reversal or void sets the flow flag REVERSED, and ends "reversal
// done" (code DENY, the ttid forgotten): approved by a key=value answer whose code confirms it
// (v_trevala_answer_confirms_takeback). When neither is approved (refused, answered in a form
// that cannot be read, unanswered, or a send that could not start, which fails the machine),
// the approval stands: the payment is "not taken back". The operator's log gets its line
// (v_payment_not_taken_back, trevala_late.h) with the reversal reason and how each step ended
// (v_takeback_end_text, the words the late sends use too), the record keeps the ttid and is
// marked (v_unsettled_t::NOT_TAKEN_BACK), so its reply says so with the ttid the clerk voids it
// by, and nothing tries to take it back again. Either way the sale goes no further as approved
// (outcome declined). While a take-back is under way the record counts as a pending take-back
// for a stopping service (v_takeback_mark_t).
#pragma once

#include "service/flows/sm_convention.h"

v_sm_def_t v_create_state_machine_reversal();

// The reversal data of srv_req: "ttid", "reversal_reason" when set, and with chip data "icc"
// with "e_trackdata" and "e_id" when present.
void v_reversal_load_data(v_txn_t& txn);
// The approval is gone: reason cleared, outcome declined, the reply's receipt codes and "auth"
// removed and its "code" DENY, the ttid forgotten, the server answer's "rcpt_" keys dropped.
void v_reversal_done(v_txn_t& txn);
// A take-back step (`step` "reversal" or "void") did not take the approval back: how it ended
// (not sent, unanswered and why, not approved, or not confirmed because its answer could not be
// read) is noted for the operator's line.
void v_reversal_note_step(v_txn_t& txn, std::string_view step, bool sent);
// The approval stands: the operator's line, the record marked NOT_TAKEN_BACK with its ttid
// kept, reason cleared, outcome declined.
void v_reversal_not_taken_back(v_txn_t& txn);
// The last take-back step failed: v_reversal_note_step, then v_reversal_not_taken_back.
void v_reversal_step_failed(v_txn_t& txn, std::string_view step, bool sent);
// After a void's send step: a void that could not even start fails the machine, and the
// approval stands.
int v_reversal_post_void_send(v_txn_t* txn, int status, base::NextId* next);

// Sets the reason of a reversal a failing step asks for. A step that fails because the
// transaction itself was canceled (its device operation ended CANCEL) keeps the reason the
// cancel set ("DELIVERYFAILURE" for a lost POS connection; "CLERKCANCEL" when none was set), so
// the server learns why the sale was taken back.
void v_reversal_set_reason(v_txn_t& txn, std::string_view reason);
