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

TEST(Dict, EqualityIgnoresOrder) {
  base::Dict a{{"x", "1"}, {"y", "2"}};
  base::Dict b{{"y", "2"}, {"x", "1"}};
  EXPECT_EQ(a, b);
  b.set("x", "3");
  EXPECT_FALSE(a == b);
}

}  // namespace
