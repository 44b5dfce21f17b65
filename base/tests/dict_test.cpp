#include "base/dict.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> keys_of(const base::Dict& d) {
  std::vector<std::string> out;
  for (const auto& e : d) out.push_back(e.key + "=" + e.value);
  return out;
}

TEST(Dict, EnumeratesInInsertionOrderAndReplacesInPlace) {
  base::Dict d;
  d.set("b", "1");
  d.set("a", "2");
  d.set("c", "3");
  d.set("a", "20");
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"b=1", "a=20", "c=3"}));
  EXPECT_EQ(d.size(), 3u);
}

TEST(Dict, CaselessKeysKeepFirstSpelling) {
  base::Dict d(true);
  d.set("V_Action", "ping");
  d.set("v_action", "version");
  ASSERT_NE(d.get("V_ACTION"), nullptr);
  EXPECT_EQ(*d.get("V_ACTION"), "version");
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"V_Action=version"}));

  base::Dict exact;
  exact.set("Key", "1");
  EXPECT_EQ(exact.get("key"), nullptr);
  EXPECT_EQ(exact.get_or("key", "none"), "none");
}

TEST(Dict, RemoveKeepsOrderOfTheRest) {
  base::Dict d{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}};
  EXPECT_TRUE(d.remove("b"));
  EXPECT_FALSE(d.remove("b"));
  d.set("e", "5");
  d.set("c", "30");
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"a=1", "c=30", "d=4", "e=5"}));
  EXPECT_EQ(*d.get("d"), "4");
}

TEST(Dict, MergeOtherWinsAndDuplicateIsIndependent) {
  base::Dict a{{"x", "1"}, {"y", "2"}};
  base::Dict b{{"y", "20"}, {"z", "30"}};
  a.merge(b);
  EXPECT_EQ(keys_of(a), (std::vector<std::string>{"x=1", "y=20", "z=30"}));

  base::Dict copy = a;
  copy.set("x", "changed");
  copy.remove("z");
  EXPECT_EQ(*a.get("x"), "1");
  EXPECT_TRUE(a.contains("z"));
  a.merge(a);
  EXPECT_EQ(a.size(), 3u);
}

// A merge into an empty dictionary takes the other's table whole: lookups, replacements and
// growth must go on working, above and below the index switch, and a caseless source merged into
// a dictionary that compares case must be looked up by case.
TEST(Dict, MergeIntoEmptyKeepsLookupsWorking) {
  for (const std::size_t n : {std::size_t{3}, base::Dict::kLinearMax + 5}) {
    SCOPED_TRACE(n);
    base::Dict source(true);
    for (std::size_t i = 0; i < n; ++i) source.set("Key" + std::to_string(i), std::to_string(i));
    base::Dict into(true);
    into.set("dropped", "x");
    into.clear();
    into.merge(source);
    EXPECT_EQ(into, source);
    EXPECT_EQ(into.get_or("KEY1"), "1");
    into.set("key0", "zero");
    into.set("new", "n");
    EXPECT_EQ(into.size(), n + 1);
    EXPECT_EQ(into.get_or("Key0"), "zero");
    EXPECT_EQ(source.get_or("Key0"), "0");
    EXPECT_TRUE(into.remove("KEY2"));
    EXPECT_EQ(into.get_or("new"), "n");
    EXPECT_EQ(into.get("key2"), nullptr);

    base::Dict exact;
    exact.merge(source);
    EXPECT_EQ(exact.size(), n);
    EXPECT_EQ(exact.get_or("Key1"), "1");
    EXPECT_EQ(exact.get("KEY1"), nullptr);
  }
}

TEST(Dict, EqualityIgnoresOrder) {
  base::Dict a{{"x", "1"}, {"y", "2"}};
  base::Dict b{{"y", "2"}, {"x", "1"}};
  EXPECT_EQ(a, b);
  b.set("x", "3");
  EXPECT_FALSE(a == b);
}

