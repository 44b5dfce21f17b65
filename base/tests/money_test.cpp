/*
 * Checks text-to-cents parsing, which accepts only plain digits with an optional point followed by
 * one or two decimals, within the int32 range, and the formatting of cents back to text with two
 * decimals.
 */
#include "base/money.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

TEST(Money, TextToCents) {
  // 21474836.47 is 2147483647 cents, the int32 maximum; one cent more is refused.
  struct Case {
    const char* text;
    std::optional<std::int32_t> cents;
  } cases[] = {
      {"1.5", 150},          {"0.99", 99},          {"12", 1200},         {"0", 0},
      {"007.05", 705},       {"21474836.47", 2147483647},
      {"1.555", std::nullopt}, {"$1", std::nullopt},  {"-1", std::nullopt}, {"", std::nullopt},
      {"1.", std::nullopt},  {".5", std::nullopt},  {"1,50", std::nullopt}, {" 1", std::nullopt},
      {"21474836.48", std::nullopt}, {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::money_to_cents(c.text), c.cents) << '"' << c.text << '"';
  }
}

TEST(Money, FormatAndNormalise) {
  EXPECT_EQ(base::cents_to_money(150), "1.50");
  EXPECT_EQ(base::cents_to_money(5), "0.05");
  EXPECT_EQ(base::cents_to_money(-5), "-0.05");
  // The formatter takes 64-bit cents and renders even the most negative value.
  EXPECT_EQ(base::cents_to_money(INT64_MIN), "-92233720368547758.08");
  EXPECT_EQ(base::money_normalise("1.5"), "1.50");
  EXPECT_EQ(base::money_normalise("12"), "12.00");
  EXPECT_EQ(base::money_normalise("x"), std::nullopt);
}

}  // namespace
