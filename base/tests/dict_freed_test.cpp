// No freed heap block keeps a value the dictionary held, whatever the dictionary does with it.
// A short value lives inside its string object, and so inside the dictionary's entry table: the
// table's old blocks matter as much as the values' own. A test allocator
// (base/testing/freed_scan.h) searches every block freed while a case runs.
#include "base/dict.h"
#include "base/testing/freed_scan.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// Held inside a string object; in a heap block of its own.
constexpr std::string_view short_secret = "Zq8#pw";
constexpr std::string_view long_secret = "Zq8#aSecretLongEnoughForAHeapBlockOfItsOwn";

void fill(base::Dict& d, int from, int to) {
  for (int i = from; i < to; ++i) d.set("key" + std::to_string(i), "value " + std::to_string(i));
}

// Each ends with every dictionary that held the secret gone.
const std::pair<std::string_view, std::function<void(std::string_view)>> kCases[] = {
    {"small dictionary freed", [](std::string_view s) { base::Dict d{{"pan", s}}; }},
    {"entry table grows past the index switch",
     [](std::string_view s) {
       base::Dict d(true);
       d.set("pan", s);
       fill(d, 0, 3 * static_cast<int>(base::Dict::kLinearMax));
     }},
    {"value replaced",
     [](std::string_view s) {
       base::Dict d{{"pan", s}};
       d.set("PAN", "other");
       d.set("pan", std::string(60, 'x'));
       d.set("pan", "other");
     }},
    {"entry removed, the rest moving up",
     [](std::string_view s) {
       base::Dict d;
       d.set("pan", s);
       fill(d, 0, 40);
       d.remove("pan");
       fill(d, 40, 60);
     }},
    {"cleared", [](std::string_view s) {
       base::Dict d{{"pan", s}};
       d.clear();
       fill(d, 0, 20);
     }},
    {"copied, copy assigned over, moved over",
     [](std::string_view s) {
       base::Dict d{{"pan", s}};
       base::Dict copy = d;
       base::Dict over{{"a", "1"}};
       over = d;
       over = base::Dict{{"b", "2"}};
       base::Dict moved = std::move(copy);
       moved = base::Dict{};
     }},
    {"merged into a growing dictionary",
     [](std::string_view s) {
       base::Dict d;
       fill(d, 0, 12);
       base::Dict other{{"pan", s}};
       d.merge(other);
       fill(d, 12, 40);
     }},
};

TEST(DictFreedMemory, NoFreedBlockHoldsAValue) {
  for (const std::string_view secret : {short_secret, long_secret}) {
    for (const auto& [name, run] : kCases) {
      SCOPED_TRACE(std::string(name) + (secret.size() < 16 ? ", short value" : ", long value"));
      freed_scan::arm(secret);
      run(secret);
      EXPECT_EQ(freed_scan::disarm(), 0u);
    }
  }
}

// The scan does see a short value left inside a freed block: a table of strings that are not
// wiped gives it away.
TEST(DictFreedMemory, ScanSeesAShortValueInAFreedTable) {
  freed_scan::arm(short_secret);
  {
    std::vector<std::string> table;
    table.emplace_back(short_secret);
  }
  EXPECT_EQ(freed_scan::disarm(), 1u);
}

}  // namespace
