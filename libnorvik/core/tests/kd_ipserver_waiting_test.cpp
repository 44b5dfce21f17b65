// The waiting places of the IP server, shared out by peer address once all are taken: which
// connection makes room, and which address is refused. Plain data, no sockets.

#include "libnorvik/core/kd_ipserver.h"
#include "libnorvik/core/kd_ipserver_waiting.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

base::Io* key_for(std::uint64_t id) { return reinterpret_cast<base::Io*>(static_cast<std::uintptr_t>(id) * 16); }

TEST(IpServerWaiting, MakesRoomFromTheAddressesHoldingTheMost) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::size_t>> held;  // address, places (added in this order)
    std::set<std::string> victims;                          // where the place that goes may come from
  };
  const Case cases[] = {
      {"a flood and a terminal", {{"127.0.0.1", 1}, {"127.0.0.2", 16}}, {"127.0.0.2"}},
      {"the terminal came last", {{"127.0.0.2", 16}, {"127.0.0.1", 1}}, {"127.0.0.2"}},
      {"four floods, one below its share", {{"a", 16}, {"b", 16}, {"t", 1}, {"c", 15}, {"d", 16}}, {"a", "b", "d"}},
      {"two hold as many", {{"a", 3}, {"t", 1}, {"b", 3}, {"u", 2}}, {"a", "b"}},
      {"one place each", {{"a", 1}, {"b", 1}, {"c", 1}}, {"a", "b", "c"}},
      {"IPv6 and IPv4", {{"::1", 2}, {"127.0.0.1", 1}}, {"::1"}},
      {"nothing waits", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KD_ipserver_waiting_t waiting;
    std::map<std::uint64_t, std::string> address_of;
    std::set<std::uint64_t> candidates;
    std::uint64_t id = 0;
    for (const auto& [address, places] : c.held) {
      for (std::size_t i = 0; i < places; ++i) {
        ++id;
        waiting.add(id, key_for(id), address);
        address_of[id] = address;
        if (c.victims.contains(address)) candidates.insert(id);
      }
    }
    // Every place of those addresses goes as readily, and no other ever does.
    std::minstd_rand random(12345);
    std::set<std::uint64_t> drawn;
    for (int draw = 0; draw < 4000; ++draw) {
      const auto victim = waiting.victim(random);
      ASSERT_EQ(victim.has_value(), !candidates.empty());
      if (!victim) break;
      ASSERT_TRUE(candidates.contains(*victim)) << address_of[*victim];
      EXPECT_EQ(waiting.key_of(*victim), key_for(*victim));
      drawn.insert(*victim);
    }
    EXPECT_EQ(drawn, candidates);
  }
}

// Once every place is taken, an address holding the most of them is refused; any other is not.
TEST(IpServerWaiting, AFullHouseRefusesTheAddressesHoldingTheMost) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::size_t>> held;
    std::vector<std::string> refused, taken;  // new connections from these addresses
  };
  std::vector<std::pair<std::string, std::size_t>> one_each;
  for (std::size_t i = 0; i < KD_IPSERVER_MAX_PENDING; ++i) one_each.emplace_back("10.0.0." + std::to_string(i), 1);
  const Case cases[] = {
      {"one place free", {{"a", KD_IPSERVER_MAX_PENDING - 1}}, {}, {"a", "b"}},
      {"one address holds them all", {{"a", KD_IPSERVER_MAX_PENDING}}, {"a"}, {"b"}},
      {"two hold as many", {{"a", 32}, {"b", 32}}, {"a", "b"}, {"c"}},
      {"a flood, a shop and a terminal", {{"a", 47}, {"b", 16}, {"t", 1}}, {"a"}, {"b", "t", "c"}},
      {"one each", one_each, {"10.0.0.0", "10.0.0.63"}, {"c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KD_ipserver_waiting_t waiting;
    std::uint64_t id = 0;
    for (const auto& [address, places] : c.held) {
      for (std::size_t i = 0; i < places; ++i) {
        ++id;
        waiting.add(id, key_for(id), address);
      }
    }
    for (const auto& address : c.refused) EXPECT_TRUE(waiting.refuses(address)) << address;
    for (const auto& address : c.taken) EXPECT_FALSE(waiting.refuses(address)) << address;
  }
}

// Places given up (identified, or gone) leave nothing of their address behind.
TEST(IpServerWaiting, PlacesGivenUp) {
  KD_ipserver_waiting_t waiting;
  for (std::uint64_t id = 1; id <= KD_IPSERVER_MAX_PENDING; ++id) {
    waiting.add(id, key_for(id), id % 2 ? "127.0.0.2" : "::1");
  }
  EXPECT_TRUE(waiting.full());
  EXPECT_EQ(waiting.most_held(), KD_IPSERVER_MAX_PENDING / 2);
  waiting.remove(3);
  waiting.remove(3);    // once only
  waiting.remove(999);  // never waited
  EXPECT_FALSE(waiting.full());
  EXPECT_EQ(waiting.key_of(3), nullptr);
  EXPECT_EQ(waiting.key_of(4), key_for(4));
  EXPECT_EQ(waiting.held_by("127.0.0.2"), KD_IPSERVER_MAX_PENDING / 2 - 1);
  EXPECT_FALSE(waiting.refuses("127.0.0.2"));

  for (std::uint64_t id = 1; id <= KD_IPSERVER_MAX_PENDING; ++id) waiting.remove(id);
  EXPECT_EQ(waiting.size(), 0u);
  EXPECT_EQ(waiting.held_by("127.0.0.2"), 0u);
  EXPECT_EQ(waiting.held_by("::1"), 0u);
  EXPECT_EQ(waiting.most_held(), 0u);
  std::minstd_rand random;
  EXPECT_FALSE(waiting.victim(random).has_value());
}

}  // namespace
