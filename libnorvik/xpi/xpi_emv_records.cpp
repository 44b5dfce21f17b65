/*
 * Builds the byte payloads of the EMV configuration upload's D-commands from the load data, one
 * record per call. Each record function appends fixed-width fields to a fresh Buffer through the
 * small writers text, number, number_text, nul, bytes and hex_bytes. It reads values through field
 * and cents, so an absent value becomes an empty text or 0. scheme_of maps the first ten
 * characters of an AID or RID to a row of kSchemes, which supplies the EEST numbers and the EMVT
 * name. The functions share no state; the caller passes the RID and AID indexes that tie the
 * records together.
 */
#include "libnorvik/xpi/xpi_emv_records.h"

#include "base/money.h"
#include "libnorvik/xpi/xpi_message.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

namespace {

using base::Buffer;
using base::Justify;

// One card scheme, keyed by its ten-character RID; D17 takes its scheme numbers from here and D19
// takes its name.
struct Scheme {
  std::string_view rid;
  unsigned eest;          // the EEST scheme number
  unsigned eest_number;   // the EEST's trailing number
  std::string_view name;  // the EMVT name
};

constexpr Scheme kSchemes[] = {
    {"A000000003", 6, 192, "VISA"},
    {"A000000004", 1, 209, "MASTERCARD"},
    {"A000000025", 2, 194, "AMEX"},
    {"A000000065", 13, 128, "JCB"},
    {"A000000152", 14, 128, "DINERS CLUB/DISCOVER"},
    {"A000000324", 14, 128, "DISCOVER"},
    {"A000000333", 14, 128, "CHINA UNION PAY"},
};

// Compares the first ten characters of `id`, upper-cased, with each RID, so "a0000000031010" finds
// the VISA row. An id shorter than ten characters matches nothing, because std::equal with four
// iterators also requires equal lengths.
const Scheme* scheme_of(std::string_view id) {
  const std::string_view rid = id.substr(0, 10);
  for (const Scheme& s : kSchemes) {
    if (std::equal(rid.begin(), rid.end(), s.rid.begin(), s.rid.end(),
                   [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; })) {
      return &s;
    }
  }
  return nullptr;
}

// Texts: left-aligned, NUL-filled.
void text(Buffer& b, std::string_view s, std::size_t width) { b.add_str_just(s, width, Justify::left, '\0'); }
// Numbers: right-aligned, "0"-filled.
void number(Buffer& b, std::uint64_t v, std::size_t width) {
  b.add_str_just(std::to_string(v), width, Justify::right, '0');
}
// For digit texts such as country codes: "840" at width 4 becomes "0840".
void number_text(Buffer& b, std::string_view s, std::size_t width) { b.add_str_just(s, width, Justify::right, '0'); }
void nul(Buffer& b, std::size_t count) { b.append_fill(count, 0); }
void bytes(Buffer& b, std::initializer_list<std::uint8_t> list) {
  for (std::uint8_t x : list) b.push_back(x);
}

std::string_view field(const KD_load_t* ld, std::string_view id, KD_emvfield_t f, bool cless) {
  return KD_load_get_emvfield(ld, id, f, cless).value_or("");
}

// Amounts at or below zero and unreadable money texts become 0, so the fixed-width number fields
// never receive a sign.
std::uint64_t cents(const KD_load_t* ld, std::string_view id, KD_emvfield_t f, bool cless) {
  const auto v = base::money_to_cents(field(ld, id, f, cless));
  return v && *v > 0 ? static_cast<std::uint64_t>(*v) : 0;
}

// The whole text must be decimal digits: "25" gives 25, while "25%", an empty text or an
// overflowing value gives 0.
std::uint64_t decimal(std::string_view s) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

// Case-insensitive: "YES" and "y" count as true; anything else, the empty text included, is false.
bool is_true(std::string_view s) {
  std::string lower(s);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "1" || lower == "true" || lower == "yes" || lower == "y";
}

// Characters 2i+1 and 2i+2 of a text (empty past its end).
std::string_view pair(std::string_view s, std::size_t i) { return s.substr(std::min(s.size(), 2 * i), 2); }

// The bytes of hex text as the terminal's tables take them (an odd-length text gives its first
// digit alone as the first byte), NUL-filled to `min` bytes; text that is not hex counts as none.
std::size_t hex_bytes(Buffer& b, std::string_view hex, std::size_t min = 0) {
  // Returns the bytes written, never less than `min`. On non-hex text only `min` NUL bytes go out,
  // so the record keeps its length.
  if (const auto n = KD_xpi_append_hexstr_as_bin(b, hex, 0, min)) return std::max(*n, min);
  b.append_fill(min, 0);
  return min;
}

}  // namespace

