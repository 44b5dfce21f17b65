// "Card type TTID": asks the payment server for the card type of a transaction it already
// knows, named by the request's "ttid" (the request verification runs it when the request
// names one). The answer is left in the record for the caller.
//
// 1 "Requesting card type"  MISSING_PARAM "Missing parameter: ttid" without a "ttid";
//                           otherwise srv_req "action" = "cardtype", "ttid" = the request's
// 2 "Sending data"          the send machine
#pragma once

#include "service/flows/sm_convention.h"

v_sm_def_t v_create_state_machine_cardtype_ttid();
