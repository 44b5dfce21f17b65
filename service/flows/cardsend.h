// "Card send": the card transaction itself to the payment server, its answer and the retry
// class that the sale's retry question reads.
//
// 1 "Sending transaction data"         v_state_cardsend_start: the payment request from the card
//                                      data and the POS request (the rules below)
// 2 "Sending transaction data"         the send machine; a send that cannot start ends the
//                                      machine done without state 3 (the send set the result)
// 3 "Processing transaction response"  v_state_cardsend_end
//
// The request: card data, then the POS request (no "v_..." key); "amount" is the total of the
// amount, tip and cashback; "action" the EBT-mapped action; on an EBT food card the food amount
// is the amount (and must be above 0 for a food sale or voucher); "tax" never goes with an EBT
// card; "examount" and "cashbackamount" carry the tip and cashback.
//
// The answer: the reply is the server's answer less its keys and issuer data ("tpk", "tak",
// "mac", "macdata", "icc"), which the record keeps. THE RULE: only an approved key=value answer
// to this send ("code" success or auth, any case: v_trevala_code_approves) sets SUCCESS, with
// the reply's "code" AUTH and the outcome approved, so that whatever ends the sale after it
// takes it back; a decline is TREVALA_ERROR with the server's verbiage (at most 255 characters)
// and a retry class. No answer leaves the result as the send left it; when the
// payment may stand at the server (the send timed out, or its answer was lost or unreadable
// after it was written) the outcome is "timed out" and the retry class "no retry": such a
// payment is never sent again.
#pragma once

#include <string_view>

#include "service/flows/sm_convention.h"

// Retry classes (v_txn_t::retry_class).
inline constexpr int V_RETRY_NONE = 0;           // not worked out yet
inline constexpr int V_RETRY_NO = 1;             // no retry
inline constexpr int V_RETRY_PIN = 2;            // PIN again
inline constexpr int V_RETRY_PIN_LAST = 3;       // PIN again, the last time
inline constexpr int V_RETRY_AUTO = 4;           // resend from MAC generation, no question
inline constexpr int V_RETRY_RESTART_PIN = 5;    // start over: bad PIN on a read card
inline constexpr int V_RETRY_RESTART = 6;        // start over
inline constexpr int V_RETRY_FORCE_INSERT = 7;   // start over, chip insertion only

v_sm_def_t v_create_state_machine_cardsend();

int v_state_cardsend_start(v_txn_t* txn, base::NextId* next);
int v_state_cardsend_end(v_txn_t* txn, base::NextId* next);

// What a declined answer's retry class depends on.
struct v_retry_input_t {
  int current = V_RETRY_NONE;  // the class of the previous attempt
  std::string_view phard_code;  // the answer's "phard_code"
  bool keyed = false;           // the POS flag "key"
  bool interac = false;         // card class INTERAC
  bool read_secure = false;     // read by chip or contactless, or the card data are encrypted
};
// The retry class after a declined answer.
int v_cardsend_retry_class(const v_retry_input_t& in);
