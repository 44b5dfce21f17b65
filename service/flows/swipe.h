// The non-financial swipe of a card request, on the terminal or in the desktop dialog, and the
// dialog's swipe that a payment takes instead of the terminal.
//
// "Swipe" (CARD), inserted 1, 3, 2: 1 "Request swipe" goes to 3 "Requesting swipe" ("Swipe -
// GUI") when the record holds the dialog, the dialog reads swipes and there is no terminal;
// else to 2 "Requesting swipe" ("Swipe - device").
//
// "Swipe - device": 1-3 "Requesting swipe": KD_dev_nonfinancial_swipe, wait,
// v_state_swipe_process.
//
// "Swipe - GUI": 1 "Requesting swipe" shows the dialog's swipe page (with the dialog clean-up);
// 2 "Waiting for swipe" takes the swipe into the card data.
#pragma once

#include "service/flows/sm_convention.h"

v_sm_def_t v_create_state_machine_swipe();
v_sm_def_t v_create_state_machine_swipe_device();
v_sm_def_t v_create_state_machine_swipe_gui();

// The stored terminal result of the non-financial swipe.
int v_state_swipe_process(v_txn_t* txn, base::NextId* next);
