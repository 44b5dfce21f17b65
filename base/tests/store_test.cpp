#include "base/store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using base::Store;

// Counts live instances so the tests can see when the store frees an object.
struct Tracked {
  static inline int alive = 0;
  int value;
  explicit Tracked(int v) : value(v) { ++alive; }
  ~Tracked() { --alive; }
};

TEST(Store, TypedValuesAndAbsentKeys) {
  Store s;
  s.set_uint(7, 1500);
  s.set_int(3, -1700000000);
  s.set_bool(12, true);
  s.set_text(39, "APPROVED");
  const std::uint8_t raw[] = {0, 1, 2};
  s.set_bytes(34, raw);

  EXPECT_EQ(s.get_uint(7), 1500u);
  EXPECT_EQ(s.get_int(3), -1700000000);
  EXPECT_EQ(s.get_bool(12), true);
  EXPECT_EQ(s.get_text(39), "APPROVED");
  ASSERT_TRUE(s.get_bytes(34));
  EXPECT_EQ(std::vector<std::uint8_t>(s.get_bytes(34)->begin(), s.get_bytes(34)->end()),
            (std::vector<std::uint8_t>{0, 1, 2}));
  EXPECT_EQ(s.size(), 5u);

  // Absent keys and keys of another type give nothing.
  EXPECT_EQ(s.get_uint(11), std::nullopt);
  EXPECT_EQ(s.get_bool(11), std::nullopt);
  EXPECT_EQ(s.get_int(7), std::nullopt);
  EXPECT_EQ(s.get_uint(3), std::nullopt);
  EXPECT_EQ(s.get_bool(7), std::nullopt);
  EXPECT_EQ(s.get_text(34), std::nullopt);
  EXPECT_EQ(s.get_bytes(39), std::nullopt);
  EXPECT_EQ(s.get_object<Tracked>(39), nullptr);

  // Setting a key replaces the value, whatever type it had.
  s.set_text(7, "now text");
  EXPECT_EQ(s.get_uint(7), std::nullopt);
  EXPECT_EQ(s.get_text(7), "now text");
  s.set_text(7, "again");
  EXPECT_EQ(s.get_text(7), "again");
  EXPECT_EQ(s.size(), 5u);

  EXPECT_TRUE(s.remove(7));
  EXPECT_FALSE(s.remove(7));
  EXPECT_FALSE(s.contains(7));
  s.clear();
  EXPECT_TRUE(s.empty());
}

TEST(Store, OwnsObjects) {
  Tracked::alive = 0;
  {
    Store s;
    s.emplace_object<Tracked>(31, 5);
    s.set_object(33, std::make_unique<Tracked>(6));
    s.emplace_object<std::vector<std::uint64_t>>(26, std::vector<std::uint64_t>{500, 1000});
    EXPECT_EQ(Tracked::alive, 2);
    ASSERT_NE(s.get_object<Tracked>(31), nullptr);
    EXPECT_EQ(s.get_object<Tracked>(31)->value, 5);
    EXPECT_EQ(s.get_object<std::vector<std::uint64_t>>(26)->size(), 2u);
    EXPECT_EQ(s.get_object<std::string>(31), nullptr);  // stored as another type
    EXPECT_EQ(s.get_uint(31), std::nullopt);

    s.emplace_object<Tracked>(31, 9);  // replacing frees the old object
    EXPECT_EQ(Tracked::alive, 2);
    EXPECT_EQ(s.get_object<Tracked>(31)->value, 9);
    s.set_uint(33, 1);  // so does replacing with another type
    EXPECT_EQ(Tracked::alive, 1);
    s.set_object(31, std::unique_ptr<Tracked>());  // null removes
    EXPECT_FALSE(s.contains(31));
    EXPECT_EQ(Tracked::alive, 0);

    s.emplace_object<Tracked>(1, 1);
    s.emplace_object<Tracked>(2, 2);
    s.clear();
    EXPECT_EQ(Tracked::alive, 0);
    s.emplace_object<Tracked>(3, 3);
  }
  EXPECT_EQ(Tracked::alive, 0);  // the destructor frees what is left
}

TEST(Store, MovedFromStoreStaysUsable) {
  Store a;
  a.set_uint(1, 1);
  Store b = std::move(a);
  EXPECT_EQ(b.get_uint(1), 1u);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(a.get_uint(1), std::nullopt);
  EXPECT_FALSE(a.remove(1));
  a.set_bool(2, false);
  EXPECT_EQ(a.get_bool(2), false);
}

}  // namespace
