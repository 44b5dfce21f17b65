/*
 * Tests the ICC helpers. They cover brand lookup from an AID's RID prefix, the Discover, Maestro
 * and contactless MSD checks, and the EMV tag builders that read terminal capabilities and limits
 * from a KD_load_t. They also cover the search of an ICC block for offline result codes, and
 * KD_icc_set, which stores or merges TLV text under the "icc" key of a result dictionary. Builders
 * read per-AID fields set with KD_load_set_emvfield, whose last argument picks the contactless
 * (true) or contact (false) set, and either append bytes to a buffer or return hex text.
 */
#include "libnorvik/core/kd_icc.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Builders append binary; hex turns it into text comparable with the cases' strings.
std::string hex(const base::Bytes& bytes) { return base::hex_encode(bytes); }

// Only the first ten hex digits are read, in any case: the bare RID "A000000004" gives Mastercard,
// nine digits give none, and two different RIDs each map to Visa and to Discover.
TEST(IccBrand, ByRidPrefix) {
  struct Case {
    std::string_view aid;
    KD_icc_brand_t brand;
  } cases[] = {
      {"A0000000031010", KD_ICC_BRAND_VISA},
      {"A0000000980840", KD_ICC_BRAND_VISA},
      {"a0000000041010", KD_ICC_BRAND_MASTERCARD},  // any case
      {"A0000000051010", KD_ICC_BRAND_A000000005},
      {"A00000002501", KD_ICC_BRAND_AMEX},
      {"A0000001523010", KD_ICC_BRAND_DISCOVER},
      {"A0000003241010", KD_ICC_BRAND_DISCOVER},
      {"A000000333010101", KD_ICC_BRAND_UNIONPAY},
      {"A0000000651010", KD_ICC_BRAND_JCB},
      {"A0000002771010", KD_ICC_BRAND_INTERAC},
      {"A0000006200620", KD_ICC_BRAND_A000000620},
      {"A000000004", KD_ICC_BRAND_MASTERCARD},  // a RID alone
      {"A000000099", KD_ICC_BRAND_NONE},
      {"A00000000", KD_ICC_BRAND_NONE},  // shorter than a RID
      {"", KD_ICC_BRAND_NONE},
  };
  for (const auto& c : cases) EXPECT_EQ(KD_icc_brand(c.aid), c.brand) << c.aid;
}

// The checks look past the RID: of two Discover AIDs only the one ending 3010 is DPAS, and Maestro
// is told from Mastercard by the rest of the AID, in any case.
TEST(IccBrand, SpecialAidsAndMsd) {
  EXPECT_TRUE(KD_icc_disc_is_dpas("a0000001523010"));
  EXPECT_FALSE(KD_icc_disc_is_dpas("A0000001524010"));
  EXPECT_TRUE(KD_icc_mc_is_maestro("A0000000042203"));
  EXPECT_TRUE(KD_icc_mc_is_maestro("a0000000043060"));
  EXPECT_FALSE(KD_icc_mc_is_maestro("A0000000041010"));

  // The list is compared whole, so its order and its nine entries are both checked.
  const std::vector<std::string_view> msd(KD_icc_all_msd_cless_aids().begin(), KD_icc_all_msd_cless_aids().end());
  EXPECT_EQ(msd, (std::vector<std::string_view>{"A0000000031010", "A0000000032010", "A0000000033010",
                                                 "A0000000980840", "A0000000041010", "A0000003241010",
                                                 "A0000001523010", "A0000001524010", "A00000002501"}));

  struct Case {
    std::string_view aid;
    bool msd;
  } cases[] = {
      {"A0000000031010", true}, {"A00000002501", true},    {"A0000001523010", true}, {"A0000000041010", true},
      {"A0000000043060", false},  // Maestro
      {"A000000004", true},       // too short to be Maestro
      {"A0000000651010", false},  {"A0000002771010", false},
  };
  // Called with no load; the bare Mastercard RID, absent from the list, still gives true, while
  // the Maestro, JCB and Interac AIDs give false, so the answer follows the brand rather than list
  // membership.
  for (const auto& c : cases) EXPECT_EQ(KD_icc_has_msd_cless(nullptr, c.aid), c.msd) << c.aid;
}

constexpr std::string_view kVisa = "A0000000031010";
constexpr std::string_view kMc = "A0000000041010";
constexpr std::string_view kDiscover = "A0000001523010";

// Terminal capabilities with the given CVM byte.
std::string termcaps(std::string_view cvm) { return "E0" + std::string(cvm) + "C8"; }

