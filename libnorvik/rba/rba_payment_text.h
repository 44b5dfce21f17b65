// Texts a payment shows on an RBA terminal: the pole display's line, the "13." amount message
// and the card request's prompt. Functions of their inputs; the KD_dev_ forms read them from a
// device and its per-operation store.
#pragma once

#include "libnorvik/core/kd_dev.h"

#include <cstdint>
#include <optional>
#include <string>

// The transaction's name in `lang` (none for type 0), then for a non-zero amount " $" and the
// amount with a decimal point: "PURCHASE $10.00", "$5.00". Empty for type 9 (non financial).
std::string KD_rba_pole_text(KD_lang_t lang, std::uint64_t type, std::uint64_t amount);

// "13." then "-" for a refund, reload, cash-out, administrative or non-financial transaction,
// then the amount in cents with at least three digits; a zero amount of a type that shows one
// is sent as 123. Nothing for type 0.
std::optional<std::string> KD_rba_amount_message(std::uint64_t type, std::uint64_t amount);

// The card request's prompt for the interfaces (KD_interface_t bits). A terminal with a pole
// display shows the interface prompt alone; one without shows the transaction and amount above
// it, dropping the transaction's name when the whole would reach 65 bytes. Nothing for a mask
// without a prompt.
std::optional<std::string> KD_rba_card_prompt(KD_lang_t lang, std::uint32_t model, std::uint64_t type,
                                              std::uint64_t amount, std::uint32_t interfaces);

// The pole text of the operation's transaction (keys 5 and 7) as key 39 with the pole variable
// as key 19, for the set-pole-line flow; false on a terminal without pole display.
bool KD_dev_rba_gen_pole_message(KD_dev_t* dev);

// Appends the amount message of the operation's transaction to `buffer`; false with 5
// INVALIDUSE "Failed to determine transaction type" recorded when the type is unknown (0).
bool KD_dev_rba_format_amount_message(KD_dev_t* dev, std::string& buffer);