unsigned KD_xpi_eest_scheme(std::string_view aid) {
  const Scheme* s = scheme_of(aid);
  return s != nullptr ? s->eest : 0;
}

std::string gen_no_cvm_caps(std::string_view caps) {
  unsigned value = 0;
  // Only exactly six hex digits are treated as a value; anything else, such as "E0F8", is returned
  // as given, cut to eight characters.
  const bool hex = caps.size() == 6 && std::all_of(caps.begin(), caps.end(), [](unsigned char c) { return std::isxdigit(c); });
  if (!hex) return std::string(caps.substr(0, 8));
  std::from_chars(caps.data(), caps.data() + caps.size(), value, 16);
  // Example: 0xE0F8C8 & ~0xF000 = 0xE008C8, printed as "E008C8" in upper case.
  value &= ~0x00F000u;
  char out[9];  // six digits here; room for any unsigned
  std::snprintf(out, sizeof out, "%06X", value);
  return out;
}

// Example: table 5 with 12 records gives "05012".
Buffer KD_xpi_record_d16(unsigned table, std::size_t count) {
  Buffer b;
  number(b, table, 2);
  number(b, count, 3);
  return b;
}

// The entry is the index (2 digits), 4 NUL, the description (36), the RID (11), the RID followed
// by ".CSN" with no padding, 18 NUL, the index bytes and 31 NUL.
Buffer KD_xpi_record_d15(const KD_load_t* ld, std::string_view rid, std::size_t rid_index) {
  Buffer b;
  number(b, rid_index, 2);
  nul(b, 4);
  text(b, field(ld, rid, KD_EMVFIELD_DESCRIPTION, false), 36);
  text(b, rid, 11);
  b.append(rid);
  b.append(".CSN");
  nul(b, 18);
  // The index printed in hex and read back as bytes, then NUL-filled to 4 bytes.
  char index_hex[20];
  // Example: index 10 prints "A", an odd-length text, so its digit becomes the first byte 0x0A,
  // followed by three NULs.
  std::snprintf(index_hex, sizeof index_hex, "%zX", rid_index);
  hex_bytes(b, index_hex, 4);
  nul(b, 31);
  return b;
}

// Layout: "010", the RID, the index's length in 3 digits and the index. Then the modulus and the
// exponent, each as a 3-digit byte count before its bytes, then the checksum bytes NUL-filled to
// at least 20.
Buffer KD_xpi_record_d11(const KD_load_t* ld, std::string_view rid, std::string_view index) {
  const std::string_view modulus = KD_load_capk_modulus(ld, rid, index).value_or("");
  const std::string_view exponent = KD_load_capk_exponent(ld, rid, index).value_or("");
  const std::string_view checksum = KD_load_capk_checksum(ld, rid, index).value_or("");
  Buffer b;
  b.append("010");
  b.append(rid);
  number(b, index.size(), 3);
  b.append(index);
  // The modulus and exponent go to their own buffers first, because their byte counts precede them
  // in the record.
  Buffer key;
  number(b, hex_bytes(key, modulus), 3);
  b.append(key.bytes());
  Buffer exp;
  // The exponent has at least one byte: "03" gives "001" then 0x03, and an empty or non-hex
  // exponent gives "001" and one NUL byte.
  number(b, hex_bytes(exp, exponent, 1), 3);
  b.append(exp.bytes());
  hex_bytes(b, checksum, 20);
  return b;
}

Buffer KD_xpi_record_d13(const KD_load_t* ld, std::string_view aid, std::size_t rid_index, std::size_t aid_index) {
  Buffer b;
  number(b, rid_index, 2);
  // The AID index is sent 1-based: the first AID of a RID (index 0) is "01".
  number(b, aid_index + 1, 2);
  text(b, aid, 32);
  // Partial matching is the binary byte 2 and exact matching the byte 1, not digit characters.
  b.push_back(is_true(field(ld, aid, KD_EMVFIELD_PARTIAL_MATCHING, false)) ? 2 : 1);
  nul(b, 3);
  const std::string_view version = field(ld, aid, KD_EMVFIELD_AID_VERSION, false);
  // The version fills two consecutive 6-character fields with the same text.
  text(b, version, 6);
  text(b, version, 6);
  const std::string_view description = field(ld, aid, KD_EMVFIELD_DESCRIPTION, false);
  text(b, description.empty() ? "UNKNOWN" : description, 16);
  return b;
}

