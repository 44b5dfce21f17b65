// "Zip code - device" (INPUT): asks the cardholder for the zip code on the terminal for a credit
// card with the flag avs, unless it was keyed with the card.
//
//   1 "Checking for zip code entry"  terminal with input capability, avs, not key, CREDIT, no
//                                    "zip" in the card data yet; otherwise done
//   2 "Requesting zip code"          KD_dev_input, zip
//   3 "Requesting zip code"          wait
//   4 "Requesting zip code"          v_state_reqzip_process: "zip" into the card data
#pragma once

#include "service/flows/sm_convention.h"

v_sm_def_t v_create_state_machine_device_reqzip();

int v_state_reqzip_process(v_txn_t* txn, base::NextId* next);