// An AID with contactless and contact terminal capabilities of its own.
std::unique_ptr<KD_load_t> aid_with(std::string_view aid, std::string_view cless_cvm, std::string_view contact_cvm) {
  auto ld = KD_load_create();
  // Each interface's termcaps is set only when a CVM byte is given, so an empty string leaves that
  // interface unconfigured for the AID.
  if (!cless_cvm.empty()) KD_load_set_emvfield(ld.get(), aid, KD_EMVFIELD_TERMCAPS, termcaps(cless_cvm), true);
  if (!contact_cvm.empty()) KD_load_set_emvfield(ld.get(), aid, KD_EMVFIELD_TERMCAPS, termcaps(contact_cvm), false);
  return ld;
}

TEST(IccBuilders, TerminalTransactionQualifiers) {
  struct Case {
    const char* what;
    std::string_view aid, cless_cvm, contact_cvm;
    std::string_view ttq;
  } cases[] = {
      {"both interfaces, PIN and signature", kVisa, "68", "10", "B6204000"},
      {"contact only", kVisa, "", "10", "90E04000"},
      {"contactless only, no CVM", kVisa, "08", "", "A0004000"},
      {"contactless, CVM required", kVisa, "60", "", "A6404000"},
      {"Discover always requires a CVM", kDiscover, "08", "", "A0404000"},
      {"nothing configured", kVisa, "", "", "80C04000"},
  };
  for (const auto& c : cases) {
    const auto ld = aid_with(c.aid, c.cless_cvm, c.contact_cvm);
    // The builder appends, so the leading 0x9F byte must stay in front of the four result bytes.
    base::Bytes out{0x9F};  // appends
    KD_icc_gen_9F66(ld.get(), c.aid, out);
    EXPECT_EQ(hex(out), "9F" + std::string(c.ttq)) << c.what;
  }
}

TEST(IccBuilders, ShortTermcapsGiveNoCvm) {
  auto ld = KD_load_create();
  KD_load_set_emvfield(ld.get(), kVisa, KD_EMVFIELD_TERMCAPS, "E06", true);
  base::Bytes out;
  KD_icc_gen_9F66(ld.get(), kVisa, out);
  // A three-character text cannot hold the CVM byte; the result equals the Discover case above,
  // not the unconfigured one.
  EXPECT_EQ(hex(out), "A0404000");
}

TEST(IccBuilders, AmexReaderCapabilities) {
  struct Case {
    std::string_view cless_cvm, contact_cvm;
    std::string_view caps_9f6d, caps_9f6e;
  } cases[] = {
      {"68", "10", "C0", "D8E00000"},
      {"88", "", "C0", "58900000"},
      {"", "10", "40", "C8804000"},
      {"", "", "40", "48804000"},
  };
  // 9F6D is one byte and follows only whether contactless termcaps exist (C0 with, 40 without);
  // 9F6E is four bytes and changes with both CVM bytes.
  for (const auto& c : cases) {
    const auto ld = aid_with("A00000002501", c.cless_cvm, c.contact_cvm);
    base::Bytes d, e;
    KD_icc_gen_amex_9F6D(ld.get(), "A00000002501", d);
    KD_icc_gen_amex_9F6E(ld.get(), "A00000002501", e);
    EXPECT_EQ(hex(d), c.caps_9f6d) << c.cless_cvm << "/" << c.contact_cvm;
    EXPECT_EQ(hex(e), c.caps_9f6e) << c.cless_cvm << "/" << c.contact_cvm;
  }
}

TEST(IccBuilders, MastercardRiskManagementData) {
  auto ld = KD_load_create();
  // Termcaps under the empty AID in the contact set: the fallback the Maestro case reads, since
  // that AID has only a limit of its own.
  KD_load_set_emvfield(ld.get(), "", KD_EMVFIELD_TERMCAPS, "E0F8C8", false);
  KD_load_set_emvfield(ld.get(), kMc, KD_EMVFIELD_TERMCAPS, "E068C8", true);
  KD_load_set_emvfield(ld.get(), kMc, KD_EMVFIELD_CTLS_NOCVM_LIMIT, "25.00", true);
  KD_load_set_emvfield(ld.get(), "A0000000043060", KD_EMVFIELD_CTLS_NOCVM_LIMIT, "0.00", true);
  KD_load_set_emvfield(ld.get(), "A0000000042203", KD_EMVFIELD_TERMCAPS, "E068", true);  // too short for 9F1D

  struct Case {
    std::string_view aid;
    std::string_view trmd;
  } cases[] = {
      {kMc, "6CF8000000000000"},
      {"A0000000043060", "64F8800000000000"},  // Maestro; terminal caps found through the fallback
      {"A0000000042203", "00F8800000000000"},
  };
  for (const auto& c : cases) {
    // Both forms are checked: the text form returns hex and the _bin form appends the same bytes.
    EXPECT_EQ(KD_icc_gen_mc_9F1D(ld.get(), c.aid), c.trmd) << c.aid;
    base::Bytes out;
    KD_icc_gen_mc_9F1D_bin(ld.get(), c.aid, out);
    EXPECT_EQ(hex(out), c.trmd) << c.aid;
  }
  // Without a load the builder still returns a full eight-byte value.
  EXPECT_EQ(KD_icc_gen_mc_9F1D(nullptr, kMc), "0400000000000000");
}

