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
// reversal machine does. Any other ending frees the send. Every step is logged; nothing of it
// reaches a POS.
//
// Service event-loop thread only.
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
