// "Passthrough MAC": a pass-through whose request carries a MAC the terminal makes over the
// payment server's MAC data.
//
// 1 "Checking device load"                       the device load
// 2 "Generating MAC"                             MAC generation (the MAC-required flag set);
//                                                a failure ends the machine
// 3 "Sending transaction data"                   the card send
// 4 "Loading MAC keys"                           the answer's keys; a failure forgets the
//                                                terminal's load and ends the machine
// 5 "Checking if automatic retry is necessary"   v_state_check_retry
#pragma once

#include "service/flows/sm_convention.h"

v_sm_def_t v_create_state_machine_passthroughmac();

// Retry class 4 (automatic retry) goes back to MAC generation, so a new MAC and one more send
// are made; anything else ends the machine.
int v_state_check_retry(v_txn_t* txn, base::NextId* next);
