// The cardholder prompts a sale puts on the terminal: tip and cashback selection, amount and
// food-amount confirmation, and the question whether to try a declined card again. Each is a
// device step (enter, wait, process). A prompt the terminal cannot show is skipped; none of
// them sets a result when it goes well (a sale's SUCCESS is the payment server's alone).
//
// "Tip" (category TIP)
//   1 "Checking tip"                   asked only on a terminal (not guionly) with amount
//                                      selection, for a sale at a retail or restaurant merchant,
//                                      with INI tippercent set, no POS "examount" and no notip
//   2 "Requesting tip"                 KD_dev_select_amount kind 1 with the total
//   3 "Waiting for tip selection"
//   4 "Processing tip selection"       a "percent" of the amount, or an "amount" (then also the
//                                      POS request's "examount"); a refusal on the terminal is no
//                                      tip, unless the sale itself was canceled
// "Cashback" (category CASHBACK)
//   1 "Checking cashback configuration" asked only for a debit or EBT cash card on a sale at a
//                                      retail or grocery merchant, with INI cashbackamount set,
//                                      no POS "cashbackamount", no nocashback, not tapped without
//                                      chip, and for a chip card by its CVM result (below)
//   2-3 "Requesting cashback", "Waiting for cashback selection"
//   4 "Processing cashback amount"     above the maximum (INI cashbackmax, 100.00 when unset):
//   5-8 "Showing cashback over max message"  CASHBACK MAX EXCEEDED for 2 s, then asked again
// "Confirm amount"      1-3: "AMOUNT OK? $12.34"; no: CANCELED
// "Confirm food amount" 1-3: "FOOD AMOUNT $5.00" when the food amount is not the total
// "Confirm retry"       1-3: "<why> - RETRY?" in 23 characters, after a decline that may be
//                       tried again; answered no, the sale ends
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/flows/sm_convention.h"

v_sm_def_t v_create_state_machine_tip();
v_sm_def_t v_create_state_machine_cashback();
v_sm_def_t v_create_state_machine_confirmamount();
v_sm_def_t v_create_state_machine_confirmfood();
v_sm_def_t v_create_state_machine_confirmretry();

// ---- The rules, for tests and the fuzz target ---------------------------------------------------------

// The tip of `percent` on `amount_cents`, in hundredths, remainder dropped. None when the percent
// is not a plain decimal number (digits only) or the product does not fit 64 bits.
std::optional<std::uint64_t> v_tip_from_percent(std::uint64_t amount_cents, std::string_view percent);
// An amount the terminal answered in hundredths ("250"): digits only, fitting 64 bits.
std::optional<std::uint64_t> v_prompt_cents(std::string_view text);
// Hundredths as "%llu.%02llu".
std::string v_prompt_money(std::uint64_t cents);

// The cashback decision of a card's chip data ("icc", TLV hex) by its CVM result (tag 9F34).
bool v_cashback_cvm_allows(std::string_view icc, bool contactless);

// The retry question: `text` (the answer's "printdata", else "verbiage", else the error message),
// cut so that it and " -RETRY?" fit 23 characters; "RETRY?" alone when the suffix does not fit.
// `retry_word` is the RETRY message in the terminal's language.
std::string v_retry_prompt(std::string_view text, std::string_view retry_word);
inline constexpr std::size_t V_RETRY_PROMPT_MAX = 23;
