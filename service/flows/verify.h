// "Verify requested action": the machine that checks a request before its flow runs, and in its
// last state chooses that flow. The dispatcher (service/core/comm_dispatch.h) returns it for
// every request it does not answer itself.
//
//  1 "Starting"                               the request's v_id enters the registry (below)
//  2 "Checking password"                      password check (chkpwd.h)
//  3 "Getting merchant information"           merchant information (merchinfo.h)
//  4 "Dispatching non-transaction requests"   device actions and prompts: their keys, then to 13
//                                             with the deviceonly flags: v_flags deviceonly, and
//                                             delayresponse beside it when the POS gave that
//                                             word (every other word dropped); but a reqinput of
//                                             a phone number without v_device, while a dialog
//                                             is there, with v_flags exactly guionly (the
//                                             dialog's phone page); another known input type
//                                             then: DEVICE_ERROR "Input type not supported by
//                                             GUI"
//  5 "Checking TTID"                          a request naming a "ttid": needs an "action"; asks
//                                             the payment server (6) for its card type when the
//                                             action may carry a MAC and the merchant takes
//                                             Interac; otherwise on to 8
//  6 "Requesting TTID information"            card type by ttid (cardtype_ttid.h)
//  7 "Processing TTID action"                 INTERAC -> txnrequest; MAC required ->
//                                             passthroughmac (the deviceonly flags); else
//                                             passthrough
//  8 "Checking passthrough"                   passthroughmac -> 14 with the deviceonly flags;
//                                             passthrough -> 16 with no flags; others on
//  9 "Verifying requested card class"         v_cardclass known and taken by the merchant
// 10 "Verifying action"                       txnrequest/txnstart: a payment action the user may do
// 11 "Verifying amount"                       txnrequest: the money checks of txn_amounts.h
// 12 "Verifying food amount"                  v_foodamount: money, with an amount, not above it
// 13 "Verifying flags"                        v_flags and their combinations
// 14 "Verifying device"                       device verification
// 15 "Verifying GUI"                          dialog verification
// 16 "Transitioning to processing request"    the flow machine goes into the record's
//                                             next_machine
//
// States 2 and 3 are skipped for a passthrough whose payment action cannot carry a MAC. The
// sub-machines have no post callbacks: one that fails fails the verification with its result.
// Every refusal sets the result and its text (the reply's verbiage) and fails the machine.
//
// The deviceonly flags keep delayresponse because these requests take a terminal: with the word,
// their reply waits until the terminal has been let go, so that a POS that sends its next
// request for the same terminal as soon as it has the reply does not meet DEVICE_INUSE. Flags
// of exactly deviceonly would drop the word and bring that race back.
//
// v_id: a given v_id that is already registered is refused (PENDING_TRAN "Transaction id
// already exists"); a txnstart must give one (INVALID_USE "Transaction id required for
// txnstart"); any other request without one is registered under a drawn "v_int_id:<n>".
#pragma once

#include "service/flows/sm_convention.h"

// v_run_complex_action.
v_sm_def_t v_run_complex_action();
