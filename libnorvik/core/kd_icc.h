// Chip (ICC) helpers the drivers share: the card brand of an AID, the AIDs that support
// contactless magnetic-stripe mode (MSD), the terminal-side EMV data objects computed from a
// device's load data, and the "icc" entry of an operation's result.
//
// The builders read the device's load data (kd_load.h); a device passes its own copy.
#pragma once

#include "base/codec.h"
#include "base/dict.h"
#include "libnorvik/core/kd_load.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Card brands by RID.
enum KD_icc_brand_t : std::uint32_t {
  KD_ICC_BRAND_NONE = 0,
  KD_ICC_BRAND_VISA = 1,        // A000000003, A000000098
  KD_ICC_BRAND_MASTERCARD = 2,  // A000000004
  KD_ICC_BRAND_A000000005 = 3,  // A000000005
  KD_ICC_BRAND_AMEX = 4,        // A000000025
  KD_ICC_BRAND_DISCOVER = 5,    // A000000152, A000000324
  KD_ICC_BRAND_UNIONPAY = 6,    // A000000333
  KD_ICC_BRAND_JCB = 7,         // A000000065
  KD_ICC_BRAND_INTERAC = 8,     // A000000277
  KD_ICC_BRAND_A000000620 = 9,  // A000000620
};

// The brand whose RID begins the AID (or RID) text, compared without regard to case.
KD_icc_brand_t KD_icc_brand(std::string_view aid);

bool KD_icc_disc_is_dpas(std::string_view aid);   // Discover D-PAS: A0000001523010
bool KD_icc_mc_is_maestro(std::string_view aid);  // Maestro: A0000000042203, A0000000043060

// The AIDs that support contactless magnetic-stripe mode, in the order terminals are given them.
std::span<const std::string_view> KD_icc_all_msd_cless_aids();

// Whether the AID's brand runs contactless MSD: Visa, American Express and Discover do;
// Mastercard does except for its Maestro AIDs. `ld` is not consulted.
bool KD_icc_has_msd_cless(const KD_load_t* ld, std::string_view aid);

// 9F53 Transaction Category Code from the terminal's industry code (field 28): "F" or "H" when
// the field is that letter (any case), else "R". With `hex` given, also the letter's code in hex
// ("52" for R).
std::string_view KD_icc_gen_9F53(const KD_load_t* ld, std::string* hex = nullptr);

// Each appends the data object's bytes to `out`.
// 9F6D American Express contactless reader capabilities (1 byte).
void KD_icc_gen_amex_9F6D(const KD_load_t* ld, std::string_view aid, base::Bytes& out);
// 9F6E American Express enhanced contactless reader capabilities (4 bytes).
void KD_icc_gen_amex_9F6E(const KD_load_t* ld, std::string_view aid, base::Bytes& out);
// 9F66 Terminal Transaction Qualifiers (4 bytes).
void KD_icc_gen_9F66(const KD_load_t* ld, std::string_view aid, base::Bytes& out);
// 9F1D Mastercard Terminal Risk Management Data (8 bytes), as upper-case hex or appended bytes.
std::string KD_icc_gen_mc_9F1D(const KD_load_t* ld, std::string_view aid);
void KD_icc_gen_mc_9F1D_bin(const KD_load_t* ld, std::string_view aid, base::Bytes& out);

// Whether the host's ICC response (hex TLV text) says it could not be reached: it holds tag 8A
// (authorisation response code) "Z3" or "Y3", found as the text "8A025A33" or "8A025933" in any
// case. A search of the text, not a parse: the answer stands also when the rest of the data does
// not parse (padding after the tag, another tag shorter than its minimum).
bool KD_icc_could_not_go_online(std::string_view icc);

// Sets the "icc" entry of an operation's result dictionary to hex TLV text.
//   merge false: an empty text removes "icc", any other text replaces it.
//   merge true:  an empty text changes nothing. The text is merged into the TLV that "icc"
//                holds (its tags win), or stored when "icc" is absent or holds the marker "yes"
//                (a marker carries no tags). When the two do not merge, the valid one is kept:
//                a new text that is not TLV (the marker "yes" included) leaves "icc" as it is,
//                and a valid new text replaces a stored value that is not TLV.
void KD_icc_set(base::Dict& result, std::string_view tlv, bool merge);
