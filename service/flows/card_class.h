// "Card class" (CARDCLASS): when the card type leaves it open, the cardholder chooses credit,
// debit, EBT or gift on the terminal. What is offered follows the merchant's card types and
// permissions, the action and the terminal's capabilities; a single possible class is taken
// without a prompt.
//
//   1 "Requesting card class"             v_state_cardclass_enter: KD_dev_cardclass
//   2 "Waiting for card class selection"  wait
//   3 "Processing card class selection"   v_state_cardclass_process
#pragma once

#include <cstdint>

#include "service/flows/sm_convention.h"

v_sm_def_t v_create_state_machine_cardclass();

int v_state_cardclass_enter(v_txn_t* txn, base::NextId* next);
int v_state_cardclass_process(v_txn_t* txn, base::NextId* next);

// The card classes (V_CARDCLASS_) of a set of the device library's card-class bits
// (KD_CARDCLASS_); unknown bits are ignored.
v_cardclass_t v_cardclass_from_kd(std::uint32_t kd_bits);
