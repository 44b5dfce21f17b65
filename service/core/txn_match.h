// Requests that act on another running record, found by its v_id: status, cancel, txnfinish
// and devicepolemsg; and the cancel of a running record.
//
// Each handler answers on the record of the request that asked (its result and reply); the
// matched running record is changed only by what the request asks for, never by a failed match.
#pragma once

#include "service/core/txn.h"

// v_txn_get_match_tran: the running record named by the request's "v_id" whose "username"
// (without regard to case) and password (exactly, in constant time) are those of the request;
// nullptr otherwise, with the result set on txn:
//   INVALID_USE "v_id missing or invalid command", UID_NOT_FOUND "No outstanding transaction
//   found", INVALID_PARAM "Authentication mismatch".
v_txn_t* v_txn_get_match_tran(v_txn_t& txn);

// v_txn_do_status: reports the matched record's status: "verbiage", "v_status",
// "v_cancelable" and, for card statuses with a reject reason, "v_represent".
void v_txn_do_status(v_txn_t& txn);
// v_txn_do_cancel: cancels the matched record when it may be canceled.
void v_txn_do_cancel(v_txn_t& txn);
// v_txn_do_pole: sends the request's "v_message" to the pole display of the matched txnstart's
// device.
void v_txn_do_pole(v_txn_t& txn);
// v_txn_transfer_state: hands a txnfinish over to its waiting txnstart record, which then
// answers on the txnfinish's connection; txn itself is left without a connection. Refused on txn
// (which then answers) when the record is no txnstart (INVALID_PARAM "Transaction not eligible
// for finish"), is being canceled (CANCELED "Transaction is canceling": it will answer no one),
// has not answered its start yet (INVALID_USE "Start not complete"), names another action, or
// the finish's flags or amount are refused.
void v_txn_transfer_state(v_txn_t& txn);

// v_txn_set_txn_canceled: how is v_txn_cancel_t::CANCELED or TIMED_OUT. Nothing when already
// canceled. A device operation running on the record's device is canceled and its completion
// resumes the record; otherwise the record's machine is reset to fail and its runner queued.
void v_txn_set_txn_canceled(v_txn_t& txn, v_txn_cancel_t how);
