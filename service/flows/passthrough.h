// "Passthrough": sends the POS request to the payment server as it is and answers the server's
// reply.
//
// 1 "Sending data"         the request's keys into srv_req (all but "v_..." and "error...")
// 2 "Sending data"         the send machine; no local timer, the request's "timeout" (30 s
//                          unless given) and the client library's deadline bound it
// 3 "Processing response"  a comma-separated body becomes the CSV reply unchanged; otherwise
//                          the reply is the server's answer, SUCCESS when the server approved
//                          it, TREVALA_ERROR otherwise, with no verbiage of the service's own
#pragma once

#include "service/flows/sm_convention.h"

v_sm_def_t v_create_state_machine_passthrough();
