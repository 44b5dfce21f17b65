/*
 * Checks v_enc_dict_t, which stores each value encrypted and padded to whole 16-byte blocks, using
 * one key per dictionary and a fixed IV. Values come back as v_secret_t. Keys ignore case and keep
 * their first spelling and insertion order, and an empty key or value is never stored. enumerate
 * walks a snapshot of the keys and decrypts values on demand. to_unenc and v_enc_dict_merge_dict
 * convert to and from a plain base::Dict.
 */
#include "service/core/enc_dict.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

std::string value_of(const v_enc_dict_t& dict, std::string_view key) {
  auto value = dict.get(key);
  return value ? std::string(value->view()) : std::string("<none>");
}

// Values of every length class around the block size, and bytes a C string could not hold.
TEST(EncDict, StoresWholePaddedBlocksAndGivesBackTheValue) {
  // The stored size rounds the length up to the next multiple of 16 and adds a whole block when
  // the length is already a multiple: 15 becomes 16, 16 becomes 32, 100 becomes 112 and 5000
  // becomes 5008.
  struct row {
    std::string value;
    std::size_t stored;
  };
  const std::vector<row> rows = {
      {"1", 16},
      {std::string(15, 'a'), 16},
      {std::string(16, 'b'), 32},
      {std::string(17, 'c'), 32},
      {std::string(31, 'd'), 32},
      {std::string(32, 'e'), 48},
      {std::string(100, 'f'), 112},
      {std::string("a\0b\xff", 4), 16},
      {std::string(5000, 'g'), 5008},
  };
  v_enc_dict_t dict;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value.size());
    // Every row reuses key "k", so each insert replaces the previous value.
    ASSERT_TRUE(dict.insert("k", r.value));
    const auto ciphertext = dict.ciphertext("k");
    ASSERT_TRUE(ciphertext);
    EXPECT_EQ(ciphertext->size(), r.stored);
    // A value of a few bytes can turn up in random ciphertext by chance; longer ones cannot.
    if (r.value.size() >= 8) {
      EXPECT_EQ(ciphertext->find(r.value), std::string_view::npos);
    }
    EXPECT_EQ(value_of(dict, "k"), r.value);
  }
}

// Two dictionaries encrypt the same text differently. Two keys in one dictionary give identical
// ciphertext, which follows from a fixed IV.
TEST(EncDict, KeyPerDictionaryAndFixedIv) {
  const std::string pan = "4111111111111111";
  v_enc_dict_t one;
  v_enc_dict_t two;
  ASSERT_TRUE(one.insert("account", pan));
  ASSERT_TRUE(one.insert("trackdata", pan));
  ASSERT_TRUE(two.insert("account", pan));

  EXPECT_NE(*one.ciphertext("account"), *two.ciphertext("account"));
  EXPECT_EQ(*one.ciphertext("account"), *one.ciphertext("trackdata"));
}

TEST(EncDict, EmptyValueIsNeverStoredAndClearsAnEarlierOne) {
  v_enc_dict_t dict;
  EXPECT_FALSE(dict.insert("password", ""));
  EXPECT_FALSE(dict.contains("password"));
  EXPECT_FALSE(dict.get("password"));

  ASSERT_TRUE(dict.insert("password", "s3cret"));
  // Inserting an empty value returns false yet removes the earlier value, leaving size 0.
  EXPECT_FALSE(dict.insert("password", ""));
  EXPECT_FALSE(dict.contains("password"));
  EXPECT_FALSE(dict.get("password"));
  EXPECT_EQ(dict.size(), 0u);
}

TEST(EncDict, EmptyAndAbsentKeys) {
  v_enc_dict_t dict;
  EXPECT_FALSE(dict.insert("", "value"));
  EXPECT_EQ(dict.size(), 0u);
  EXPECT_FALSE(dict.get(""));
  EXPECT_FALSE(dict.contains(""));
  EXPECT_FALSE(dict.get("absent"));
  EXPECT_FALSE(dict.contains("absent"));
  EXPECT_FALSE(dict.ciphertext("absent"));
  dict.remove("");
  dict.remove("absent");
  EXPECT_TRUE(dict.empty());
}