Buffer KD_xpi_record_d14(const KD_load_t* ld, std::string_view rid, std::size_t rid_index, std::string_view serial) {
  const auto f = [&](KD_emvfield_t id) { return field(ld, rid, id, false); };
  Buffer b;
  number(b, rid_index, 2);
  // After the 2-digit index, the same index goes out twice more as 2-byte BCD.
  b.add_uintbcd(rid_index, 2);
  b.add_uintbcd(rid_index, 2);
  bytes(b, {0x01, 0x00});
  // Only the low 16 bits of the percentage go into its 2-byte binary field; an unreadable
  // percentage is 0.
  b.add_uintbin(decimal(f(KD_EMVFIELD_TARGET_PERCENT_RANDOM)) & 0xFFFF, 2);
  // Capped at 99999999 hundredths, the most that eight BCD digits in 4 bytes can hold.
  b.add_uintbcd(std::min<std::uint64_t>(cents(ld, rid, KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, false), 99999999), 4);
  // Its value in hundredths as a big-endian u32.
  b.add_uintbin(cents(ld, rid, KD_EMVFIELD_THRESHOLD_VALUE_BIASED, false) & 0xFFFFFFFF, 4);
  b.add_uintbin(decimal(f(KD_EMVFIELD_MAX_PERCENT_BIASED)) & 0xFFFF, 2);
  nul(b, 2);
  bytes(b, {0x00, 0x00, 0x01, 0x00});
  text(b, f(KD_EMVFIELD_TAC_DEFAULT), 12);
  text(b, f(KD_EMVFIELD_TAC_DENY), 12);
  text(b, f(KD_EMVFIELD_TAC_ONLINE), 12);
  text(b, f(KD_EMVFIELD_DEFAULT_TDOL), 66);
  text(b, f(KD_EMVFIELD_DEFAULT_DDOL), 66);
  bytes(b, {0xFF, 0xFF, 0x00, 0x00});
  nul(b, 4);
  number_text(b, f(KD_EMVFIELD_COUNTRYCODE), 4);
  nul(b, 2);
  number_text(b, f(KD_EMVFIELD_CURRENCYCODE), 4);
  nul(b, 2);
  text(b, f(KD_EMVFIELD_TERMCAPS), 8);
  text(b, f(KD_EMVFIELD_ADDLTERMCAPS), 12);
  text(b, f(KD_EMVFIELD_TERMTYPE), 4);
  text(b, "0000", 6);
  nul(b, 4);
  text(b, serial, 9);
  // Fixed texts with their field widths, left-aligned and NUL-filled like the other texts: "FF" in
  // width 3 becomes 'F', 'F', NUL.
  constexpr std::pair<std::string_view, std::size_t> kTail[] = {
      {"000000000000000", 16}, {"000000000000", 14}, {"FF", 3}, {"1", 2}, {"010", 4}, {"0", 2},
      {"8", 2},                {"0", 3},             {"0", 2},  {"0", 3}, {"1", 2},
  };
  for (const auto& [t, w] : kTail) text(b, t, w);
  nul(b, 6);
  bytes(b, {0x01, 0x00});
  nul(b, 84);
  return b;
}

// Returns an empty buffer before writing anything when scheme_of finds no row. Otherwise it writes
// the record (3 digits), the AID (32), the record again (2), "16", the EEST scheme (2), the
// partial flag, "0", the contactless flag and the trailing number (3). A Visa AID as record 1 ends
// "01" "16" "06" ... "192".
Buffer KD_xpi_record_d17(const KD_load_t* ld, std::string_view aid, std::size_t record) {
  const Scheme* s = scheme_of(aid);
  if (s == nullptr) return {};
  Buffer b;
  number(b, record, 3);
  text(b, aid, 32);
  number(b, record, 2);
  b.append("16");
  number(b, s->eest, 2);
  b.append(is_true(field(ld, aid, KD_EMVFIELD_PARTIAL_MATCHING, false)) ? "1" : "0");
  b.append("0");
  b.append(KD_load_has_cless(ld, aid) ? "1" : "0");
  number(b, s->eest_number, 3);
  return b;
}

