// "Card request" (CARD, v_action cardrequest): reads a card that is not a payment card (a
// loyalty card) and returns its data to the POS. The payment server is asked for the card
// type; only a card it does not know ("unknown") is returned, with NONFINANCIAL "non-financial
// data returned". NONFINANCIAL is not an approval.
//
//   1 "Starting card request"    refused unless vantrel/unsupportedcard allows card requests
//   2 "Requesting swipe"         "Swipe" (service/flows/swipe.h); clear track data required
//   3 "Sending data"             "Trevala" with "action" "cardtype" and the track data
//   4 "Finishing card request"   the server's "cardtype" decides
#pragma once

#include "service/flows/sm_convention.h"

v_sm_def_t v_create_state_machine_cardrequest();

// The unsupported-card reply: every card data key in clear text goes into the reply with
// "verbiage" "non-financial data returned"; result NONFINANCIAL, outcome card data returned.
// The card-class step uses it as well.
void v_state_cardclass_unsupportedcard_response(v_txn_t& txn);
