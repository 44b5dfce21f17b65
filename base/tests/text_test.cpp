#include "base/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Text, TruthTest) {
  for (const char* t : {"true", "TRUE", "Yes", "on", "ON", "1"}) EXPECT_TRUE(base::is_true(t)) << t;
  for (const char* f : {"", "0", "false", "no", "off", "2", "truthy", " yes"}) EXPECT_FALSE(base::is_true(f)) << f;
  for (const char* f : {"false", "FALSE", "No", "off", "OFF", "0"}) EXPECT_TRUE(base::is_false(f)) << f;
  for (const char* t : {"", "1", "true", "banana", "nope", " no", "00"}) EXPECT_FALSE(base::is_false(t)) << t;
}

TEST(Text, CaseAndComparison) {
  EXPECT_EQ(base::to_lower("AbC-\xC3\x89"), "abc-\xC3\x89");
  EXPECT_EQ(base::to_upper("9f02"), "9F02");
  EXPECT_TRUE(base::iequals("TxnRequest", "txnrequest"));
  EXPECT_FALSE(base::iequals("abc", "abcd"));
  EXPECT_TRUE(base::constant_time_equals("secret", "secret"));
  EXPECT_FALSE(base::constant_time_equals("secret", "secreT"));
  EXPECT_FALSE(base::constant_time_equals("secret", "secrets"));
}

TEST(Text, SplitKeepsEmptyPieces) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(base::split("a,,b", ','), (V{"a", "", "b"}));
  EXPECT_EQ(base::split("", ','), V{""});
  EXPECT_EQ(base::split("a,", ','), (V{"a", ""}));
  EXPECT_EQ(base::split("abc", ','), V{"abc"});
}

TEST(Text, TrimSpaceTakesBlanksOffBothEnds) {
  EXPECT_EQ(base::trim_space(" \t/dev/ttyACM0\r\n"), "/dev/ttyACM0");
  EXPECT_EQ(base::trim_space("a b"), "a b");
  EXPECT_EQ(base::trim_space(" \r\n\t"), "");
  EXPECT_EQ(base::trim_space(""), "");
}

TEST(Text, SecureWipeEmpties) {
  std::string s = "4111111111111111";
  base::secure_wipe(s);
  EXPECT_TRUE(s.empty());
}

}  // namespace
