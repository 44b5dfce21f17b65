/*
 * Holds the compile-time table of EMV tags, with each tag's value type, byte-length bounds and
 * name, and answers look-ups by tag number or tag text. Look-ups go through a page index built
 * from the table at compile time, so find_tag costs two array reads instead of a scan. The codec
 * calls find_tag for every parsed item and checks the item's length against the bounds, where 0
 * means no bound. The exported K_tlv_ functions turn tag text into a number with
 * K_tlv_tag_from_str before calling find_tag, so malformed text behaves like an unknown tag.
 * Static assertions tie the row counts per type and the tag uniqueness to the build.
 */
#include "libtagwise/tags.h"

#include "libtagwise/tlv.h"

#include <array>
#include <cstddef>

namespace tagwise {

namespace {

constexpr ValueType B = ValueType::binary;
constexpr ValueType N = ValueType::numeric;
constexpr ValueType CN = ValueType::cnumeric;
constexpr ValueType MN = ValueType::money_numeric;
constexpr ValueType MB = ValueType::money_binary;
constexpr ValueType ANS = ValueType::ascii;

// tag, type, minimum and maximum length in bytes, name. Lookups scan in this order and the
// first row with a tag wins, so the order is part of the table.
constexpr std::array<TagRow, 125> kTags{{
    {0x9F01, N,     6,  11, "Acquirer Identifier"},
    {0x9F40, B,     5,   5, "Additional Terminal Capabilities"},
    {0x81,   MB,    4,   4, "Amount, Authorised (Binary)"},
    {0x9F02, MN,    6,   6, "Amount, Authorised (Numeric)"},
    {0x9F04, MB,    4,   4, "Amount, Other (Binary)"},
    {0x9F03, MN,    6,   6, "Amount, Other (Numeric)"},
    {0x9F3A, B,     4,   4, "Amount, Reference Currency"},
    {0x9F26, B,     8,   8, "Application Cryptogram"},
    {0x9F42, N,     2,   2, "Application Currency Code"},
    {0x9F44, N,     1,   1, "Application Currency Exponent"},
    {0x9F05, B,     1,  32, "Application Discretionary Data"},
    {0x5F25, N,     3,   3, "Application Effective Date"},
    {0x5F24, N,     3,   3, "Application Expiration Date"},
    {0x94,   B,     0, 252, "Application File Locator (AFL)"},
    {0x4F,   B,     5,  16, "Application Identifier (AID) - card"},
    {0x9F06, B,     5,  16, "Application Identifier (AID) - terminal"},
    {0x82,   B,     2,   2, "Application Interchange Profile"},
    {0x50,   ANS,   1,  16, "Application Label"},
    {0x9F12, ANS,   1,  16, "Application Preferred Name"},
    {0x5A,   CN,    0,  10, "Application Primary Account Number (PAN)"},
    {0x5F34, N,     1,   1, "Application Primary Account Number (PAN) Sequence Number"},
    {0x87,   B,     1,   1, "Application Priority Indicator"},
    {0x9F3B, N,     2,   8, "Application Reference Currency"},
    {0x9F43, N,     1,   4, "Application Reference Currency Exponent"},
    {0x61,   B,     0, 252, "Application Template"},
    {0x9F36, B,     2,   2, "Application Transaction Counter (ATC)"},
    {0x9F07, B,     2,   2, "Application Usage Control"},
    {0x9F08, B,     2,   2, "Application Version Number"},
    {0x9F09, B,     2,   2, "Application Version Number"},
    {0x89,   B,     6,   6, "Authorisation Code"},
    {0x8A,   ANS,   1,   2, "Authorisation Response Code"},
    {0x5F54, B,     8,  11, "Bank Identifier Code (BIC)"},
    {0x8C,   B,     0, 252, "Card Risk Management Data Object List 1 (CDOL1)"},
    {0x8D,   B,     0, 252, "Card Risk Management Data Object List 2 (CDOL2)"},
    {0x5F20, ANS,   2,  26, "Cardholder Name"},
    {0x9F0B, ANS,  27,  45, "Cardholder Name Extended"},
    {0x8E,   B,     0, 252, "Cardholder Verification Method (CVM) List"},
    {0x9F34, B,     3,   3, "Cardholder Verification Method (CVM) Results"},
    {0x8F,   B,     1,   1, "Certification Authority Public Key Index"},
    {0x9F22, B,     1,   1, "Certification Authority Public Key Index"},
    {0x83,   B,     0,   0, "Command Template"},
    {0x9F27, B,     1,   1, "Cryptogram Information Data"},
    {0x9F45, B,     2,   2, "Data Authentication Code"},
    {0x84,   B,     5,  16, "Dedicated File (DF) Name"},
    {0x9D,   B,     5,  16, "Directory Definition File (DDF) Name"},
    {0x73,   B,     0, 252, "Directory Discretionary Template"},
    {0x9F49, B,     0, 252, "Dynamic Data Authentication Data Object List (DDOL)"},
    {0x70,   B,     0,   0, "EMV Proprietary Template"},
    {0xBF0C, B,     0, 222, "File Control Information (FCI) Issuer Discretionary Data"},
    {0xA5,   B,     0,   0, "File Control Information (FCI) Proprietary Template"},
    {0x6F,   B,     0, 252, "File Control Information (FCI) Template"},
    {0x9F4C, B,     2,   8, "TLV Dynamic Number"},
    {0x9F2D, B,     0,   0, "Integrated Circuit Card (TLV) PIN Encipherment Public Key Certificate"},
    {0x9F2E, B,     1,   3, "Integrated Circuit Card (TLV) PIN Encipherment Public Key Exponent"},
    {0x9F2F, B,     0,   0, "Integrated Circuit Card (TLV) PIN Encipherment Public Key Remainder"},
    {0x9F46, B,     0,   0, "Integrated Circuit Card (TLV) Public Key Certificate"},
    {0x9F47, B,     1,   3, "Integrated Circuit Card (TLV) Public Key Exponent"},
    {0x9F48, B,     0,   0, "Integrated Circuit Card (TLV) Public Key Remainder"},
    {0x9F1E, ANS,   8,   8, "Interface Device (IFD) Serial Number"},
    {0x5F53, B,     0,  34, "International Bank Account Number (IBAN)"},
    {0x9F0D, B,     5,   5, "Issuer Action Code - Default"},
    {0x9F0E, B,     5,   5, "Issuer Action Code - Denial"},
    {0x9F0F, B,     5,   5, "Issuer Action Code - Online"},
    {0x9F10, B,     0,  32, "Issuer Application Data"},
    {0x91,   B,     8,  16, "Issuer Authentication Data"},
    {0x9F11, N,     1,   1, "Issuer Code Table Index"},
    {0x5F28, N,     2,   2, "Issuer Country Code"},
    {0x5F55, ANS,   2,   2, "Issuer Country Code (alpha2 format)"},
    {0x5F56, ANS,   3,   3, "Issuer Country Code (alpha3 format)"},
    {0x42,   N,     3,   3, "Issuer Identification Number (IIN)"},
    {0x90,   B,     0,   0, "Issuer Public Key Certificate"},
    {0x9F32, B,     1,   3, "Issuer Public Key Exponent"},
    {0x92,   B,     0,   0, "Issuer Public Key Remainder"},
    {0x86,   B,     0, 261, "Issuer Script Command"},
    {0x9F18, B,     4,   4, "Issuer Script Identifier"},
    {0x9F5B, B,     0, 256, "Issuer Script Results"},
    {0x71,   B,     0,   0, "Issuer Script Template 1"},
    {0x72,   B,     0,   0, "Issuer Script Template 2"},
    {0x5F50, ANS,   0,   0, "Issuer URL"},
    {0x5F2D, ANS,   2,   8, "Language Preference"},
    {0x9F13, B,     2,   2, "Last Online Application Transaction Counter (ATC) Register"},
    {0x9F4D, B,     2,   2, "Log Entry"},
    {0x9F4F, B,     0,   0, "Log Format"},
    {0x9F14, B,     1,   1, "Lower Consecutive Offline Limit"},
    {0x9F15, N,     2,   2, "Merchant Category Code"},
    {0x9F16, ANS,  15,  15, "Merchant Identifier"},
    {0x9F4E, ANS,   0,   0, "Merchant Name and Location"},
    {0x9F17, B,     1,   1, "Personal Identification Number (PIN) Try Counter"},
    {0x9F39, N,     1,   1, "Point-of-Service (POS) Entry Mode"},
    {0x9F38, B,     0,   0, "Processing Options Data Object List (PDOL)"},
    {0x80,   B,     0,   0, "Response Message Template Format 1"},
    {0x77,   B,     0,   0, "Response Message Template Format 2"},
    {0x5F30, N,     2,   2, "Service Code"},
    {0x88,   B,     1,   1, "Short File Identifier (SFI)"},
    {0x9F4B, B,     0,   0, "Signed Dynamic Application Data"},
    {0x93,   B,     0,   0, "Signed Static Application Data"},
    {0x9F4A, B,     0,   0, "Static Data Authentication Tag List"},
    {0x9F33, B,     3,   3, "Terminal Capabilities"},
    {0x9F1A, N,     2,   2, "Terminal Country Code"},
    {0x9F1B, B,     4,   4, "Terminal Floor Limit"},
    {0x9F1C, ANS,   8,   8, "Terminal Identification"},
    {0x9F1D, B,     1,   8, "Terminal Risk Management Data"},
    {0x9F35, N,     1,   1, "Terminal Type"},
    {0x95,   B,     5,   5, "Terminal Verification Results"},
    {0x9F1F, ANS,   0,   0, "Track 1 Discretionary Data"},
    {0x9F20, N,     0,   0, "Track 2 Discretionary Data"},
    {0x57,   CN,    0,  19, "Track 2 Equivalent Data"},
    {0x9F53, ANS,   1,   1, "Transaction Category Code"},
    {0x98,   B,    20,  20, "Transaction Certificate (TC) Hash Value"},
    {0x97,   B,     0, 252, "Transaction Certificate Data Object List (TDOL)"},
    {0x5F2A, N,     2,   2, "Transaction Currency Code"},
    {0x5F36, N,     1,   1, "Transaction Currency Exponent"},
    {0x9A,   N,     3,   3, "Transaction Date"},
    {0x99,   B,     0,   0, "Transaction Personal Identification Number (PIN) Data"},
    {0x9F3C, N,     2,   2, "Transaction Reference Currency Code"},
    {0x9F3D, N,     1,   1, "Transaction Reference Currency Exponent"},
    {0x9F41, N,     2,   4, "Transaction Sequence Counter"},
    {0x9B,   B,     2,   2, "Transaction Status Information"},
    {0x9F21, N,     3,   3, "Transaction Time"},
    {0x9C,   N,     1,   1, "Transaction Type"},
    {0x9F37, B,     4,   4, "Unpredictable Number"},
    {0x9F23, B,     1,   1, "Upper Consecutive Offline Limit"},
    {0x9F66, B,     4,   4, "Terminal Transaction Qualifiers (TTQ)"},
    {0x9F6C, B,     2,   2, "Card Transaction Qualifiers (Visa)"},
    {0x9F6E, B,     4,  32, "Form Factor Indicator"},
}};

// Counts the rows of one type by a linear scan. Because the function is constexpr, the scan runs
// during compilation for the assertion below.
constexpr std::size_t count_of(ValueType type) {
  std::size_t n = 0;
  for (const auto& row : kTags) n += row.type == type ? 1 : 0;
  return n;
}
// The six counts add up to 125, the table size, so every row has one of these six types. Adding,
// removing or retyping a row fails the build until the matching count is updated.
static_assert(count_of(B) == 79 && count_of(N) == 25 && count_of(CN) == 2 && count_of(MN) == 2 &&
                  count_of(MB) == 2 && count_of(ANS) == 15,
              "rows per value type");

// Compares each row with every earlier row, which is 7,750 pairs for 125 rows, all at compile
// time. It stops at the first repeated tag.
constexpr bool tags_unique() {
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (kTags[i].tag == kTags[j].tag) return false;
    }
  }
  return true;
}
// The tags are unique, so "the first row wins" holds for any look-up order.
static_assert(tags_unique(), "a tag appears twice in the table");

