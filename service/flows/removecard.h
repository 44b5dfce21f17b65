// "Card removal": asks the cardholder to take the card out of the terminal when one may still be
// in it, and repeats the prompt when the terminal times out, three times in all. It never fails
// and never sets a result.
//
//   1 "Waiting for card removal"    asked when the entry fell back (chip malfunction or no
//                                   matching AID), when the result is DEVICE_NOT_LOADED, or when
//                                   the card was read by chip and not contactless and the result
//                                   is not EMV_CARD_REMOVED; then KD_dev_remove_card (done when
//                                   it does not start, or after the third prompt)
//   2 "Waiting for card removal"    wait
//   3 "Processing card removal"     TIMEOUT: once more from 1; anything else: done
//
// Chip reads only come from a terminal: the desktop dialog reads swipes and keyed entries.
#pragma once

#include "service/flows/sm_convention.h"

v_sm_def_t v_create_state_machine_removecard();
