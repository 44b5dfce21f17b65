// Payment sends the service finishes on its own, after their record has given up on them.
//
// When the local timer ends a payment send, the record reads "timed out" and goes on, but the
// request may still be at the server, and an approval that comes now would be lost: the POS has
// been told the payment did not complete. So the send is not dropped. It is handed to the
// payment-server link (comm_trevala_adopt) together with what a take-back needs: the user name,
// the password (encrypted), the record's device information and "v_groupid" / "v_version".
// When its answer still comes (before the client library's deadline) and approves with a
// ttid, the service takes the payment back by itself: a "reversal" of that ttid with
// "reversal_reason" "TIMEOUT", and a "void" of it when the reversal is not approved, as the
// reversal machine does. A decline frees the send. Every step is logged; nothing of it
// reaches a POS.
//
// What the service cannot bring to an end is written at ERROR to the operator's log
// (v_logging_operator), with what identifies the payment at the server: the action, the
// record's "v_groupid", the amount sent, the account masked to its last four digits, and the
// ttid when one came. Someone must then check it and void it by hand:
//   - no answer came: the client library's deadline passed (the request's "timeout" plus 90 s;
//     an answer after it is dropped by the library) or the connection ended under it;
//   - an approval came without a ttid, or neither its reversal nor its void was approved;
//   - the link went (shutdown) while the answer, the reversal or the void was still awaited.
// A stopping service waits for these sends (startup.h, v_takebacks_awaited); each one that ends
// signals the shutdown request that may wait for them.
//
// Service event-loop thread only (left_unfinished also on the main thread after the loop).
#pragma once

#include "libtrevala/lk_conn.h"
#include "libtrevala/lk_trans.h"
#include "service/core/txn.h"

// v_trevala_late_watch: takes the record's payment send in flight (srv_trans) over; the record
// no longer holds it.
void v_trevala_late_watch(v_txn_t& txn);

// An event of a transaction the link keeps for us: handled here (true), or the transaction is
// not one of them (false). trans_callback asks this first.
bool v_trevala_late_event(LK_conn& conn, LK_event type, LK_trans& trans);