Buffer KD_xpi_record_d19(const KD_load_t* ld, std::string_view rid, std::size_t rid_index) {
  // Unlike the contact records, every field here is read with the contactless flag set.
  const auto f = [&](KD_emvfield_t id) { return field(ld, rid, id, true); };
  Buffer b;
  number(b, rid_index, 3);
  const Scheme* s = scheme_of(rid);
  const std::string name =
      s != nullptr ? std::string(s->name) : ("OTHER: " + std::string(rid.substr(std::min<std::size_t>(8, rid.size())))).substr(0, 15);
  text(b, name, 20);
  for (KD_emvfield_t id : {KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, KD_EMVFIELD_CTLS_NOCVM_LIMIT, KD_EMVFIELD_CTLS_FLOOR_LIMIT}) {
    number(b, cents(ld, rid, id, true), 12);
  }
  for (KD_emvfield_t id : {KD_EMVFIELD_TAC_DEFAULT, KD_EMVFIELD_TAC_DENY, KD_EMVFIELD_TAC_ONLINE}) text(b, f(id), 10);
  // Only the VISA row gets the first of these two fixed texts.
  b.append(s != nullptr && s->rid == "A000000003" ? "B2000000" : "00000000");
  number(b, rid_index, 2);
  text(b, f(KD_EMVFIELD_TERMCAPS), 6);
  text(b, f(KD_EMVFIELD_ADDLTERMCAPS), 10);
  number_text(b, f(KD_EMVFIELD_COUNTRYCODE), 3);
  number_text(b, f(KD_EMVFIELD_CURRENCYCODE), 3);
  return b;
}

Buffer KD_xpi_record_d21(const KD_load_t* ld, std::size_t rid_index) {
  // Both contactless records read the fixed Mastercard RID, not one passed in; `rid_index` only
  // numbers the record.
  const std::string_view rid = kXpiPayPassRid;
  const std::string_view t = field(ld, rid, KD_EMVFIELD_TERMCAPS, true);
  const std::string n = gen_no_cvm_caps(t);
  Buffer b;
  number(b, rid_index, 3);
  number(b, rid_index, 2);
  // Two-character pieces of the capabilities and of their no-CVM form. With t "E0F8C8" and n
  // "E008C8" this writes "E0", "C8", "F8", "08", "F8", "08".
  for (std::string_view p : {pair(t, 0), pair(t, 2), pair(t, 1), pair(n, 1), pair(t, 1), pair(n, 1)}) text(b, p, 2);
  text(b, field(ld, rid, KD_EMVFIELD_CTLS_DEFAULT_UDOL, true), 20);
  number(b, cents(ld, rid, KD_EMVFIELD_CTLS_NOCVM_LIMIT, true), 12);
  number(b, cents(ld, rid, KD_EMVFIELD_CTLS_FLOOR_LIMIT, true), 12);
  b.append("00");
  return b;
}

Buffer KD_xpi_record_d23(const KD_load_t* ld, std::size_t rid_index) {
  const std::string_view rid = kXpiPayPassRid;
  const std::string_view t = field(ld, rid, KD_EMVFIELD_TERMCAPS, true);
  const std::string n = gen_no_cvm_caps(t);
  const std::uint64_t nocvm = cents(ld, rid, KD_EMVFIELD_CTLS_NOCVM_LIMIT, true);
  const std::uint64_t floor = cents(ld, rid, KD_EMVFIELD_CTLS_FLOOR_LIMIT, true);
  Buffer b;
  number(b, rid_index, 2);
  // The no-CVM and floor limits appear twice, here and after the capability pieces.
  number(b, nocvm, 12);
  number(b, floor, 12);
  text(b, t, 6);
  for (KD_emvfield_t id : {KD_EMVFIELD_TAC_DEFAULT, KD_EMVFIELD_TAC_DENY, KD_EMVFIELD_TAC_ONLINE}) {
    text(b, field(ld, rid, id, true), 10);
  }
  for (std::string_view p : {pair(t, 2), pair(t, 1), pair(n, 1)}) text(b, p, 2);
  number(b, nocvm, 12);
  number(b, floor, 12);
  b.append("00");
  return b;
}
