/*
 * Names the card brand of an AID, lists the AIDs that support contactless magnetic-stripe mode,
 * builds terminal-side EMV data objects and keeps the "icc" result entry. The brand and Maestro
 * checks compare AID text without regard to case, and several builders reuse them. The builders
 * read the device's load data through KD_load_get_emvfield, KD_load_has_cless and
 * KD_load_has_contact. Each sets bits from those answers and appends fixed-length bytes to the
 * caller's buffer. KD_icc_set relies on the TLV library to merge or check text before it
 * overwrites stored card data.
 */
#include "libnorvik/core/kd_icc.h"

#include "base/money.h"
#include "base/text.h"
#include "libtagwise/tlv.h"

#include <algorithm>
#include <cctype>

namespace {

// One RID prefix and the brand it names; several rows may share a brand.
struct BrandRow {
  std::string_view rid;
  KD_icc_brand_t brand;
};

// Tested in this order; the first RID that begins the AID names the brand.
constexpr BrandRow kBrands[] = {
    {"A000000003", KD_ICC_BRAND_VISA},       {"A000000098", KD_ICC_BRAND_VISA},
    {"A000000004", KD_ICC_BRAND_MASTERCARD}, {"A000000005", KD_ICC_BRAND_A000000005},
    {"A000000025", KD_ICC_BRAND_AMEX},       {"A000000152", KD_ICC_BRAND_DISCOVER},
    {"A000000324", KD_ICC_BRAND_DISCOVER},   {"A000000333", KD_ICC_BRAND_UNIONPAY},
    {"A000000065", KD_ICC_BRAND_JCB},        {"A000000277", KD_ICC_BRAND_INTERAC},
    {"A000000620", KD_ICC_BRAND_A000000620},
};

// Compared with the whole AID, not as a prefix, so a longer AID that starts with it is not D-PAS.
constexpr std::string_view kDpasAid = "A0000001523010";
constexpr std::string_view kMaestroAids[] = {"A0000000042203", "A0000000043060"};
// The one Maestro AID whose 9F1D byte 1 leaves out 0x04.
constexpr std::string_view kMaestroDomesticAid = "A0000000042203";

// Handed out unchanged by KD_icc_all_msd_cless_aids, so this order is the order callers get.
constexpr std::string_view kMsdClessAids[] = {
    "A0000000031010", "A0000000032010", "A0000000033010", "A0000000980840", "A0000000041010",
    "A0000003241010", "A0000001523010", "A0000001524010", "A00000002501",
};

// 9F66 Terminal Transaction Qualifiers, byte 1.
constexpr std::uint8_t kTtqMsd = 0x80;          // magnetic-stripe mode supported
constexpr std::uint8_t kTtqEmvCless = 0x20;      // contactless EMV supported
constexpr std::uint8_t kTtqEmvContact = 0x10;    // contact EMV supported
constexpr std::uint8_t kTtqOnlinePin = 0x04;     // online PIN supported
constexpr std::uint8_t kTtqSignature = 0x02;     // signature supported
// Byte 2.
constexpr std::uint8_t kTtqOnlineCryptogram = 0x80;  // online cryptogram required
constexpr std::uint8_t kTtqCvmRequired = 0x40;       // CVM required
constexpr std::uint8_t kTtqOfflinePin = 0x20;        // offline PIN supported (contact chip)
// Byte 3.
constexpr std::uint8_t kTtqIssuerUpdate = 0x40;  // issuer update processing supported

// CVM capability bits of terminal capabilities (9F33) byte 2.
constexpr std::uint8_t kCvmEncipheredPinOnline = 0x40;
constexpr std::uint8_t kCvmSignature = 0x20;
constexpr std::uint8_t kCvmEncipheredPinOffline = 0x10;
constexpr std::uint8_t kCvmNoCvm = 0x08;
// The byte's top bit, listed last; only the 9F6E builder reads it.
constexpr std::uint8_t kCvmPlaintextPinOffline = 0x80;

// False when the text is shorter than the prefix, so an empty AID matches no RID.
bool starts_with_caseless(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && base::iequals(text.substr(0, prefix.size()), prefix);
}

// Returns -1 for any non-hex character, which cvm_byte turns into a 0 CVM byte.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The CVM byte (hex characters 3-4) of the terminal capabilities (field 9) that the look-up
// finds for `id`; 0 when the field is shorter than `min_len` characters or not hex there.
std::uint8_t cvm_byte(const KD_load_t* ld, std::string_view id, bool cless, std::size_t min_len = 4) {
  // Example: capabilities "E0F8C8" give characters '2' '3' = "F8", so 0xF8; "E0" alone is shorter
  // than 4 and gives 0.
  const auto caps = KD_load_get_emvfield(ld, id, KD_EMVFIELD_TERMCAPS, cless);
  if (!caps || caps->size() < min_len) return 0;
  const int hi = hex_digit((*caps)[2]);
  const int lo = hex_digit((*caps)[3]);
  if (hi < 0 || lo < 0) return 0;
  return static_cast<std::uint8_t>(hi * 16 + lo);
}

bool has(std::uint8_t byte, std::uint8_t bit) { return (byte & bit) != 0; }

}  // namespace