// Small dictionaries scan their entries, larger ones go through an index: the behaviour must not
// change as a dictionary grows past the switch or shrinks back below it.
TEST(Dict, SameBehaviourAcrossTheIndexSwitch) {
  for (const bool caseless : {false, true}) {
    base::Dict d(caseless);
    std::vector<std::string> want;
    const std::size_t n = 3 * base::Dict::kLinearMax + 5;
    for (std::size_t i = 0; i < n; ++i) {
      d.set("Key" + std::to_string(i), std::to_string(i));
      want.push_back("Key" + std::to_string(i) + "=" + std::to_string(i));
      // Every key inserted so far is found, at each size, the way this dictionary compares keys.
      for (std::size_t j = 0; j <= i; ++j) {
        ASSERT_NE(d.get("Key" + std::to_string(j)), nullptr) << caseless << " " << i << " " << j;
        EXPECT_EQ(d.get("KEY" + std::to_string(j)) != nullptr, caseless);
      }
      EXPECT_EQ(d.get("Key" + std::to_string(i + 1)), nullptr);
    }
    EXPECT_EQ(keys_of(d), want);

    // Replacing keeps the first spelling and position above the switch too.
    d.set(caseless ? "KEY20" : "Key20", "x");
    want[20] = "Key20=x";
    EXPECT_EQ(keys_of(d), want);

    // Removing down across the switch keeps order and finds what is left.
    for (std::size_t i = 0; i < n; i += 2) {
      EXPECT_TRUE(d.remove("Key" + std::to_string(i)));
      EXPECT_FALSE(d.remove("Key" + std::to_string(i)));
    }
    std::vector<std::string> left;
    for (std::size_t i = 1; i < n; i += 2) left.push_back(want[i]);
    EXPECT_EQ(keys_of(d), left);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(d.contains("Key" + std::to_string(i)), i % 2 == 1) << i;
    while (d.size() > 2) d.remove(d.begin()->key);
    d.set("Key0", "back");
    EXPECT_EQ(*d.get("Key0"), "back");
    EXPECT_EQ(d.size(), 3u);

    // A copy of an indexed dictionary is indexed on its own.
    base::Dict big(caseless);
    for (std::size_t i = 0; i < n; ++i) big.set("k" + std::to_string(i), "v");
    base::Dict copy = big;
    big.clear();
    EXPECT_EQ(copy.size(), n);
    EXPECT_NE(copy.get("k40"), nullptr);
    EXPECT_EQ(big.get("k40"), nullptr);
  }
}

// Keys are found through their hash before they are compared: the two must agree on what "the
// same key" is, for every key length and for characters next to the letters, in a small
// dictionary and in an indexed one.
TEST(Dict, CaselessMatchingAgreesAtEverySize) {
  struct Case {
    std::string a, b;
    bool same;  // in a caseless dictionary
  } cases[] = {
      {"a", "A", true},
      {"Z", "z", true},
      {"@", "`", false},
      {"[", "{", false},
      {"^", "~", false},
      {"\xC1", "\xE1", false},  // not ASCII letters: never folded
      {"\xC1\xC2\xC3\xC4\xC5", "\xE1\xE2\xE3\xE4\xE5", false},
      {"caf\xC3\x89_Total", "CAF\xC3\x89_TOTAL", true},
      {"caf\xC3\x89_Total", "CAF\xC3\xA9_TOTAL", false},
      {"9F", "9f", true},
      {"V_Act", "v_aCT", true},
      {"ABCDEFGH", "abcdefgh", true},
      {"amount_Tip", "AMOUNT_TIP", true},
      {"terminal_identifier", "TERMINAL_IDENTIFIEr", true},
      {"terminal_identifier", "terminal_identifie`", false},
      {"terminal@identifier", "terminal`identifier", false},
      {"x", "xx", false},
      {"", "", true},
  };
  for (const bool indexed : {false, true}) {
    for (const auto& c : cases) {
      for (const bool caseless : {false, true}) {
        SCOPED_TRACE(c.a + " / " + c.b + (indexed ? " indexed" : " small") + (caseless ? " caseless" : ""));
        base::Dict d(caseless);
        if (indexed) {
          for (std::size_t i = 0; i <= base::Dict::kLinearMax; ++i) d.set("filler" + std::to_string(i), "f");
        }
        const std::size_t before = d.size();
        d.set(c.a, "1");
        const bool same = caseless ? c.same : c.a == c.b;
        EXPECT_EQ(d.get(c.b) != nullptr, same);
        d.set(c.b, "2");
        EXPECT_EQ(d.size(), before + (same ? 1 : 2));
        EXPECT_EQ(*d.get(c.a), same ? "2" : "1");
      }
    }
  }
}

}  // namespace
