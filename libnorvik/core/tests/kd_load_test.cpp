/*
 * Checks the EMV load set: field tables at three levels (an AID, its RID, the terminal), with
 * separate contact and contactless tables for AIDs and RIDs, plus config fields and CAPKs. The
 * cases show which ids each call accepts. The empty id is the terminal, and ten characters are a
 * RID. The fourteen-character ids behave as AIDs, and any other length is ignored or refused.
 * Lookups fall back outward from the AID to its RID to the terminal. Merge, duplicate and plain
 * copies are compared with operator== on whole KD_load_t values, so every table and key counts in
 * those checks.
 */
#include "libnorvik/core/kd_load.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Strings = std::vector<std::string>;
using std::nullopt;

// The credit and debit AIDs begin with the ten characters of kVisaRid, and kMcCredit with those of
// kMcRid; the fallback cases below rely on that shared prefix to reach the RID level.
constexpr std::string_view kVisaRid = "A000000003";
constexpr std::string_view kVisaCredit = "A0000000031010";
constexpr std::string_view kVisaDebit = "A0000000032010";
constexpr std::string_view kMcRid = "A000000004";
constexpr std::string_view kMcCredit = "A0000000041010";

// These name the last argument of the field calls: true picks the contactless table, false the
// contact one.
constexpr bool kCless = true;
constexpr bool kContact = false;

// Field 16 (TAC default) at every level, each value naming its level, so a look-up tells where
// it was found; field 17 only in the RID contact table; field 18 only at terminal level.
std::unique_ptr<KD_load_t> levels() {
  auto ld = KD_load_create();
  KD_load_set_emvfield(ld.get(), kVisaCredit, KD_EMVFIELD_TAC_DEFAULT, "aid-cless", kCless);
  KD_load_set_emvfield(ld.get(), kVisaCredit, KD_EMVFIELD_TAC_DEFAULT, "aid-contact", kContact);
  KD_load_set_emvfield(ld.get(), kVisaRid, KD_EMVFIELD_TAC_DEFAULT, "rid-cless", kCless);
  KD_load_set_emvfield(ld.get(), kVisaRid, KD_EMVFIELD_TAC_DEFAULT, "rid-contact", kContact);
  // The terminal level is set through the contact flag; the cases at 615 show it has one table,
  // read the same with either flag.
  KD_load_set_emvfield(ld.get(), "", KD_EMVFIELD_TAC_DEFAULT, "terminal", kContact);
  KD_load_set_emvfield(ld.get(), kVisaRid, KD_EMVFIELD_TAC_ONLINE, "rid-contact", kContact);
  KD_load_set_emvfield(ld.get(), "", KD_EMVFIELD_TAC_DENY, "terminal", kContact);
  return ld;
}

// For an AID read as contactless, the order traced by these cases is AID contactless, AID contact,
// RID contactless, RID contact, then terminal. TAC online on kVisaCredit has neither AID table,
// nor the RID contactless one, so it lands on rid-contact.
TEST(LoadFields, LookupFallsBackOutward) {
  const auto ld = levels();
  struct Case {
    std::string_view id;
    KD_emvfield_t field;
    bool cless;
    std::optional<std::string_view> want;
  } cases[] = {
      {kVisaCredit, KD_EMVFIELD_TAC_DEFAULT, kCless, "aid-cless"},
      {kVisaCredit, KD_EMVFIELD_TAC_DEFAULT, kContact, "aid-contact"},
      {kVisaRid, KD_EMVFIELD_TAC_DEFAULT, kCless, "rid-cless"},  // a RID skips the AID level
      {kVisaRid, KD_EMVFIELD_TAC_DEFAULT, kContact, "rid-contact"},
      {"", KD_EMVFIELD_TAC_DEFAULT, kCless, "terminal"},
      {kVisaCredit, KD_EMVFIELD_TAC_ONLINE, kCless, "rid-contact"},  // contactless falls back to RID contact
      {kVisaDebit, KD_EMVFIELD_TAC_DEFAULT, kCless, "rid-cless"},    // an AID without tables uses its RID
      {kVisaCredit, KD_EMVFIELD_TAC_DENY, kCless, "terminal"},
      {kMcCredit, KD_EMVFIELD_TAC_DENY, kContact, "terminal"},      // unknown RID: terminal only
      {kMcCredit, KD_EMVFIELD_TAC_DEFAULT, kContact, "terminal"},
      {"A00000000", KD_EMVFIELD_TAC_DENY, kContact, nullopt},        // 9 characters: refused outright
      {"A", KD_EMVFIELD_TAC_DEFAULT, kCless, nullopt},
      {kVisaCredit, KD_EMVFIELD_DESCRIPTION, kContact, nullopt},
  };
  for (const auto& c : cases) {
    // The id, field number and interface go into the failure text, since several cases share an
    // id.
    EXPECT_EQ(KD_load_get_emvfield(ld.get(), c.id, c.field, c.cless), c.want)
        << c.id << " field " << c.field << (c.cless ? " cless" : " contact");
  }
  // A null load answers nullopt rather than failing.
  EXPECT_EQ(KD_load_get_emvfield(nullptr, "", KD_EMVFIELD_TAC_DENY, kContact), nullopt);
}

