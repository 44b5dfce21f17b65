// Payment sends the service finishes on its own, after their record has given up on them, and
// the one line the operator gets for every payment the service cannot settle.
//
// When the local timer ends a payment send, the record reads "timed out" and goes on, but the
// request may still be at the server, and an approval that comes now would be lost: the POS has
// been told the payment did not complete. So the send is not dropped. It is handed to the
// payment-server link (comm_trevala_adopt) together with what a take-back needs: the user name,
// the password (encrypted), the record's device information and "v_groupid" / "v_version".
// When its answer still comes (before the client library's deadline) and may stand for an
// approval (v_trevala_answer_may_approve, the reading of a record's payment send) with a ttid,
// the service takes the payment back by itself: a "reversal" of that ttid with
// "reversal_reason" "TIMEOUT", and a "void" of it when the reversal is not confirmed, as the
// reversal machine does. Each take-back step counts as done only when its answer confirms it
// (v_trevala_answer_confirms_takeback, the reading of the reversal machine): an answer that
// cannot be read is followed as a refusal, and a void so answered ends in the operator's line.
// An approval without a ttid (a comma-separated body, for one) is left to the operator. A
// decline frees the send. Nothing of it reaches a POS.
//
// At the client library's deadline the payment is written to the operator's log as left
// undone, and the send goes on listening: an answer the server still sends on the same
// connection reaches it (the library's late response), and an approval is then taken back as
// above, with an operator line for the answer and one for the take-back. A payment send of a
// record that ends at the library's deadline (one with no local timer: a pass-through, a
// "timeout" of 0) is handed over to listen the same way. Listening ends with the connection,
// which the client library keeps open while a send listens (its idle close waits), for
// trevala::kLateAnswerWindow after the deadline at most.
//
// What the service cannot bring to an end is written at ERROR to the operator's log
// (v_logging_operator) by v_payment_not_taken_back, with what identifies the payment at the
// server: the action, the record's "v_groupid", the amount sent, the account masked to its last
// four digits, and the ttid when one came, and why. Someone must then check it and void it by
// hand. Every path of the service that leaves a payment so writes this one line: the late sends
// here, the reversal machine (service/flows/reversal.h), a payment whose outcome the send
// machine cannot know (service/flows/trevala_send.h), and a stop that no longer waits.
//
// A stopping service waits for the late sends that still wait for an answer or a take-back
// (startup.h, v_takebacks_awaited), not for those only listening after their deadline; each
// one that ends signals the shutdown request that may wait for them.
//
// Service event-loop thread only (left_unfinished also on the main thread after the loop).
#pragma once

#include <string>
#include <string_view>

#include "libtrevala/lk_conn.h"
#include "libtrevala/lk_trans.h"
#include "service/core/txn.h"

// ---- The operator's line ------------------------------------------------------------------------

// What names a payment at the payment server in the operator's log. No card data: the account
// is masked to its last four digits.
struct v_payment_ident_t {
  std::string action;
  std::string amount;
  std::string groupid;  // the record's "v_groupid"
  std::string account;  // masked
  std::string ttid;     // the approval's; empty when none came
};
// The payment of a record: its last payment send's action and amount, its ttid.
v_payment_ident_t v_payment_ident(const v_txn_t& txn);
// The line, at ERROR: "Payment not taken back: action A, v_groupid G, amount M, account X,
// ttid T: <why>", "(none)" for what is empty.
void v_payment_not_taken_back(const v_payment_ident_t& payment, std::string_view why);

// Reports a record's payment whose outcome is unknown: its send ended with no answer the
// service could read, after it was written to the server (`why` says how; no ttid came to
// reverse it with). Writes the line and marks the record (v_unsettled_t::OUTCOME_UNKNOWN), so
// that its reply says so.
void v_payment_report_unknown(v_txn_t& txn, std::string_view why);

// How a take-back step (a reversal or a void) that did not take the approval back ended, in the
// operator's words: "not sent (<why>)", "unanswered (<why>)", "not confirmed (its answer could
// not be read)", "not approved". `why`, used by the first two only, is the service's own text,
// never the server's verbiage.
enum class v_takeback_end_t {
  NOT_SENT,    // its send could not start
  UNANSWERED,  // no answer came
  UNREADABLE,  // answered, but not in key=value form: the service cannot tell whether it went through
  REFUSED,     // a key=value answer that does not approve it
};
std::string v_takeback_end_text(v_takeback_end_t end, std::string_view why = {});

// Why texts shared by the paths above.
inline constexpr std::string_view V_WHY_STOPPED_BEFORE_ANSWER =
    "the service stopped before its answer came; if it was approved, void it by hand";
// The end of the line of a record's payment whose outcome is unknown.
inline constexpr std::string_view V_WHY_NO_TTID =
    "no ttid to reverse it with: check it with the payment server, void it by hand if it was approved";

// ---- Late sends ---------------------------------------------------------------------------------

// v_trevala_late_watch: takes the record's payment send in flight (srv_trans), whose local
// timer ran out, over; the record no longer holds it.
void v_trevala_late_watch(v_txn_t& txn);
// v_trevala_late_listen: takes over the record's payment send that has just ended at the
// client library's deadline (its transaction is still srv_trans), to listen for a late answer.
// The record's own line is its caller's to write.
void v_trevala_late_listen(v_txn_t& txn);

// An event of a transaction the link keeps for us: handled here (true), or the transaction is
// not one of them (false). trans_callback asks this first.
bool v_trevala_late_event(LK_conn& conn, LK_event type, LK_trans& trans);
// The connection has ended: late answers can no longer come, and the sends that only listened
// for one go.
void v_trevala_late_connection_ended();
