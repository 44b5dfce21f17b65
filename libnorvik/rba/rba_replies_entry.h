// Readers of the replies to what the cardholder types: numeric entry "21." and PIN entry
// "31.". Functions of the reply body alone, safe on any bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// "21.": the status character and the text entered after it.
struct KD_rba_entry_reply_t {
  std::optional<char> status;  // nothing for an empty body
  std::string_view text;
};
KD_rba_entry_reply_t KD_rba_entry_reply(std::string_view body);

// True for a non-empty run of decimal digits and nothing else.
bool KD_rba_all_digits(std::string_view text);

// "31." after status "0": the PIN block and, under DUKPT, the key serial number (its last 20
// characters, without a leading "FFFF" in any case). Either longer than 31 characters, or a
// DUKPT reply too short to hold a block and a KSN, is an error.
struct KD_rba_pin_block_t {
  std::string_view pin;
  std::string_view ksn;
  const char* error = nullptr;  // "Could not parse pin" or "Could not parse ksn"
};
KD_rba_pin_block_t KD_rba_pin_block(std::string_view text, bool dukpt);

namespace base {
class Dict;
}

// The card data of a keyed-entry reply ("23."/"87." after status and entry mode) into result
// keys by the encryption type (rba.h): "account" and "expdate" (MMYY; none for "0000") in
// clear, or the encrypted parts and "e_id". `verify` (KD_keyedverify_t bits) names the fields
// a Vexora block holds. False with `error` set when the data are not of the expected layout.
bool KD_rba_keyed_account(std::uint32_t encryption, std::uint32_t verify, std::string_view data, base::Dict& result,
                          std::string& error);

// "24." (a form's button or key): the status digit and the selection character after it.
struct KD_rba_selection_reply_t {
  std::optional<unsigned> status;  // nothing when the body does not begin with a digit
  std::optional<char> selection;
};
KD_rba_selection_reply_t KD_rba_selection_reply(std::string_view body);

// "29." reply to the read of the signature block count ("29.10000712"): "20000712" and the
// count in decimal. Nothing when the prefix is not there or no digit follows it; a count too
// large for 64 bits reads as the largest value.
std::optional<std::uint64_t> KD_rba_sig_count_reply(std::string_view body);

// "29." reply to the read of signature block `index` ("29.1000070" + index).
struct KD_rba_sig_block_reply_t {
  enum Kind {
    block,     // "2000070" + index, then the block's bytes (`data`)
    other,     // status "2" for another variable: not this request's reply
    no_data,   // status "6": the terminal holds no such data
    error,     // any other status
    empty,     // no status at all
  };
  Kind kind = empty;
  std::string_view data;
};
KD_rba_sig_block_reply_t KD_rba_sig_block_reply(std::string_view body, std::uint64_t index);
