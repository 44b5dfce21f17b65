// "Passthrough": sends the POS request to the payment server as it is and answers the server's
// reply.
//
// 1 "Sending data"         the request's keys into srv_req (all but "v_..." and "error...")
// 2 "Sending data"         the send machine; no local timer, the request's "timeout" (30 s
//                          unless given) and the client library's deadline bound it
// 3 "Processing response"  a comma-separated body becomes the CSV reply unchanged; otherwise
//                          the reply is the server's answer, SUCCESS when the server approved
//                          it, TREVALA_ERROR otherwise, with no verbiage of the service's own
//
// Once its request has gone to the server, a pass-through can no longer be canceled
// (v_is_cancelable): the POS gets the server's answer. A POS that goes away meanwhile cancels
// it all the same; when the answer was a payment approval with a ttid (the send's clean-up
// records it), the runner then takes it back with the void machine below.
#pragma once

#include "service/flows/sm_convention.h"

v_sm_def_t v_create_state_machine_passthrough();

// "Void" (category REVERSAL): takes back the record's approval (its ttid) with a void carrying
// its reversal reason ("DELIVERYFAILURE" when the POS went away).
// 1 "Sending void"           srv_req "action" = "void", "ttid", "reversal_reason"
// 2 "Sending void"           the send machine ("no fail"); a send that cannot start: not taken
//                            back, the machine fails
// 3 "Parsing void response"  approved (reply state 1): flow flag REVERSED, and the approval is
//                            gone (outcome declined, ttid and reason cleared); otherwise the
//                            approval stands and is left to the operator as the reversal machine
//                            leaves it (v_reversal_not_taken_back). Done either way.
v_sm_def_t v_create_state_machine_passthrough_void();