// The first matching row wins; an AID that begins with no listed RID gives KD_ICC_BRAND_NONE.
KD_icc_brand_t KD_icc_brand(std::string_view aid) {
  for (const auto& row : kBrands) {
    if (starts_with_caseless(aid, row.rid)) return row.brand;
  }
  return KD_ICC_BRAND_NONE;
}

bool KD_icc_disc_is_dpas(std::string_view aid) { return base::iequals(aid, kDpasAid); }

bool KD_icc_mc_is_maestro(std::string_view aid) {
  for (std::string_view maestro : kMaestroAids) {
    if (base::iequals(aid, maestro)) return true;
  }
  return false;
}

std::span<const std::string_view> KD_icc_all_msd_cless_aids() { return kMsdClessAids; }

bool KD_icc_has_msd_cless(const KD_load_t*, std::string_view aid) {
  switch (KD_icc_brand(aid)) {
    case KD_ICC_BRAND_VISA:
    case KD_ICC_BRAND_AMEX:
    case KD_ICC_BRAND_DISCOVER:
      return true;
    case KD_ICC_BRAND_MASTERCARD:
      // An AID under 11 characters, such as the bare RID "A000000004" (10), counts as MSD-capable.
      // A longer one counts only when it is not a Maestro AID.
      return aid.size() < 11 || !KD_icc_mc_is_maestro(aid);
    default:
      return false;
  }
}

std::string_view KD_icc_gen_9F53(const KD_load_t* ld, std::string* hex) {
  // The industry code is looked up with an empty id; when it is absent, "" falls through to "R",
  // hex "52".
  const auto industry = KD_load_get_emvfield(ld, {}, KD_EMVFIELD_INDUSTRY_CODE, false).value_or("");
  std::string_view letter = "R";  // retail
  if (base::iequals(industry, "F")) letter = "F";       // restaurant
  else if (base::iequals(industry, "H")) letter = "H";  // hotel
  if (hex != nullptr) *hex = base::hex_encode(base::as_bytes(letter));
  return letter;
}

void KD_icc_gen_amex_9F6D(const KD_load_t* ld, std::string_view aid, base::Bytes& out) {
  // 0xC0 when the AID runs contactless, otherwise 0x40.
  out.push_back(KD_load_has_cless(ld, aid) ? 0xC0 : 0x40);
}

void KD_icc_gen_amex_9F6E(const KD_load_t* ld, std::string_view aid, base::Bytes& out) {
  const bool cless = KD_load_has_cless(ld, aid);
  const bool contact = KD_load_has_contact(ld, aid);
  // The CVM bits come from the contactless capabilities only. Example: contact and contactless
  // with CVM 0x60 give B1 = 0xD8, B2 = 0xE0, B3 = 0x40, so D8 E0 40 00.
  const std::uint8_t cvm = cvm_byte(ld, aid, true);

  std::uint8_t b1 = contact ? 0xC0 : 0x40;
  if (cless) b1 |= 0x10;
  b1 |= 0x08;

  std::uint8_t b2 = 0x80;
  if (has(cvm, kCvmEncipheredPinOnline)) b2 |= 0x40;
  if (has(cvm, kCvmSignature)) b2 |= 0x20;
  if (has(cvm, kCvmPlaintextPinOffline)) b2 |= 0x10;

  const std::uint8_t b3 = has(cvm, kCvmNoCvm) ? 0x00 : 0x40;
  out.insert(out.end(), {b1, b2, b3, 0x00});
}

