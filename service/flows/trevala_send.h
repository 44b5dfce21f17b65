// The machines that send a record's payment-server request and wait for the answer.
//
// Before a send machine runs, the caller fills the record's srv_req (at least "action"). The
// send adds "username", "password" (from the record's secret), the device's information and the
// record's "v_groupid" / "v_version", and "timeout" = "30" when none is given; it ends done
// whatever the server answered, with the answer in the record:
//   srv_state  1 approved ("code" success or auth, or a comma-separated body), 2 not approved,
//              3 no answer (transport error, deadline, local timeout, no connection);
//   srv_resp   the key/value answer, or {"verbiage": why} when there is none;
//   srv_raw    a comma-separated body.
// A send that could not start (no connection, transaction not made or not sent) fails the
// machine. Every failure, and every srv_state 3, sets the result TREVALA_ERROR with the
// verbiage; nothing here ever sets SUCCESS.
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
// "Clean up Trevala": runs when a machine holding a send state is torn down (cancel, timeout,
// reset). One state, 1 "Waiting for response from Trevala": waits for the send in flight, then
// keeps the answer's "ttid" and the outcome (approved on an approved "AUTH", else declined) for
// the reversal, and empties srv_req. The result is left alone.
v_sm_def_t v_create_state_machine_cleanup_trevala();

// ---- States -------------------------------------------------------------------------------------

int v_state_trevala_send(v_txn_t* txn, base::NextId* next);
// Waits while the send is in flight; then empties srv_req for the next send and goes on.
int v_state_trevala_wait(v_txn_t* txn, base::NextId* next);

// ---- Callbacks ------------------------------------------------------------------------------------

void trans_callback(LK_conn& conn, LK_event type, LK_trans* trans);
void trans_timeout_callback(v_txn_t& txn);

// ---- The timer rule ---------------------------------------------------------------------------------

// The local timer of a send in seconds (0: none), by the rules above. `timeout` is the
// request's "timeout" text, absent when the send inserted the default.
std::uint64_t v_trevala_local_timeout_s(const std::string* timeout, std::string_view action, bool passthrough,
                                        bool connected);
