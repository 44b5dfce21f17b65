// EMV data as the RBA terminal carries it: one text field per tag in the body of a "33."
// message, converted to and from the library's TLV text (libtagwise/tlv.h).
//
// A field is the kind ("T" an EMV tag, "D" a terminal tag), the tag in hex, ":", the length in
// bytes as hex (ignored when read), ":", the data type ("h" hex, "a" ASCII) and the data:
//   T9F02:06:h000000001000      D1003:01:aA
// Terminal tags carry the terminal's own results: D1003 the transaction status, D1010 why it
// ended, D100E the card holder's language, D101B/D1002/D101C/D101D the verification performed;
// on terminals that encrypt card data, FF1E/FF1F/FF21 the masked and encrypted card data.
//
// The conversions are functions of text: what they need of the device and the operation comes
// in a context, and what they learn goes to the operation's result dictionary and the returned
// record. KD_dev_rba_tags_to_tlv is the same for a device.
#pragma once

#include "base/dict.h"
#include "libnorvik/core/kd_dev.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Verification flags of a conversion, one per terminal tag whose data are not "0". Lowest bit
// first: D101B is the bit the EMV flows test.
enum KD_rba_cvm_t : std::uint32_t {
  KD_RBA_CVM_D101B = 1,
  KD_RBA_CVM_D1002 = 2,
  KD_RBA_CVM_D101C = 4,
  KD_RBA_CVM_D101D = 8,
};

// What a conversion reads besides the body.
struct KD_rba_tags_ctx_t {
  std::uint32_t encryption = 0;        // the private record's card-data encryption type
  bool emv_state = false;              // key 16: CVM results and category code are made up when absent
  KD_lang_t current_lang = KD_LANG_EN;
  std::string_view category_hex = "52";  // 9F53 as KD_icc_gen_9F53 writes it
  const KD_log_dev_t* log = nullptr;   // where the conversion logs (may be nullptr)
};

// What a conversion gives back. The TLV text may hold card data and is wiped with the record.
struct KD_rba_tags_result_t {
  KD_rba_tags_result_t() = default;
  KD_rba_tags_result_t(const KD_rba_tags_result_t&) = default;
  KD_rba_tags_result_t& operator=(const KD_rba_tags_result_t&) = default;
  ~KD_rba_tags_result_t();

  KD_result_t result = KD_RESULT_SUCCESS;
  std::string error;   // the text that goes with a result other than 1; empty with 1
  std::string tlv;     // hex TLV text of every tag kept; empty when the conversion failed
  std::uint32_t cvm = 0;              // KD_rba_cvm_t bits
  std::optional<KD_lang_t> language;  // the card holder's language, when not the current one
};

// TLV text to tag text: the tags of `tag_list` ("|"-separated, "*" before a required tag), in
// list order, each as "T<tag>:<byte count, 2 hex digits>:h<value>", joined by FS. Nothing,
// with the reason in `error`, when the TLV does not parse, the list is empty ("no tags
// requested") or a required tag is missing ("required tag (<tag>) not found").
std::optional<std::string> KD_rba_tlv_to_rba_tags(std::string_view tlv, std::string_view tag_list, std::string& error);
std::optional<std::string> KD_rba_dict_to_rba_tags(const base::Dict& tlv, std::string_view tag_list,
                                                   std::string& error);

// Tag text to TLV text. EMV tags the TLV library does not know are dropped. Terminal tags set
// result keys ("accounttype", "language"), the result code and text (D1003, D1010; "rfid" in
// `result` turns a contact failure into a contactless one) and the verification flags; the
// encrypted card-data tags go through KD_rba_tags_parse_enc. A field that cannot be read fails
// the whole conversion with 16 "TLV parse failure".
KD_rba_tags_result_t KD_rba_tags_to_tlv(std::string_view body, const KD_rba_tags_ctx_t& ctx, base::Dict& result);

// The encrypted card-data tags of a body into result keys (rba_card.h); 1 when there is nothing
// to do or they parsed, 16 with the parser's text in `error` when not.
KD_result_t KD_rba_tags_parse_enc(std::string_view body, std::uint32_t encryption, base::Dict& result,
                                  std::string& error, const KD_log_dev_t* log = nullptr);

// The conversion for a device: the context from its private record, store and load data, the
// running operation's result dictionary; a language change sets key 4 and the device's current
// language.
KD_rba_tags_result_t KD_dev_rba_tags_to_tlv(KD_dev_t* dev, std::string_view body);
