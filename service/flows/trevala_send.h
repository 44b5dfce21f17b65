// The machines that send a record's payment-server request and wait for the answer.
//
// Before a send machine runs, the caller fills the record's srv_req (at least "action"). The
// send adds "username", "password" (from the record's secret), the device's information and the
// record's "v_groupid" / "v_version", and "timeout" = "30" when none is given; it ends done
// whatever the server answered, with the answer in the record:
//   srv_state  APPROVED, read by the send's kind: a take-back ("reversal", "void") only by
//              v_trevala_answer_confirms_takeback, any other send by
//              v_trevala_answer_may_approve; NOT_APPROVED (also not sent); NO_ANSWER (transport
//              error, deadline, local timeout, no connection);
//   srv_resp   the key/value answer, or {"verbiage": why} when there is none;
//   srv_raw    a comma-separated body.
// A send that could not start (no connection, transaction not made or not sent) fails the
// machine.
//
// THE RULE: the send machine reports; it never decides the payment. Every send of a record
// (the card send, a password check, an EMV completion, a signature upload, a reversal) goes
// through these machines, and the record may already hold an approval when one of them runs.
//   - The send, its wait state, the local timer and every failure write only the send's own
//     state and answer (srv_state, srv_resp, srv_raw). They never write the outcome or the
//     ttid, and they set the result TREVALA_ERROR (with the answer's verbiage) only while the
//     record is not approved: an approved record keeps its SUCCESS whatever a later send does.
//     Sends that follow the payment ("emvcomplete", the "imageadd" upload, "reversal", "void")
//     never set it: their failure only has the effect their caller gives it.
//     Nothing here ever sets SUCCESS.
//   - The clean-up (a machine holding a send state torn down by a cancel, a timeout or a
//     failure) waits for the send in flight. Only for a payment send it then upgrades the
//     record: it takes the answer's ttid when the record has none, and marks the outcome
//     approved when the answer's "code" approves (v_trevala_code_approves), as the card send
//     reads it on time; an answer that is no key=value answer makes it a payment whose outcome
//     is unknown (v_trevala_end_raw_answer_unknown), as the card send does. It never downgrades
//     an approved outcome and never replaces a ttid; the caller's states decide everything else
//     from the answer. A reversal or void torn down in flight
//     whose answer confirms it counts as the reversal done (flow flag REVERSED), so nothing
//     takes the approval back a second time; any other answer leaves the approval to be taken
//     back.
//   - Payment sends are those whose "action" is a payment action (v_trevala_send_kind):
//     sale-type, return-type, balance, avsonly, activation, cashout; reversal and void are
//     take-backs. The record remembers in srv_payment whether its last send was a payment
//     send, and in payment_sent that one has gone to the server.
//   - Unknown is not declined. A payment send that was written and then lost (the connection
//     dropped, the client library's deadline) ends as the local timer ends a send, srv_state
//     NO_ANSWER with "code" "timeout", which the callers read as "timed out", never as a
//     decline; but no ttid came to reverse it with, so its "verbiage" is
//     V_VERBIAGE_OUTCOME_UNKNOWN, the operator's log gets the payment's line and the record is
//     marked (v_trevala_end_send_unknown, v_payment_report_unknown). One that ended at the
//     library's deadline is still listened for: an approval that comes on the same connection
//     is taken back. A send that never left (no connection) is a plain failure: srv_state
//     NO_ANSWER with the client library's text.
//   - A payment send whose local timer ran out after it was written is not dropped: the link
//     keeps it, and an approval with a ttid that still comes is reversed with reason "TIMEOUT"
//     (service/flows/trevala_late.h); its verbiage is "Transaction timeout". The record, which
//     never learns how it ended, notes it (payment_watched): a cancel that ends the record then
//     answers that the outcome is unknown (v_txn_write_reply). One still waiting for the
//     connection is withdrawn.
//   - A stop that no longer waits (v_trevala_stop_waiting) ends every send in flight at once
//     and starts none: a written payment send as an unknown outcome, any other send as
//     NO_ANSWER "Vantrel is shutting down" (a take-back then leaves its approval to the
//     operator, service/flows/reversal.h).
//
// Time limits. The local timer, in seconds, from the request's "timeout" T (capped at 86400):
//   no "timeout" given: 5 for chkpwd, cardtype, admin and emvcomplete, 75 for any other action;
//   "timeout" given: T + 45, and none when T is 0;
//   20 more while the connection is not up yet;
//   none for pass-through records (passthrough, passthroughmac).
// Whatever the local timer, the client library ends the send at its own deadline (T + 90 s,
// 120 s when T is 0 or not a number), so every send ends.
//
// Callbacks: trans_callback is the connection's event callback (given to
// comm_trevala_setup_conn); trans_timeout_callback must be the transaction registry's
// srv_timeout hook (the record's srv_timer calls it). Both run on the service loop, stop the
// other's part (timer or transaction) and queue the record's runner. A record destroyed while
// its send is in flight frees the transaction with it, and no callback reaches it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "libtrevala/lk_conn.h"
#include "libtrevala/lk_trans.h"
#include "service/flows/sm_convention.h"

