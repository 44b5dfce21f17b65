// The waiting places of the IP server, shared out by peer address (an IPv6 peer by its /64) once
// all are taken: which connection makes room, and which address is refused. Plain data, no
// sockets.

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

// The place that makes room is the one taken first of the addresses holding the most places, so
// that a terminal keeps its place until as many connections as there are places came after it.
TEST(IpServerWaiting, MakesRoomWithTheFirstPlaceOfTheAddressesHoldingTheMost) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::size_t>> held;  // address, places (added in this order)
    std::vector<std::string> victims;                       // where the places that go come from, in order
  };
  const Case cases[] = {
      {"a flood and a terminal", {{"127.0.0.1", 1}, {"127.0.0.2", 16}}, {"127.0.0.2", "127.0.0.2"}},
      {"the terminal came last", {{"127.0.0.2", 16}, {"127.0.0.1", 1}}, {"127.0.0.2", "127.0.0.2"}},
      {"four floods, one below its share", {{"a", 16}, {"b", 16}, {"t", 1}, {"c", 15}, {"d", 16}}, {"a", "b", "d", "a"}},
      {"two hold as many", {{"a", 3}, {"t", 1}, {"b", 3}, {"u", 2}}, {"a", "b", "a", "b", "u", "a"}},
      {"one place each", {{"a", 1}, {"b", 1}, {"c", 1}}, {"a", "b", "c"}},
      {"IPv6 and IPv4", {{"::/64", 2}, {"127.0.0.1", 1}}, {"::/64", "::/64", "127.0.0.1"}},
      {"nothing waits", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KD_ipserver_waiting_t waiting;
    std::map<std::uint64_t, std::string> address_of;
    std::uint64_t id = 0;
    for (const auto& [address, places] : c.held) {
      for (std::size_t i = 0; i < places; ++i) {
        ++id;
        waiting.add(id, key_for(id), address);
        address_of[id] = address;
      }
    }
    std::vector<std::string> victims;
    for (std::size_t i = 0; i < c.victims.size(); ++i) {
      const auto victim = waiting.victim();
      ASSERT_TRUE(victim.has_value());
      EXPECT_EQ(waiting.key_of(*victim), key_for(*victim));
      // Of its address's places, the one taken first.
      for (const auto& [other, address] : address_of) {
        if (address == address_of[*victim]) {
          EXPECT_EQ(other, *victim);
          break;
        }
      }
      victims.push_back(address_of[*victim]);
      waiting.remove(*victim);
      address_of.erase(*victim);
    }
    EXPECT_EQ(victims, c.victims);
    if (c.held.empty()) {
      EXPECT_FALSE(waiting.victim().has_value());
    }
  }
}

// One IPv6 host holds a whole /64: its addresses count as one.
TEST(IpServerWaiting, PeersCountByIpv4AddressOrIpv6Prefix) {
  const struct {
    const char* address;
    const char* share;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:fffe", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"fe80::1234:5678:9abc:def0", "fe80::/64"},
      {"::1", "::/64"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(KD_ipserver_share_of(c.address), c.share) << c.address;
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
    for (const auto& address : c.refused) EXPECT_TRUE(waiting.refuses(address, 0)) << address;
    for (const auto& address : c.taken) EXPECT_FALSE(waiting.refuses(address, 0)) << address;
  }
}

// A flood spread over more addresses than there are places: an address whose place was taken to
// make room is refused while the places are all taken, until its cooldown ends; so each address
// takes a place at most once per cooldown.
TEST(IpServerWaiting, AnAddressThatLostItsPlaceToMakeRoomCoolsDown) {
  KD_ipserver_waiting_t waiting;
  std::uint64_t id = 0;
  for (std::size_t i = 0; i < KD_IPSERVER_MAX_PENDING; ++id, ++i) waiting.add(id, key_for(id), "10.0.0." + std::to_string(i));
  const auto victim = waiting.victim();
  ASSERT_TRUE(victim.has_value());
  EXPECT_EQ(*victim, 0u);  // the first place taken
  waiting.make_room(*victim, 1000);
  EXPECT_FALSE(waiting.full());
  EXPECT_FALSE(waiting.refuses("10.0.0.0", 1000));  // a place is free: anyone may wait
  waiting.add(id, key_for(id), "10.0.1.1");
  ++id;
  const struct {
    std::uint64_t now;
    bool refused;
  } times[] = {{1000, true}, {1000 + KD_IPSERVER_COOLDOWN_MS - 1, true}, {1000 + KD_IPSERVER_COOLDOWN_MS, false}};
  for (const auto& t : times) {
    EXPECT_EQ(waiting.refuses("10.0.0.0", t.now), t.refused) << t.now;
    EXPECT_FALSE(waiting.refuses("10.0.2.2", t.now)) << t.now;  // one that lost nothing
  }

  // The addresses remembered are bounded: past the bound, the cooldown that would end first goes.
  KD_ipserver_waiting_t many;
  for (std::uint64_t i = 0; i <= KD_IPSERVER_COOLDOWN_ADDRESSES; ++i) {
    many.add(i, key_for(i + 1), "a" + std::to_string(i));
    many.make_room(i, i);
  }
  const std::uint64_t now = KD_IPSERVER_COOLDOWN_ADDRESSES;
  EXPECT_FALSE(many.cooling("a0", now));
  EXPECT_TRUE(many.cooling("a1", now));
  EXPECT_TRUE(many.cooling("a" + std::to_string(KD_IPSERVER_COOLDOWN_ADDRESSES), now));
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
  EXPECT_FALSE(waiting.refuses("127.0.0.2", 0));

  for (std::uint64_t id = 1; id <= KD_IPSERVER_MAX_PENDING; ++id) waiting.remove(id);
  EXPECT_EQ(waiting.size(), 0u);
  EXPECT_EQ(waiting.held_by("127.0.0.2"), 0u);
  EXPECT_EQ(waiting.held_by("::1"), 0u);
  EXPECT_EQ(waiting.most_held(), 0u);
  EXPECT_FALSE(waiting.victim().has_value());
}

}  // namespace
