// The keys of the XPI driver in the device's per-operation store: entry points write them,
// flows read them, KD_dev_xpi_clear_state removes them.
#pragma once

#include "base/store.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum KD_xpi_key_t : std::uint64_t {
  KD_XPI_KEY_CLESS_CHIP = 1,       // bool: the current card was read contactless as a chip
  KD_XPI_KEY_CARD_TLV = 2,         // text: TLV of the current card entry
  KD_XPI_KEY_ICC_RESPONSE = 3,     // text: the host's ICC response TLV (payment complete)
  KD_XPI_KEY_UNABLE_ONLINE = 4,    // bool: the host could not be reached (payment complete)
  KD_XPI_KEY_TRANTYPE = 5,         // uint: KD_trantype_t
  KD_XPI_KEY_LOAD_FLAG = 6,        // bool: full load (load) or reload (e2e_load)
  KD_XPI_KEY_ACCOUNT = 7,          // text: account of a PIN entry
  KD_XPI_KEY_PIN_TYPE = 8,         // uint: KD_pin_type_t
  KD_XPI_KEY_KEYED_VERIFY = 9,     // uint: KD_keyedverify_t bits
  KD_XPI_KEY_AMOUNT = 10,          // uint: hundredths
  KD_XPI_KEY_INTERFACES = 11,      // uint: KD_interface_t bits
  KD_XPI_KEY_CARD_WAIT_MS = 12,    // uint: card-wait timeout of payment start
  KD_XPI_KEY_DEBIT = 13,           // bool: payment continue for debit
  KD_XPI_KEY_UPLOAD_FIRST = 14,    // 14 to 18: counters of the EMV configuration upload
  KD_XPI_KEY_UPLOAD_LAST = 18,
  KD_XPI_KEY_CHOICES = 19,         // object base::Dict: label to value
  KD_XPI_KEY_OP_KIND = 20,         // text: "input" or "cardclass"
  KD_XPI_KEY_AMOUNT_KIND = 21,     // uint: 1 tip, 2 cashback
  KD_XPI_KEY_PRESETS = 22,         // object KD_xpi_presets_t
  KD_XPI_KEY_ALLOW_OTHER = 23,     // bool
  KD_XPI_KEY_PROMPTS = 24,         // object KD_xpi_prompts_t: prompt or message texts, in order
  KD_XPI_KEY_E2E_PACKAGE = 25,     // object base::Dict: name to value
  KD_XPI_KEY_DOWNLOAD = 26,        // the download record of the E2E flows
  KD_XPI_KEY_INPUT_PROMPT = 27,    // text: the prompt of the input under way, shown again after an empty entry
  KD_XPI_KEY_ASKED_AGAIN = 28,     // uint: prompts shown again after an empty answer, this operation
};

// Prompts shown again after an empty answer (an input without digits, a list without a choice)
// in one operation; past them the operation fails with DEVICE_ERROR. A terminal that answers at
// once would otherwise be asked as fast as it answers, the timeout starting afresh each time.
inline constexpr std::uint32_t KD_XPI_MAX_ASKED_AGAIN = 10;

// Counts one more prompt shown again; false once the count passes KD_XPI_MAX_ASKED_AGAIN.
bool KD_xpi_ask_again(base::Store& store);

// Key 24 holds one or two texts (input stores a first and a second line).
using KD_xpi_prompts_t = std::vector<std::string>;
using KD_xpi_presets_t = std::vector<std::uint64_t>;

// Adds a text to key 24, after those already there.
void KD_xpi_add_prompt(base::Store& store, std::string_view text);
// The texts under key 24; nullptr when there are none.
const KD_xpi_prompts_t* KD_xpi_prompts(const base::Store& store);
