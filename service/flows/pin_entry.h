// PIN and gift security code on the terminal.
//
// "PIN" (PIN): 1-3 "Requesting PIN": a debit or EBT card not read by chip gets its PIN block
// (KD_dev_pin, DUKPT) for the card's account; a Visa or Mastercard debit card needs the
// merchant's "visadebit" / "mcdebit".
// "Security code" (PIN): 1-3 "Requesting security code": a gift card with the flag giftpin on a
// terminal gets its security code (KD_dev_pin, security code).
#pragma once

#include "service/flows/sm_convention.h"

v_sm_def_t v_create_state_machine_pin();
v_sm_def_t v_create_state_machine_seccode();