// Setting an empty value deletes the entry instead of storing "", so the next level shows through.
// Clearing the AID contactless value yields aid-contact; clearing that too yields rid-cless.
TEST(LoadFields, EmptyValueRemovesAndUncoversTheNextLevel) {
  auto ld = levels();
  KD_load_set_emvfield(ld.get(), kVisaCredit, KD_EMVFIELD_TAC_DEFAULT, "", kCless);
  EXPECT_EQ(KD_load_get_emvfield(ld.get(), kVisaCredit, KD_EMVFIELD_TAC_DEFAULT, kCless), "aid-contact");
  KD_load_set_emvfield(ld.get(), kVisaCredit, KD_EMVFIELD_TAC_DEFAULT, "", kContact);
  EXPECT_EQ(KD_load_get_emvfield(ld.get(), kVisaCredit, KD_EMVFIELD_TAC_DEFAULT, kCless), "rid-cless");
  // The AID stays listed with its now empty tables.
  EXPECT_EQ(KD_load_get_aids(ld.get(), kVisaRid, KD_LOAD_AIDS_CONTACT), Strings{std::string(kVisaCredit)});
  EXPECT_TRUE(KD_load_get_emvfields(ld.get(), kVisaCredit, kContact).empty());
}

TEST(LoadFields, SettingReplacesAndIgnoresShortIds) {
  auto ld = KD_load_create();
  // Written through the contactless flag and read through the contact one, the value is the same,
  // so the terminal level has a single table.
  KD_load_set_emvfield(ld.get(), "", KD_EMVFIELD_COUNTRYCODE, "0840", kCless);  // one terminal table
  EXPECT_EQ(KD_load_get_emvfield(ld.get(), "", KD_EMVFIELD_COUNTRYCODE, kContact), "0840");
  KD_load_set_emvfield(ld.get(), "", KD_EMVFIELD_COUNTRYCODE, "0124", kContact);
  EXPECT_EQ(KD_load_get_emvfield(ld.get(), "", KD_EMVFIELD_COUNTRYCODE, kCless), "0124");

  // A nine-character id matches no level; the value is dropped, and no RID appears in the list.
  KD_load_set_emvfield(ld.get(), "A00000000", KD_EMVFIELD_TERMTYPE, "22", kContact);
  EXPECT_TRUE(KD_load_get_rids(ld.get()).empty());
  KD_load_set_emvfield(nullptr, "", KD_EMVFIELD_TERMTYPE, "22", kContact);  // no crash
}

