// The MAC machines of Interac transactions: the terminal MACs data the payment server supplies,
// verifies the MAC of the answer, and loads the MAC keys the answer brings. The server's MAC data
// are Base64 text.
//
// "MAC generate": 1 "Requesting MAC parameters" (nothing to do unless the MAC-required flag is
//   set; "action" "interacmac" with "interacmac" = the POS action), 2 the send, 3 "Processing MAC
//   parameters in response" (KD_dev_macgen over the decoded "macdata"), 4-5 "MACing data" (the
//   terminal's "mac" into the card data).
// "MAC verify": 1-3 "Verifying MAC" (KD_dev_macverify of the answer's MAC and MAC data, only for
//   an approval with the MAC-required flag), 4 "Attempting to reverse transaction": an approval
//   whose MAC is missing or does not verify is reversed with reason "MACFAILURE" and the machine
//   fails.
// "Load MAC keys": 1 the key-loading mini machine (done ends the machine), 2 "Reversing
//   transaction": keys that do not load reverse the approval ("MACFAILURE") and fail the machine.
#pragma once

#include "service/flows/sm_convention.h"

v_sm_def_t v_create_state_machine_macgen();
v_sm_def_t v_create_state_machine_macverify();
v_sm_def_t v_create_state_machine_loadkeys();

// The pre of a reversal after a MAC failure: runs it for an approval with reason "MACFAILURE",
// else skips it failing the holder.
bool v_mac_reversal_pre(v_txn_t* txn, int* status, base::NextId* next);