// A replace under a differently spelled key keeps the first spelling and position, so enumerate
// lists "Track2" before "pin".
TEST(EncDict, ReplaceKeepsPlaceAndKeysIgnoreCase) {
  v_enc_dict_t dict;
  dict.insert("Track2", "old");
  dict.insert("pin", "1234");
  dict.insert("TRACK2", "new");

  EXPECT_EQ(dict.size(), 2u);
  EXPECT_EQ(value_of(dict, "track2"), "new");
  EXPECT_TRUE(dict.contains("PIN"));

  auto it = dict.enumerate();
  // Passing false yields only the key, without decrypting its value.
  EXPECT_EQ(it.next(dict, false)->key, "Track2");
  EXPECT_EQ(it.next(dict, false)->key, "pin");

  dict.remove("Pin");
  EXPECT_FALSE(dict.contains("pin"));
  EXPECT_EQ(dict.size(), 1u);
}

TEST(EncDict, EnumerateWalksASnapshot) {
  v_enc_dict_t dict;
  dict.insert("icc", "9F2608AABBCCDD");
  dict.insert("ksn", "FFFF9876543210E00001");
  dict.insert("expdate", "2512");

  // The iterator's size is fixed when the iterator is made. A key removed later is still listed
  // but has no value, and a key added later is not listed.
  auto it = dict.enumerate();
  EXPECT_EQ(it.size(), 3u);
  dict.remove("ksn");           // listed, but its value is gone
  dict.insert("account", "x");  // added after the snapshot: not listed

  std::vector<std::pair<std::string, std::string>> seen;
  while (auto entry = it.next(dict)) {
    seen.emplace_back(entry->key, entry->value ? std::string(entry->value->view()) : "<none>");
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"icc", "9F2608AABBCCDD"}, {"ksn", "<none>"}, {"expdate", "2512"}};
  EXPECT_EQ(seen, expected);
  EXPECT_FALSE(it.next(dict));

  auto keys_only = dict.enumerate();
  const auto first = keys_only.next(dict, false);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->value);

  EXPECT_EQ(v_enc_dict_t().enumerate().size(), 0u);
}

TEST(EncDict, ToUnencDecryptsEverything) {
  v_enc_dict_t empty;
  EXPECT_TRUE(empty.to_unenc().empty());

  v_enc_dict_t dict;
  dict.insert("trackdata", ";4111111111111111=2512?");
  dict.insert("password", "pw");
  // to_unenc returns a caseless dictionary in insertion order.
  const base::Dict plain = dict.to_unenc();
  EXPECT_EQ(plain, (base::Dict{{"trackdata", ";4111111111111111=2512?"}, {"password", "pw"}}));
  EXPECT_TRUE(plain.caseless());
  EXPECT_EQ(plain.begin()->key, "trackdata");
}

// A null target is created even from an empty source. Empty source values remove keys, other
// values are inserted encrypted, and an existing target remains the same object.
TEST(EncDict, MergeDictCreatesAndEncrypts) {
  std::unique_ptr<v_enc_dict_t> dst;
  v_enc_dict_merge_dict(dst, base::Dict(true));
  ASSERT_TRUE(dst);
  EXPECT_TRUE(dst->empty());

  dst->insert("account", "old");
  dst->insert("cvv", "123");
  dst->insert("expdate", "2512");
  // "ACCOUNT" replaces account, the empty cvv removes cvv, and expdate is left as it was.
  v_enc_dict_merge_dict(dst, base::Dict{{"ACCOUNT", "4111"}, {"zip", "12345"}, {"cvv", ""}});

  EXPECT_EQ(dst->to_unenc(), (base::Dict{{"account", "4111"}, {"expdate", "2512"}, {"zip", "12345"}}));
  EXPECT_NE(*dst->ciphertext("zip"), "12345");

  const v_enc_dict_t* before = dst.get();
  v_enc_dict_merge_dict(dst, base::Dict{{"language", "en"}});
  EXPECT_EQ(dst.get(), before);
  EXPECT_EQ(value_of(*dst, "language"), "en");
}

TEST(EncDict, SecretMovesWithoutLeavingText) {
  v_enc_dict_t dict;
  dict.insert("pin", "1234");
  auto first = dict.get("pin");
  ASSERT_TRUE(first);
  // Moving a v_secret_t leaves the source empty, and its c_str() then gives "" instead of the old
  // text.
  v_secret_t moved = std::move(*first);
  EXPECT_EQ(moved.view(), "1234");
  EXPECT_STREQ(moved.c_str(), "1234");
  EXPECT_TRUE(first->empty());  // NOLINT(bugprone-use-after-move): the moved-from state is defined
  EXPECT_STREQ(first->c_str(), "");
}

}  // namespace
