// Money as decimal text and as hundredths (cents).
//
// The accepted text is digits, optionally followed by '.' and one or two digits: "12",
// "1.5", "0.99". Anything else ("$1", "-1", "1.555", "", "1.") is not money.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

bool is_money(std::string_view text);

// "1.5" -> 150, "0.99" -> 99, "12" -> 1200. Fails on text that is not money or whose value
// does not fit a signed 32-bit number of hundredths.
std::optional<std::int32_t> money_to_cents(std::string_view text);

// 150 -> "1.50"; negative values keep their sign ("-0.05").
std::string cents_to_money(std::int64_t cents);

// The money text in its normal form with two decimals ("1.5" -> "1.50"), or nothing.
std::optional<std::string> money_normalise(std::string_view text);

}  // namespace base