// Example: contactless only, contactless CVM 0x68, Visa AID. B1 = 0x80|0x20|0x04|0x02 = 0xA6. B2
// stays 0 because contactless is on, "no CVM" is supported and there is no contact side, so the
// output is A6 00 40 00.
void KD_icc_gen_9F66(const KD_load_t* ld, std::string_view aid, base::Bytes& out) {
  const bool cless = KD_load_has_cless(ld, aid);
  const bool contact = KD_load_has_contact(ld, aid);
  const std::uint8_t cless_cvm = cvm_byte(ld, aid, true);
  const std::uint8_t contact_cvm = cvm_byte(ld, aid, false);

  std::uint8_t b1 = kTtqMsd;
  if (cless) b1 |= kTtqEmvCless;
  if (contact) b1 |= kTtqEmvContact;
  if (has(cless_cvm, kCvmEncipheredPinOnline)) b1 |= kTtqOnlinePin;
  if (has(cless_cvm, kCvmSignature)) b1 |= kTtqSignature;

  std::uint8_t b2 = 0;
  // With no contactless support, the qualifiers demand an online cryptogram.
  if (!cless) b2 |= kTtqOnlineCryptogram;
  // Discover always asks for a CVM; the others only when the terminal cannot do "no CVM".
  if (KD_icc_brand(aid) == KD_ICC_BRAND_DISCOVER || !has(cless_cvm, kCvmNoCvm)) b2 |= kTtqCvmRequired;
  if (contact && has(contact_cvm, kCvmEncipheredPinOffline)) b2 |= kTtqOfflinePin;

  out.insert(out.end(), {b1, b2, kTtqIssuerUpdate, 0x00});
}

void KD_icc_gen_mc_9F1D_bin(const KD_load_t* ld, std::string_view aid, base::Bytes& out) {
  // A min_len of 6 requires all three capability bytes, else 0; only the 0x40 and 0x20 CVM bits
  // pass into B1.
  std::uint8_t b1 = cvm_byte(ld, aid, true, 6) & 0x60;
  const auto limit = KD_load_get_emvfield(ld, aid, KD_EMVFIELD_CTLS_NOCVM_LIMIT, true);
  // A limit that does not parse as money counts as 0 cents and leaves 0x08 clear.
  if (limit && base::money_to_cents(*limit).value_or(0) != 0) b1 |= 0x08;
  if (!base::iequals(aid, kMaestroDomesticAid)) b1 |= 0x04;

  // Uses the load-wide capabilities (empty id), not the AID's. Example: "E0F8C8" gives 0xF8 & 0xF8
  // = 0xF8.
  const std::uint8_t b2 = cvm_byte(ld, {}, true, 6) & 0xF8;
  const std::uint8_t b3 = KD_icc_mc_is_maestro(aid) ? 0x80 : 0x00;
  out.insert(out.end(), {b1, b2, b3, 0x00, 0x00, 0x00, 0x00, 0x00});
}

std::string KD_icc_gen_mc_9F1D(const KD_load_t* ld, std::string_view aid) {
  base::Bytes bytes;
  KD_icc_gen_mc_9F1D_bin(ld, aid, bytes);
  return base::hex_encode(bytes);
}

bool KD_icc_could_not_go_online(std::string_view icc) {
  // Tag 8A, length 2, "Z3" / "Y3": the host was unreachable.
  static constexpr std::string_view kUnreachable[] = {"8A025A33", "8A025933"};
  // Upper-cases both sides, so "8a025a33" matches as well.
  const auto same = [](char a, char b) {
    return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
  };
  for (const std::string_view code : kUnreachable) {
    if (std::search(icc.begin(), icc.end(), code.begin(), code.end(), same) != icc.end()) return true;
  }
  return false;
}

void KD_icc_set(base::Dict& result, std::string_view tlv, bool merge) {
  static constexpr std::string_view kKey = "icc";
  if (!merge) {
    if (tlv.empty()) {
      result.remove(kKey);
    } else {
      result.set(kKey, tlv);
    }
    return;
  }
  if (tlv.empty()) return;

  const std::string* stored = result.get(kKey);
  // The marker "yes" carries no tags, so a valid-or-not new text simply replaces it.
  if (stored == nullptr || base::iequals(*stored, "yes")) {
    result.set(kKey, tlv);
    return;
  }
  std::string error;
  // The library merges the two; the local merged text is wiped once it has been handed to set.
  if (auto merged = K_tlv_merge_tlv(*stored, tlv, error)) {
    result.set(kKey, *merged);
    base::secure_wipe(*merged);
    return;
  }
  // Keep whichever side is TLV: a bad new text must not replace card data already collected.
  if (K_tlv_parse_tlv(tlv, error)) result.set(kKey, tlv);
}