TEST(IccBuilders, TransactionCategoryCode) {
  struct Case {
    std::optional<std::string_view> industry;
    std::string_view letter, hex;
  } cases[] = {
      {"F", "F", "46"}, {"h", "H", "48"}, {"R", "R", "52"}, {"FH", "R", "52"}, {std::nullopt, "R", "52"},
  };
  for (const auto& c : cases) {
    auto ld = KD_load_create();
    if (c.industry) KD_load_set_emvfield(ld.get(), "", KD_EMVFIELD_INDUSTRY_CODE, *c.industry, false);
    std::string code;
    // The industry code is uppercased and must be a single letter; more letters or none give R,
    // and the out text is the hex of the letter's ASCII byte ('F' gives 46).
    EXPECT_EQ(KD_icc_gen_9F53(ld.get(), &code), c.letter);
    EXPECT_EQ(code, c.hex);
  }
  // The out pointer is optional, and a null load gives the default R.
  EXPECT_EQ(KD_icc_gen_9F53(nullptr), "R");
}

// The flag is a search of the text: it holds whether or not the whole block parses.
TEST(IccOffline, UnreachableCodesAreFoundInTheText) {
  struct Case {
    std::string_view icc;
    bool unreachable;
  } cases[] = {
      {"8A025A33", true},                                 // Z3
      {"8A025933", true},                                 // Y3
      {"8a025a33", true},                                 // any case
      {"910A11223344556677880000" "8A025A33", true},     // after issuer authentication data
      {"8A025A3300", true},                               // trailing padding: the block does not parse
      {"8A025A330000", true},
      {"8A025933" "9103112233", true},                    // a tag 91 shorter than its minimum
      {"910311223" "38A025A33", true},                    // the same, ahead of it
      {"8A023030", false},                                // "00": approved online
      {"8A025A", false},                                  // cut short
      {"8A035A3300", false},                              // another length
      {"", false},
      {"not tlv", false},
  };
  // True whenever a tag 8A of length 2 holding Z3 or Y3 is found; another length or a cut-off tag
  // gives false even with those bytes present.
  for (const Case& c : cases) EXPECT_EQ(KD_icc_could_not_go_online(c.icc), c.unreachable) << c.icc;
}

// Without merge the text replaces the "icc" entry and empty text removes it. With merge the stored
// tags keep their order, repeated tags take the new value in place, and new tags are appended. For
// example, stored 9F02 then 95, merged with another 9F02, gives the new 9F02 then the old 95.
TEST(IccSet, ReplaceMergeAndMarker) {
  constexpr std::string_view kAmount1 = "9F0206000000001000";
  constexpr std::string_view kAmount2 = "9F0206000000002000";
  const std::string tvr = "95050000008000";
  struct Case {
    const char* what;
    std::optional<std::string_view> stored;
    std::string_view text;
    bool merge;
    std::optional<std::string> want;
  } cases[] = {
      {"set", std::nullopt, kAmount1, false, std::string(kAmount1)},
      {"replace", kAmount1, tvr, false, tvr},
      {"empty removes", kAmount1, "", false, std::nullopt},
      {"merge: empty changes nothing", kAmount1, "", true, std::string(kAmount1)},
      {"merge into nothing", std::nullopt, kAmount1, true, std::string(kAmount1)},
      {"merge adds tags", kAmount1, tvr, true, std::string(kAmount1) + tvr},
      {"merge: new tags win", std::string_view("9F020600000000100095050000008000"), kAmount2, true,
       std::string(kAmount2) + tvr},
      {"marker yes is replaced unmerged", "yes", kAmount1, true, std::string(kAmount1)},
      {"marker YES in any case", "YES", kAmount1, true, std::string(kAmount1)},
      {"yes keeps stored TLV", kAmount1, "yes", true, std::string(kAmount1)},
      {"bad new text keeps stored TLV", kAmount1, "9F02", true, std::string(kAmount1)},
      {"valid text replaces a bad stored value", "ZZ", kAmount1, true, std::string(kAmount1)},
  };
  for (const auto& c : cases) {
    base::Dict result;
    result.set("account", "keep");
    // The stored value may be absent, valid TLV, the marker yes, or text that does not parse.
    if (c.stored) result.set("icc", *c.stored);
    KD_icc_set(result, c.text, c.merge);
    const std::string* icc = result.get("icc");
    EXPECT_EQ(icc ? std::optional<std::string>(*icc) : std::nullopt, c.want) << c.what;
    // Other keys of the dictionary must be left alone in every case.
    EXPECT_EQ(result.get_or("account"), "keep") << c.what;
  }
}

}  // namespace
