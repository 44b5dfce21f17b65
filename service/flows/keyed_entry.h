// Keyed entry of a card number, on the terminal or in the desktop dialog.
//
// "Key" (KEYED), inserted 1, 3, 2: 1 "Starting keyed entry" goes to 3 "Requesting keyed entry"
// ("Key - GUI") when the record holds the dialog, the dialog offers keyed entry and there is no
// terminal or the flag guionly is set; otherwise to 2 "Requesting keyed entry" ("Key -
// device"), which without a terminal fails at once.
//
// "Key - device": 1-3 "Requesting keyed entry": KD_dev_keyed with v_keyed_verify_bits, wait,
// the result into the card data.
// "Key - GUI": 1 "Requesting keyed entry" shows the dialog's keyed page (v_keyed_gui_fields,
// the POS request's "account", "expdate" and "zip" as initial values); 2 "Waiting for keyed
// entry" takes the entry, drops the POS keys the entry replaced and merges it into the card data.
#pragma once

#include <cstdint>

#include "service/flows/sm_convention.h"

v_sm_def_t v_create_state_machine_key();
v_sm_def_t v_create_state_machine_key_device();
v_sm_def_t v_create_state_machine_key_gui();

// The terminal's keyed-verify bits (KD_KEYEDVERIFY_): expiry unless the request allows GIFT,
// CVV with the flag cvv, zip with the flag avs.
std::uint32_t v_keyed_verify_bits(const v_txn_t& txn);
// The dialog's field mask (V_GUI_KEYED_): card number and expiry unless the card class is
// GIFT, zip with avs, CVV with cvv, gift PIN with giftpin.
int v_keyed_gui_fields(const v_txn_t& txn);
