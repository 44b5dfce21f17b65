// "Transaction done": run by the device-done machine after a card request or a sale on a
// terminal. It remembers the transaction's terminal keys, adds the receipt data, shows the
// outcome on the terminal for two seconds and waits for the card to be taken out.
//
//   1 "Finishing"                   only for txnrequest, txnstart, txnfinish and cardrequest
//                                   (others: done). The answer's "tpk" and "tak" are kept for
//                                   the terminal's serial number, the receipt data added. On a
//                                   terminal with the free-text display: a canceled or timed-out
//                                   transaction loses "v_need_signature" and reads CANCELED
//                                   "Canceled" or TIMEOUT "Timeout"; the message below is shown
//                                   (to 5 when the terminal cannot show it)
//   2 "Finishing"                   wait
//   3 "Finishing"                   the result is dropped
//   4 "Showing message"             the delay machine (prompts.h)
//   5 "Waiting for card removal"    card removal (removecard.h), whatever it does
#pragma once

#include "libnorvik/core/kd_msg.h"
#include "service/flows/sm_convention.h"

// The message that ends a transaction on the terminal:
//   card data returned to the POS        DATA SENT TO POS
//   approved                             THANK YOU for an administrative action, else APPROVED
//   at a merchant that takes Interac     CANCELED when canceled, TRANSACTION NOT APPROVED when
//                                        the issuer declined, else TRANSACTION NOT COMPLETED
//   otherwise by result code             BAD READ, DECLINED BY CARD, CARD NOT SUPPORTED, NOT
//                                        LOADED, FALLBACK NOT SUPPORTED, CANCELED; DECLINED for
//                                        any other declined transaction; else TRANSACTION NOT
//                                        COMPLETED
KD_msg_t v_txndone_message(const v_txn_t& txn);

v_sm_def_t v_create_state_machine_txndone();