// ---- Machines -----------------------------------------------------------------------------------

// "Trevala" (category TREVALA): 1 "Sending data to Trevala" start, 2 "Sending data to Trevala"
// v_state_trevala_send with the "Clean up Trevala" clean-up, 3 "Waiting for response from
// Trevala" v_state_trevala_wait.
v_sm_def_t v_create_state_machine_trevala();
// "Trevala - no fail": the same states as "Sending data", "Sending data", "Waiting for response
// from Trevala".
v_sm_def_t v_create_state_machine_trevala_nofail();
// "Clean up Trevala": one state, 1 "Waiting for response from Trevala": waits for the send in
// flight, upgrades the record after a payment send (the rule above) and empties srv_req.
v_sm_def_t v_create_state_machine_cleanup_trevala();

// ---- States -------------------------------------------------------------------------------------

int v_state_trevala_send(v_txn_t* txn, base::NextId* next);
// Waits while the send is in flight; then empties srv_req for the next send and goes on.
int v_state_trevala_wait(v_txn_t* txn, base::NextId* next);

// ---- Callbacks ------------------------------------------------------------------------------------

void trans_callback(LK_conn& conn, LK_event type, LK_trans* trans);
void trans_timeout_callback(v_txn_t& txn);

// Ends the record's payment send, written to the server, as one whose outcome is unknown: the
// send's answer reads "timed out" (srv_state NO_ANSWER, code "timeout", the unknown-outcome
// verbiage); then v_payment_report_unknown with `why` writes the operator's line and marks the
// record.
void v_trevala_end_send_unknown(v_txn_t& txn, std::string_view why);

// A payment send answered with no key=value answer (srv_raw: a comma-separated body, or text of
// neither form) may have been approved, with no ttid to take it back by: the answer is wiped and
// the send ends with v_trevala_end_send_unknown, the operator's line naming the answer's shape
// and size, never its text. False, and nothing changed, when srv_raw is empty.
bool v_trevala_end_raw_answer_unknown(v_txn_t& txn);

// A stop no longer waits for the payment server (a second stop signal, or the stop's time
// limit; startup.h v_takebacks_given_up): the send in flight of every record of `registry`
// (may be null) ends now, as the rule above says, and the link's late sends are abandoned,
// each left undone written to the operator's log. Service loop.
void v_trevala_stop_waiting(v_txn_registry_t* registry);

// ---- The rules ------------------------------------------------------------------------------------

enum class v_trevala_send_kind_t {
  other,     // password check, card type, admin, EMV completion, MAC data, key loads ...
  payment,   // moves money or checks a card: its approval and ttid are the record's
  takeback,  // "reversal" and "void": take an approval back
};
// The kind of a send with this "action" (any case).
v_trevala_send_kind_t v_trevala_send_kind(std::string_view action);

// The two readings of an answer. `code` is read only for a key=value answer.
//
// Does a key=value answer's "code" approve: success or auth (any case). A payment server answers
// an approval with either word, so a payment so answered stands at the server wherever the
// service reads it: on time (the card send's SUCCESS), torn down in flight (the clean-up above)
// and late (trevala_late.h); and either word confirms a take-back. The password check keeps its
// own reading (AUTH only).
bool v_trevala_code_approves(std::string_view code);
// May this answer stand for an approval: an approving "code", or a comma-separated body, which
// cannot be read as a decline. The reading of a payment, on time (srv_state of a record's send)
// or late (trevala_late.h, where such an answer is taken back). On time the card send reads
// further: a comma-separated body leaves the outcome unknown, with no ttid to take it back by.
bool v_trevala_answer_may_approve(LK_response_type type, std::string_view code);
bool v_trevala_answer_may_approve(const LK_trans& trans);
// Does this answer confirm the take-back: a key=value answer whose "code" approves
// (v_trevala_code_approves). The reading of a "reversal" or "void", a record's own or a late send's: an answer
// that cannot be read leaves the approval standing, and the next step (the void, or the
// operator's line) follows as after a refusal.
bool v_trevala_answer_confirms_takeback(LK_response_type type, std::string_view code);
bool v_trevala_answer_confirms_takeback(const LK_trans& trans);

// The local timer of a send in seconds (0: none), by the rules above. `timeout` is the
// request's "timeout" text, absent when the send inserted the default.
std::uint64_t v_trevala_local_timeout_s(const std::string* timeout, std::string_view action, bool passthrough,
                                        bool connected);
