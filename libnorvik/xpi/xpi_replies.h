// The replies of the payment and prompt commands, read from their bytes alone: the flows take
// the message and hand its bytes here, and so do the fuzz target and the benchmarks.
//
// Every reader answers an outcome: go on (status 1), or fail with a result and an "error" text
// (status 4). Readers that fill the operation's result dictionary take it as `out`.
#pragma once

#include "base/dict.h"
#include "libnorvik/core/kd_types.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct KD_dev_t;

struct KD_xpi_outcome_t {
  int status = 1;  // 1 go on, 4 error
  KD_result_t result = KD_RESULT_SUCCESS;
  std::string error;
  bool ok() const { return status == 1; }
  static KD_xpi_outcome_t fail(KD_result_t result, std::string error) { return {4, result, std::move(error)}; }
};

// A lone EOT: the customer cancelled on the terminal.
bool KD_xpi_is_eot(std::string_view message);

// Sets the device's result and "error" for a failed outcome; answers its status.
int KD_dev_xpi_apply(KD_dev_t* dev, const KD_xpi_outcome_t& outcome);

// ---- Swipe and keyed entry (from after the response code) ----

// Track 2 FS track 1 FS ... FS entry digit: "trackdata" (track 1 then track 2), "rfid".
KD_xpi_outcome_t KD_xpi_read_swipe(std::string_view body, base::Dict& out);
// Account FS MMYY FS [indicator, security code]: "account", "expdate" (YYMM), "cv".
KD_xpi_outcome_t KD_xpi_read_keyed(std::string_view body, base::Dict& out);

// ---- Chip replies (from after the response code) ----

// What a chip reply told about the card.
struct KD_xpi_card_read_t {
  std::string trackdata;              // C31 code 21: track 1 then track 2
  std::string tlv;                    // hex TLV for "icc"
  std::optional<KD_lang_t> language;  // the card's language, when the reply carries one
  bool rfid = false;                  // read contactless
  std::string ksn, pin;               // C33 with an online PIN

  KD_xpi_card_read_t() = default;
  KD_xpi_card_read_t(const KD_xpi_card_read_t&) = delete;
  KD_xpi_card_read_t& operator=(const KD_xpi_card_read_t&) = delete;
  ~KD_xpi_card_read_t();  // wipes the card data
};

// The card's language from the raw value of tag C2 (hex) or its byte: 3 Spanish, 2 French,
// anything else English, as a number or as its ASCII digit.
KD_lang_t KD_xpi_card_language(std::uint8_t value);

// C31, code 0 (chip) or 21 (swiped); false when it does not parse.
bool KD_xpi_read_c31(std::int64_t code, std::span<const std::uint8_t> rest, KD_xpi_card_read_t& out);
// C33 code 0: the TLV with template E2 opened, the language byte, the online PIN.
bool KD_xpi_read_c33(std::span<const std::uint8_t> rest, KD_xpi_card_read_t& out);
// C36 code 0: the TLV inside E2.
bool KD_xpi_read_c36(std::span<const std::uint8_t> rest, KD_xpi_card_read_t& out);
// C34 code 0: the TLV, with C2 (issuer script results) moved to 9F5B.
bool KD_xpi_read_c34(std::span<const std::uint8_t> rest, KD_xpi_card_read_t& out);

// The first generate-AC decision: whether the payment needs completing and going online.
struct KD_xpi_decision_t {
  bool need_complete = false;
  bool go_online = false;
};
KD_xpi_decision_t KD_xpi_c33_decision(bool debit, KD_trantype_t type, bool contactless_chip);

// ---- Encrypted card data ----

// The E07 reply from after its id and command, applied to the result: "e_id", the encrypted
// value and its masked form, "expdate", "cv", "cardholdername"; "trackdata" and "account"
// removed. `decoded` (optional) gets a log line about the decoded block without its values.
KD_xpi_outcome_t KD_xpi_read_e07(std::string_view body, base::Dict& out, std::string* decoded = nullptr);

// ---- Prompts (whole messages) ----

// "71" and a status character; on "0" the KSN and the last 16 characters, the PIN block.
KD_xpi_outcome_t KD_xpi_read_pin(std::string_view message, base::Dict& out);
// "Z51" and the digits under `key`; an empty entry answers status 1 with `empty` set.
KD_xpi_outcome_t KD_xpi_read_input(std::string_view message, std::string_view key, base::Dict& out, bool& empty);
// From after "S11": "000" and the code.
KD_xpi_outcome_t KD_xpi_read_confirm(std::string_view body, base::Dict& out);
// From after "S13": the code. `choice` gets 1 to 4 for a selection, 0 to show the list again.
KD_xpi_outcome_t KD_xpi_read_list(std::string_view body, int& choice);
