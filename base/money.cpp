/*
 * Checks and converts money text: money_to_cents validates with is_money first, so its parser can
 * read the decimals without further checks, and money_normalise chains it into cents_to_money.
 */
#include "base/money.h"

#include <cstdio>
#include <limits>

namespace base {

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

bool is_money(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_digit(text[i])) ++i;
  if (i == 0) return false;
  if (i == text.size()) return true;
  if (text[i] != '.') return false;
  // Exactly one or two digits must follow the dot: "1." gives 0 decimals and "1.555" gives 3, and
  // both are refused.
  const std::size_t decimals = text.size() - i - 1;
  if (decimals < 1 || decimals > 2) return false;
  for (std::size_t j = i + 1; j < text.size(); ++j) {
    if (!is_digit(text[j])) return false;
  }
  return true;
}

std::optional<std::int32_t> money_to_cents(std::string_view text) {
  if (!is_money(text)) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  std::int64_t whole = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] != '.'; ++i) {
    whole = whole * 10 + (text[i] - '0');
    if (whole > kMax) return std::nullopt;  // stop before 64 bits could overflow on long text
  }
  std::int64_t cents = whole * 100;
  if (i < text.size()) {
    // A single decimal counts as tenths: "1.5" gives whole 1, cents 100, then 5 * 10 adds 50 for
    // 150.
    cents += (text[i + 1] - '0') * 10;
    if (i + 2 < text.size()) cents += text[i + 2] - '0';
  }
  // The cents can overflow even when the whole part fits: "21474836.48" has whole 21474836 but
  // 2147483648 cents, one past the limit.
  if (cents > kMax) return std::nullopt;
  return static_cast<std::int32_t>(cents);
}

std::string cents_to_money(std::int64_t cents) {
  const bool negative = cents < 0;
  // Work in unsigned so that the smallest 64-bit value has a magnitude.
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%llu.%02llu", negative ? "-" : "",
                static_cast<unsigned long long>(magnitude / 100), static_cast<unsigned long long>(magnitude % 100));
  return buf;
}

std::optional<std::string> money_normalise(std::string_view text) {
  auto cents = money_to_cents(text);
  if (!cents) return std::nullopt;
  return cents_to_money(*cents);
}

}  // namespace base
