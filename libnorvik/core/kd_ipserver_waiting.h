// The dial-in connections waiting to be identified, and the addresses they come from.
//
// Anyone who reaches a listener can dial in, so the KD_IPSERVER_MAX_PENDING waiting places are
// shared out by peer address once they are all taken. Then a new connection from an address that
// holds the most places already (or as many as any other) is refused before anything is spent on
// it: no TLS handshake, no identification. A new connection from any other address takes the
// place of one of the addresses holding the most (of several holding as many, any one; of its
// places, any one, chosen at random so that a flood cannot aim at one). A flood from a few
// addresses thus closes its own connections, never one of a terminal that dials in from
// another address; a terminal that shares its address with a flood shares its places too.
//
// Plain data: the IP server keeps one per device type and calls it with its lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace base {
class Io;
}

class KD_ipserver_waiting_t {
public:
  // Whether a new connection from `address` is refused: every place is taken, and `address`
  // holds as many of them as any address does.
  bool refuses(std::string_view address) const;
  // Whether every place is taken: one must go before another connection may wait.
  bool full() const;
  // The client `id`, accepted with `key` from `address`, waits to be identified. Ids are unique.
  void add(std::uint64_t id, base::Io* key, std::string address);
  // The client is identified or gone (nothing when it was not waiting).
  void remove(std::uint64_t id);
  // The client whose place goes to make room; nothing when none waits.
  std::optional<std::uint64_t> victim(std::minstd_rand& random) const;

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
};