// Every parsed item is looked up, so the look-up is two table reads. The table's tags are one
// byte, or two bytes under a few first bytes (5F, 9F, BF): page 0 holds the one-byte tags by
// value, and each such first byte has a page of its own holding the second byte. A page entry is
// the row position + 1, 0 when there is no row.
constexpr std::size_t kPageCount = 4;
using Page = std::array<std::uint8_t, 256>;

// The look-up index. of_first maps a two-byte tag's high byte to its page number, from 1 to 3.
// rows holds page 0 for one-byte tags and one page for each prefix, and each page is indexed by
// the tag's low byte.
struct Pages {
  std::array<std::uint8_t, 256> of_first{};  // page of a two-byte tag's first byte; 0 when none
  std::array<Page, kPageCount> rows{};
};

// Pages are handed out in the order of the first row with each prefix. 9F01 comes first, so 9F
// gets page 1; 5F25 gives 5F page 2, and BF0C gives BF page 3. A fourth prefix would throw, and a
// throw during constant evaluation stops compilation.
constexpr Pages kPages = [] {
  // Entries store the row position plus 1 in a byte. The table must stay under 255 rows so that
  // every entry fits and 0 stays free as the empty mark.
  static_assert(kTags.size() < 255, "row positions fit a byte");
  Pages p;
  // Page 0 belongs to one-byte tags, so two-byte prefixes start at page 1.
  std::size_t used = 1;
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    const std::uint32_t tag = kTags[i].tag;
    std::size_t page = 0;
    if (tag > 0xFF) {
      // Built at compile time: a tag that does not fit or one page too many fails the build.
      if (tag > 0xFFFF) throw "only one- and two-byte tags have pages";
      // first is a reference into of_first, so the page assigned here is found again by later rows
      // with the same high byte.
      std::uint8_t& first = p.of_first[tag >> 8];
      if (first == 0) {
        if (used == kPageCount) throw "more two-byte tag prefixes than pages";
        first = static_cast<std::uint8_t>(used++);
      }
      page = first;
    }
    // Stores position plus 1 so that 0 still means no row. 0x9F02 is the fourth row, so
    // rows[1][0x02] becomes 4; 0x81 is the third row, so rows[0][0x81] becomes 3. Because the tags
    // are unique, no entry is written twice.
    p.rows[page][tag & 0xFF] = static_cast<std::uint8_t>(i + 1);
  }
  return p;
}();

}  // namespace

