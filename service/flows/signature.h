// "Signature" (category SIGNATURE): decides whether an approved sale needs the cardholder's
// signature, captures it on the terminal when the terminal and the merchant allow it and uploads
// it ("admin" "imageadd"); otherwise the reply's "v_need_signature" = "yes" asks for paper.
//
// 1-3 "Requesting signature"              the need rules (v_sig_needed), KD_dev_signature, and
//                                         its result: a capture that times out (unless
//                                         signaturetimeout is "ignore"), is canceled or fails
//                                         takes the approval back
// 4 "Attempting to reverse transaction"   the reversal; the machine then ends done
// 5 "Processing signature"                no image: "v_need_signature"
// 6, 8 "Sending signature to Trevala"     the upload ("no fail" send)
// 7 "Processing signature response"       uploaded: flow flag SIGCAPTURED; else
//                                         "v_need_signature". The upload never fails the sale.
// A captured image stays in the record: a second run goes straight to the upload.
#pragma once

#include "service/flows/sm_convention.h"

v_sm_def_t v_create_state_machine_signature();

// The need rules for an approved record with a ttid: whether the sale needs a signature at all
// (card-present, industry, action class, chip CVM or PIN bypass against the floor, card class).
bool v_sig_needed(const v_txn_t& txn);
