// "Canceling transaction" (category CANCEL): what the runner installs after a sale-type request
// was canceled, timed out or lost its POS connection. An approval that came (the send's clean-up
// records one that was in flight) is taken back.
//
// 1 "Cancel"                             the reversal reason becomes "CLERKCANCEL" unless one was
//                                        set ("DELIVERYFAILURE" for a lost POS connection)
// 2 "Loading device keys"                the key-loading mini machine
// 3 "Processing EMV complete operation"  the EMV completion
// 4 "Attempting to reverse transaction"  the reversal
// Each goes on whatever its sub-machine did.
#pragma once

#include "service/flows/sm_convention.h"

v_sm_def_t v_create_state_machine_canceled();
