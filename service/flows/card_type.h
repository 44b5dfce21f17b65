// "Card type" (TREVALA): asks the payment server what the card read is, and turns the answer
// into the record's card class and card brand. A debit or EBT class already known for a card
// not read by chip needs no server query.
//
//   1 "Requesting card type"   v_state_cardtype_start
//   2 "Sending data"           "Trevala" ("action" "cardtype" with the card data)
//   3 "Determining card type"  v_state_cardtype_end
//
// Every refusal from the answer or from the card-class rules also sets the reply's "code" DENY
// and its "msoft_code" (v_cardtype_set_result). Nothing here sets SUCCESS.
#pragma once

#include <string_view>

#include "service/flows/sm_convention.h"

v_sm_def_t v_create_state_machine_cardtype();

int v_state_cardtype_start(v_txn_t* txn, base::NextId* next);
int v_state_cardtype_end(v_txn_t* txn, base::NextId* next);

// The result and text, the reply's "code" = "DENY" and "msoft_code" = msoft_code ("UNKNOWN" when
// it is empty or "INT_SUCCESS"); then the receipt keys.
void v_cardtype_set_result(v_txn_t& txn, v_errcode_t code, std::string_view msoft_code, std::string_view text);
