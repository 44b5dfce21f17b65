// "EMV complete" (category EMVCOMPLETE): hands the payment server's issuer data to the chip card,
// takes back an approval the card refuses, and sends the final EMV data to the server.
//
// 1-3 "Informing device of transaction outcome"  KD_dev_payment_complete with the issuer data
//                                                 ("8A025A33", unable to go online, for a
//                                                 store-and-forward approval) and its result
//                                                 (the table in the .cpp)
// 4 "Attempting to reverse transaction"           the reversal, for an approval; then 7
// 5 "Sending final EMV data"                      "emvcomplete" with the ttid and chip data, or
//                                                 the whole card and POS data after an offline
//                                                 decline or a chip malfunction
// 6 "Sending data to Trevala"                     the send; it never changes the sale's result
// 7 "Processing response for final EMV data"      receipt keys; fails when a device step failed
//
// For txnstart, or a card read contactless, the completion's result is not used; a txnstart
// whose completion does not start ends at once.
#pragma once

#include "service/flows/sm_convention.h"

// The issuer data of a store-and-forward approval: tag 8A, "Z3" (unable to go online).
inline constexpr std::string_view V_EMV_SAF_ISSUER_DATA = "8A025A33";

v_sm_def_t v_create_state_machine_emvcomplete();

// State 3: the completion's result (the record's stored device result) decides: the final data
// (next 5), or the reversal (next 4, the default) with its reason and result; done for txnstart
// and contactless.
int v_state_emv_complete_process(v_txn_t* txn, base::NextId* next);
