// The dial-in connections waiting to be identified, and the addresses they come from.
//
// Anyone who reaches a listener can dial in, so the KD_IPSERVER_MAX_PENDING waiting places are
// shared out by peer address once they are all taken; an IPv6 peer counts by its /64 prefix, since
// one host holds a whole /64 (KD_ipserver_share_of). Then a new connection from an address that
// holds the most places already (or as many as any other) is refused before anything is spent on
// it: no TLS handshake, no identification. A new connection from any other address takes the
// place of one of the addresses holding the most: of their places, the one taken first. A flood
// from a few addresses thus closes its own connections, never one of a terminal that dials in
// from another address; a terminal that shares its address with a flood shares its places too.
//
// A flood spread over more addresses than there are places holds one place per address, and each
// of its other addresses would take a place from it at every dial: the places would change hands
// faster than a terminal is identified. So an address whose place was taken to make room is
// refused while every place is taken, for KD_IPSERVER_COOLDOWN_MS: each address takes a place at
// most that often, and a terminal keeps its place until as many connections as there are places
// have come after it. The addresses remembered are bounded (KD_IPSERVER_COOLDOWN_ADDRESSES; past
// that, the cooldown that would end first is forgotten).
//
// Plain data: the IP server keeps one per device type and calls it with its lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace base {
class Io;
}

// What a peer's address counts as for its share of the places: an IPv4 address whole, an IPv6
// address by its /64 prefix ("2001:db8:1:2::/64"; an IPv4-mapped one as its IPv4 address). Text
// that is no numeric address counts as it is.
std::string KD_ipserver_share_of(std::string_view address);

class KD_ipserver_waiting_t {
public:
  // Whether a new connection from `address` is refused at `now_ms`: every place is taken, and
  // `address` holds as many of them as any address does, or a place of it was taken to make room
  // less than KD_IPSERVER_COOLDOWN_MS ago.
  bool refuses(std::string_view address, std::uint64_t now_ms) const;
  // Whether `address` is cooling at `now_ms` (a place of it was taken to make room).
  bool cooling(std::string_view address, std::uint64_t now_ms) const;
  // Whether every place is taken: one must go before another connection may wait.
  bool full() const;
  // The client `id`, accepted with `key` from `address` (KD_ipserver_share_of), waits to be
  // identified. Ids are unique and grow with each accept.
  void add(std::uint64_t id, base::Io* key, std::string address);
  // The client is identified or gone (nothing when it was not waiting).
  void remove(std::uint64_t id);
  // The client whose place goes to make room; nothing when none waits.
  std::optional<std::uint64_t> victim() const;
  // The client `id` loses its place to make room at `now_ms`: it goes, and its address cools.
  void make_room(std::uint64_t id, std::uint64_t now_ms);

  std::size_t size() const { return by_id_.size(); }
  std::size_t held_by(std::string_view address) const;
  // The most places one address holds.
  std::size_t most_held() const;
  // The key a waiting client was accepted with, nullptr when it is not waiting.
  base::Io* key_of(std::uint64_t id) const;

private:
  struct place_t {
    base::Io* key = nullptr;
    std::string address;
  };
  std::map<std::uint64_t, place_t> by_id_;
  std::map<std::string, std::size_t, std::less<>> held_;  // address -> places (never 0)
  std::map<std::string, std::uint64_t, std::less<>> cool_until_;  // address -> end of its cooldown
};
