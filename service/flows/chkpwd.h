// "Check password": asks the payment server whether the request's username and password are
// good (the request verification and the service's own requests use it).
//
// 1 "Checking password"  srv_req "action" = "chkpwd"
// 2 "Checking password"  the send machine
// 3 "Checking password"  goes on when the server approved with "code" AUTH; otherwise
//                        TREVALA_ERROR with the answer's verbiage ("Could not validate user"
//                        when it has none) and the machine fails.
#pragma once

#include "service/flows/sm_convention.h"

v_sm_def_t v_create_state_machine_chkpwd();