TEST(LoadFields, FieldIdsOfOneTable) {
  const auto ld = levels();
  using Ids = std::vector<KD_emvfield_t>;
  // Only fields actually stored in that one table are listed, with no fallback: kVisaDebit has no
  // table of its own, so its list is empty, though lookups for it succeed through its RID.
  EXPECT_EQ(KD_load_get_emvfields(ld.get(), "", kContact), (Ids{KD_EMVFIELD_TAC_DEFAULT, KD_EMVFIELD_TAC_DENY}));
  EXPECT_EQ(KD_load_get_emvfields(ld.get(), kVisaRid, kContact), (Ids{KD_EMVFIELD_TAC_DEFAULT, KD_EMVFIELD_TAC_ONLINE}));
  EXPECT_EQ(KD_load_get_emvfields(ld.get(), kVisaCredit, kCless), (Ids{KD_EMVFIELD_TAC_DEFAULT}));
  EXPECT_TRUE(KD_load_get_emvfields(ld.get(), kVisaDebit, kContact).empty());  // no such AID table
  EXPECT_TRUE(KD_load_get_emvfields(ld.get(), "A00000000", kContact).empty());
  EXPECT_TRUE(KD_load_get_emvfields(nullptr, "", kContact).empty());
}

// No RID table is ever set here; both RIDs are listed only because AIDs under them exist.
TEST(LoadAids, ListsByRidAndInterface) {
  auto ld = KD_load_create();
  KD_load_set_emvfield(ld.get(), kVisaCredit, KD_EMVFIELD_DESCRIPTION, "VISA CREDIT", kContact);
  KD_load_set_emvfield(ld.get(), kVisaDebit, KD_EMVFIELD_DESCRIPTION, "VISA DEBIT", kContact);
  KD_load_set_emvfield(ld.get(), "A0000000033010", KD_EMVFIELD_TAC_DEFAULT, "0000000000", kCless);
  KD_load_set_emvfield(ld.get(), kVisaCredit, KD_EMVFIELD_TAC_DEFAULT, "0000000000", kCless);
  KD_load_set_emvfield(ld.get(), kMcCredit, KD_EMVFIELD_DESCRIPTION, "MASTERCARD", kContact);

  EXPECT_EQ(KD_load_get_rids(ld.get()), (Strings{"A000000003", "A000000004"}));
  struct Case {
    std::string_view rid;
    std::uint32_t interfaces;
    Strings want;
  } cases[] = {
      {kVisaRid, KD_LOAD_AIDS_CONTACT, {"A0000000031010", "A0000000032010"}},
      {kVisaRid, KD_LOAD_AIDS_CONTACTLESS, {"A0000000033010", "A0000000031010"}},
      {kVisaRid, KD_LOAD_AIDS_CONTACT | KD_LOAD_AIDS_CONTACTLESS, {"A0000000031010", "A0000000032010", "A0000000033010"}},
      {"a000000003", KD_LOAD_AIDS_CONTACT, {"A0000000031010", "A0000000032010"}},  // keys ignore case
      {kVisaRid, 0, {}},
      {"A0000000031", KD_LOAD_AIDS_CONTACT, {}},  // 11 characters: not a RID
      {"A000000025", KD_LOAD_AIDS_CONTACT, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(KD_load_get_aids(ld.get(), c.rid, c.interfaces), c.want) << c.rid;
}

TEST(LoadPresence, ContactAndContactless) {
  auto ld = KD_load_create();
  EXPECT_FALSE(KD_load_has_cless(ld.get(), ""));
  EXPECT_FALSE(KD_load_has_contact(nullptr, ""));

  // Terminal switches alone answer for the empty id, with no AID at all.
  KD_load_set_emvfield(ld.get(), "", KD_EMVFIELD_CTLS_FLOOR_LIMIT, "9999.99", kContact);
  EXPECT_TRUE(KD_load_has_cless(ld.get(), ""));
  EXPECT_FALSE(KD_load_has_contact(ld.get(), ""));
  // Emptying the field removes it, so the next section starts from nothing again.
  KD_load_set_emvfield(ld.get(), "", KD_EMVFIELD_CTLS_FLOOR_LIMIT, "", kContact);

  // Contactless AIDs only, no terminal field 5: no contact.
  KD_load_set_emvfield(ld.get(), kVisaCredit, KD_EMVFIELD_CTLS_NOCVM_LIMIT, "25.00", kCless);
  EXPECT_TRUE(KD_load_has_cless(ld.get(), ""));
  EXPECT_FALSE(KD_load_has_contact(ld.get(), ""));
  EXPECT_TRUE(KD_load_has_cless(ld.get(), kVisaCredit));
  // has_cless on the RID looks at the RID's own tables, not at its AIDs, so the contactless AID
  // below it does not count.
  EXPECT_FALSE(KD_load_has_cless(ld.get(), kVisaRid));  // the RID's own tables are empty
  EXPECT_FALSE(KD_load_has_cless(ld.get(), kVisaDebit));

  // An AID without fields of its own answers for its RID.
  KD_load_set_emvfield(ld.get(), kMcRid, KD_EMVFIELD_TERMCAPS, "E0F8C8", kContact);
  EXPECT_TRUE(KD_load_has_contact(ld.get(), kMcCredit));
  EXPECT_TRUE(KD_load_has_contact(ld.get(), ""));
  EXPECT_FALSE(KD_load_has_contact(ld.get(), "A00000000"));
}

// An empty string is a stored value, distinct from nullopt; setting nullopt is what clears a
// field.
TEST(LoadConfig, SetReplaceClear) {
  auto ld = KD_load_create();
  EXPECT_EQ(KD_load_get_configfield(ld.get(), KD_CONFIGFIELD_TIP_PERCENTS), nullopt);
  KD_load_set_configfield(ld.get(), KD_CONFIGFIELD_TIP_PERCENTS, "15|18|20|other");
  KD_load_set_configfield(ld.get(), KD_CONFIGFIELD_IDLE_MESSAGE, "");
  EXPECT_EQ(KD_load_get_configfield(ld.get(), KD_CONFIGFIELD_TIP_PERCENTS), "15|18|20|other");
  EXPECT_EQ(KD_load_get_configfield(ld.get(), KD_CONFIGFIELD_IDLE_MESSAGE), "");
  KD_load_set_configfield(ld.get(), KD_CONFIGFIELD_TIP_PERCENTS, nullopt);
  EXPECT_EQ(KD_load_get_configfield(ld.get(), KD_CONFIGFIELD_TIP_PERCENTS), nullopt);
  // Both set and get accept a null load; the set is ignored and the get gives nullopt.
  KD_load_set_configfield(nullptr, KD_CONFIGFIELD_CASHBACK_MAX, "40.00");
  EXPECT_EQ(KD_load_get_configfield(nullptr, KD_CONFIGFIELD_CASHBACK_MAX), nullopt);
}

// Both are valid uppercase hex strings used as well-formed CAPK parts in the tests below.
constexpr std::string_view kModulus = "C696034213D7D8546984579D1D0F0EA519CFF8DEFFC429354CF3A871A6F7183F";
constexpr std::string_view kChecksum = "D34A6A776011C7E7CE3AEC5F03AD2F8CFC5503CC";

TEST(LoadCapks, StoreReplaceAndRefuse) {
  auto ld = KD_load_create();
  // CAPKs are kept per RID and key index. Adding an index that already exists overwrites its parts
  // in place, so the index list stays 92, 94.
  ASSERT_TRUE(KD_load_add_capk(ld.get(), kVisaRid, "92", kModulus, "03", kChecksum));
  ASSERT_TRUE(KD_load_add_capk(ld.get(), kVisaRid, "94", "ABCD", "010001", "EF01"));
  ASSERT_TRUE(KD_load_add_capk(ld.get(), kVisaRid, "92", "1234", "03", "5678"));  // replaces, keeps its place
  EXPECT_EQ(KD_loaddata_capk_key_indexes(ld.get(), kVisaRid), (Strings{"92", "94"}));
  EXPECT_EQ(KD_load_capk_modulus(ld.get(), kVisaRid, "92"), "1234");
  EXPECT_EQ(KD_load_capk_checksum(ld.get(), kVisaRid, "92"), "5678");
  EXPECT_EQ(KD_load_capk_exponent(ld.get(), kVisaRid, "94"), "010001");

  // A whole copy taken before the refusals lets each one prove the load is left exactly as it was.
  const auto before = *ld;
  struct Refused {
    const char* why;
    std::string_view rid, index, modulus, exponent, checksum;
  } refused[] = {
      {"empty checksum", kVisaRid, "95", kModulus, "03", ""},
      {"empty index", kVisaRid, "", kModulus, "03", kChecksum},
      {"empty modulus", kVisaRid, "95", "", "03", kChecksum},
      {"empty exponent", kVisaRid, "95", kModulus, "", kChecksum},
      {"short RID", "A00000000", "95", kModulus, "03", kChecksum},
      {"long RID", "A0000000031", "95", kModulus, "03", kChecksum},
      {"RID not hex", "A00000000G", "95", kModulus, "03", kChecksum},
      {"index not hex", kVisaRid, "9Z", kModulus, "03", kChecksum},
      {"modulus not hex", kVisaRid, "95", "C6 96", "03", kChecksum},
      {"exponent not hex", kVisaRid, "95", kModulus, "0x3", kChecksum},
      {"checksum not hex", kVisaRid, "92", kModulus, "03", "D34A-6A77"},  // would have replaced key 92
  };
  for (const auto& r : refused) {
    EXPECT_FALSE(KD_load_add_capk(ld.get(), r.rid, r.index, r.modulus, r.exponent, r.checksum)) << r.why;
    EXPECT_EQ(*ld, before) << r.why;
  }
  EXPECT_FALSE(KD_load_add_capk(nullptr, kVisaRid, "92", kModulus, "03", kChecksum));
}

TEST(LoadCapks, LookupsRefuseMalformedKeys) {
  auto ld = KD_load_create();
  ASSERT_TRUE(KD_load_add_capk(ld.get(), kMcRid, "EF", kModulus, "03", kChecksum));
  EXPECT_EQ(KD_load_capks_rids(ld.get()), Strings{std::string(kMcRid)});
  // RID and index match regardless of case; an empty index, a nine-character RID or an index not
  // stored each give nullopt.
  EXPECT_EQ(KD_load_capk_modulus(ld.get(), "a000000004", "ef"), kModulus);  // keys ignore case
  EXPECT_EQ(KD_load_capk_modulus(ld.get(), kMcRid, ""), nullopt);
  EXPECT_EQ(KD_load_capk_modulus(ld.get(), "A00000000", "EF"), nullopt);
  EXPECT_EQ(KD_load_capk_modulus(ld.get(), kMcRid, "F1"), nullopt);
  EXPECT_EQ(KD_load_capk_modulus(nullptr, kMcRid, "EF"), nullopt);
  EXPECT_TRUE(KD_loaddata_capk_key_indexes(ld.get(), kVisaRid).empty());
  // An eleven-character RID is not truncated to a stored RID; it just finds nothing.
  EXPECT_TRUE(KD_loaddata_capk_key_indexes(ld.get(), "A0000000041").empty());
  EXPECT_TRUE(KD_load_capks_rids(KD_load_create().get()).empty());
}

// A set with something at every level, every CAPK and config field kind.
std::unique_ptr<KD_load_t> full() {
  auto ld = levels();
  // An empty value creates no field, yet the AID is listed under its RID at 785, so this adds an
  // AID with no fields.
  KD_load_set_emvfield(ld.get(), kMcCredit, KD_EMVFIELD_DESCRIPTION, "", kContact);  // an AID with no field
  KD_load_add_capk(ld.get(), kVisaRid, "92", kModulus, "03", kChecksum);
  KD_load_set_configfield(ld.get(), KD_CONFIGFIELD_CASHBACK_AMOUNTS, "20|40|60");
  return ld;
}

TEST(LoadMerge, DuplicateMergeAndIdempotence) {
  const auto src = full();

  std::unique_ptr<KD_load_t> dst;
  // A null destination makes merge allocate one and copy the source into it whole.
  KD_load_merge(dst, src.get());  // no destination: a full copy
  ASSERT_TRUE(dst);
  EXPECT_EQ(*dst, *src);
  EXPECT_EQ(*KD_load_duplicate(src.get()), *src);
  EXPECT_EQ(KD_load_duplicate(nullptr), nullptr);

  // Into a set of its own: the source's values win, the destination's other entries stay.
  auto mine = KD_load_create();
  KD_load_set_emvfield(mine.get(), kVisaCredit, KD_EMVFIELD_TAC_DEFAULT, "old", kCless);
  KD_load_set_emvfield(mine.get(), kVisaCredit, KD_EMVFIELD_TAC_DENY, "kept", kCless);
  KD_load_set_emvfield(mine.get(), "", KD_EMVFIELD_LOAD_ID, "L1", kContact);
  KD_load_add_capk(mine.get(), kVisaRid, "92", "AA", "03", "BB");
  KD_load_add_capk(mine.get(), kVisaRid, "99", "CC", "03", "DD");
  KD_load_set_configfield(mine.get(), KD_CONFIGFIELD_CASHBACK_AMOUNTS, "10");
  KD_load_set_configfield(mine.get(), KD_CONFIGFIELD_IDLE_MESSAGE, "WELCOME");
  // Merging works field by field. The source value wins where both hold the same key: TAC default
  // old becomes aid-cless, CAPK 92 takes kModulus, and cashback amounts 10 become 20|40|60.
  // Entries only in the destination stay, such as TAC deny kept, LOAD_ID L1, CAPK 99 and the idle
  // message.
  KD_load_merge(mine, src.get());

  EXPECT_EQ(KD_load_get_emvfield(mine.get(), kVisaCredit, KD_EMVFIELD_TAC_DEFAULT, kCless), "aid-cless");
  EXPECT_EQ(KD_load_get_emvfield(mine.get(), kVisaCredit, KD_EMVFIELD_TAC_DENY, kCless), "kept");
  EXPECT_EQ(KD_load_get_emvfield(mine.get(), "", KD_EMVFIELD_LOAD_ID, kContact), "L1");
  EXPECT_EQ(KD_load_get_emvfield(mine.get(), kVisaRid, KD_EMVFIELD_TAC_ONLINE, kContact), "rid-contact");
  EXPECT_EQ(KD_load_get_aids(mine.get(), kMcRid, KD_LOAD_AIDS_CONTACT), Strings{std::string(kMcCredit)});
  EXPECT_EQ(KD_load_capk_modulus(mine.get(), kVisaRid, "92"), kModulus);
  EXPECT_EQ(KD_load_capk_modulus(mine.get(), kVisaRid, "99"), "CC");
  EXPECT_EQ(KD_load_get_configfield(mine.get(), KD_CONFIGFIELD_CASHBACK_AMOUNTS), "20|40|60");
  EXPECT_EQ(KD_load_get_configfield(mine.get(), KD_CONFIGFIELD_IDLE_MESSAGE), "WELCOME");

  const auto once = *mine;
  // A second merge of the same source changes nothing. Merging with itself or with null is also a
  // no-op.
  KD_load_merge(mine, src.get());
  EXPECT_EQ(*mine, once);
  KD_load_merge(mine, mine.get());  // with itself
  EXPECT_EQ(*mine, once);
  KD_load_merge(mine, nullptr);
  EXPECT_EQ(*mine, once);
  // Comparing against a fresh full() shows the merges only read the source.
  EXPECT_EQ(*src, *full());  // the source is not changed
}

TEST(LoadValue, CopiesAreIndependent) {
  const auto src = full();
  // A plain copy owns its own tables and keys; changing a field and replacing CAPK 92 in it leaves
  // src as it was.
  KD_load_t copy = *src;
  KD_load_set_emvfield(&copy, kVisaCredit, KD_EMVFIELD_TAC_DEFAULT, "changed", kCless);
  KD_load_add_capk(&copy, kVisaRid, "92", "00", "03", "00");
  EXPECT_EQ(KD_load_get_emvfield(src.get(), kVisaCredit, KD_EMVFIELD_TAC_DEFAULT, kCless), "aid-cless");
  EXPECT_EQ(KD_load_capk_modulus(src.get(), kVisaRid, "92"), kModulus);
}

}  // namespace