// Returns the rows in table order. The span views the static table, so it remains valid after the
// call returns.
std::span<const TagRow> tlv_tags() { return kTags; }

// Tags above 0xFFFF, which read_tag can produce with three or four bytes, return nullptr, and so
// do two-byte tags whose prefix has no page. Neither case reads a page. Worked case: 0x5F24 finds
// of_first[0x5F] = 2, then rows[2][0x24] = 13, which is row 12, Application Expiration Date.
const TagRow* find_tag(std::uint32_t tag) {
  std::size_t page = 0;
  if (tag > 0xFF) {
    if (tag > 0xFFFF) return nullptr;
    page = kPages.of_first[tag >> 8];
    if (page == 0) return nullptr;
  }
  // Tag 0 lands on rows[0][0], which stays 0 because no row has tag 0, so it also yields nullptr.
  const std::uint8_t row = kPages.rows[page][tag & 0xFF];
  return row == 0 ? nullptr : &kTags[row - 1u];
}

}  // namespace tagwise

// ---- exported look-ups by tag text ----

std::optional<std::string_view> K_tlv_tag_name(std::string_view tag) {
  // K_tlv_tag_from_str accepts up to eight hex digits in either case and gives 0 on bad text.
  // Since 0 matches no row, malformed text and unknown tags both answer nullopt.
  const auto* row = tagwise::find_tag(K_tlv_tag_from_str(tag));
  if (!row) return std::nullopt;
  return row->name;
}

// Unknown or malformed tag text reads as binary, the type that 79 of the 125 rows have.
tagwise::ValueType K_tlv_tag_type(std::string_view tag) {
  const auto* row = tagwise::find_tag(K_tlv_tag_from_str(tag));
  return row ? row->type : tagwise::ValueType::binary;
}

// Unknown or malformed text gives a value-initialized TagLens. A known tag gives its bounds in
// bytes, and the parser reads 0 as no bound.
tagwise::TagLens K_tlv_tag_lens(std::string_view tag) {
  const auto* row = tagwise::find_tag(K_tlv_tag_from_str(tag));
  if (!row) return {};
  return {row->min_len, row->max_len};
}
