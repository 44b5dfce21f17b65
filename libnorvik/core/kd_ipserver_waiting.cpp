/*
 * Keeps the dial-in clients waiting to be identified and a count of places per address, which
 * together decide refusal and eviction. add and remove keep held_ in step with by_id_, so held_by
 * and most_held read counts with no zero entries. refuses combines full, those counts and cooling.
 * victim picks the lowest id among the addresses holding the most places, and make_room removes
 * that place and starts a cooldown for its address.
 */
#include "libnorvik/core/kd_ipserver_waiting.h"

#include "libnorvik/core/kd_ipserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <iterator>

std::string KD_ipserver_share_of(std::string_view address) {
  const std::string text(address);
  in6_addr v6{};
  // Text that inet_pton cannot read as IPv6, including a dotted IPv4 address, is returned
  // unchanged, so an IPv4 peer counts as its whole address.
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    char v4[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &v6.s6_addr[12], v4, sizeof v4);
    return v4;
  }
  // Zeroes the low 64 bits: 2001:db8:1:2:aa:bb:cc:dd becomes 2001:db8:1:2::, returned as
  // "2001:db8:1:2::/64".
  std::fill(std::begin(v6.s6_addr) + 8, std::end(v6.s6_addr), std::uint8_t{0});
  char prefix[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &v6, prefix, sizeof prefix);
  return std::string(prefix) + "/64";
}

bool KD_ipserver_waiting_t::refuses(std::string_view address, std::uint64_t now_ms) const {
  return full() && (held_by(address) >= most_held() || cooling(address, now_ms));
}

bool KD_ipserver_waiting_t::cooling(std::string_view address, std::uint64_t now_ms) const {
  const auto it = cool_until_.find(address);
  return it != cool_until_.end() && now_ms < it->second;
}

void KD_ipserver_waiting_t::make_room(std::uint64_t id, std::uint64_t now_ms) {
  const auto it = by_id_.find(id);
  if (it == by_id_.end()) return;
  const std::string address = it->second.address;
  remove(id);
  // The bound is checked only when a new address would be added. Expired cooldowns are dropped
  // first, and the earliest-ending one goes only if none had expired.
  if (cool_until_.size() >= KD_IPSERVER_COOLDOWN_ADDRESSES && !cool_until_.contains(address)) {
    std::erase_if(cool_until_, [now_ms](const auto& entry) { return entry.second <= now_ms; });
    if (cool_until_.size() >= KD_IPSERVER_COOLDOWN_ADDRESSES) {
      // The cooldown that would end first is forgotten.
      cool_until_.erase(std::min_element(cool_until_.begin(), cool_until_.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
  }
  // An address that is already cooling has its cooldown restarted from now.
  cool_until_[address] = now_ms + KD_IPSERVER_COOLDOWN_MS;
}

bool KD_ipserver_waiting_t::full() const { return by_id_.size() >= KD_IPSERVER_MAX_PENDING; }

void KD_ipserver_waiting_t::add(std::uint64_t id, base::Io* key, std::string address) {
  ++held_[address];
  by_id_[id] = {key, std::move(address)};
}

void KD_ipserver_waiting_t::remove(std::uint64_t id) {
  const auto it = by_id_.find(id);
  if (it == by_id_.end()) return;
  const auto held = held_.find(it->second.address);
  // Erases the count when it reaches zero, so held_ never holds a zero entry.
  if (--held->second == 0) held_.erase(held);
  by_id_.erase(it);
}

std::optional<std::uint64_t> KD_ipserver_waiting_t::victim() const {
  const std::size_t most = most_held();
  // The ids grow with each accept: the first place of those addresses is the one taken first.
  for (const auto& [id, place] : by_id_) {
    if (held_by(place.address) == most) return id;
  }
  return std::nullopt;
}

std::size_t KD_ipserver_waiting_t::most_held() const {
  std::size_t most = 0;
  // Returns 0 when no client waits.
  for (const auto& [address, places] : held_) most = std::max(most, places);
  return most;
}

std::size_t KD_ipserver_waiting_t::held_by(std::string_view address) const {
  const auto it = held_.find(address);
  return it == held_.end() ? 0 : it->second;
}

base::Io* KD_ipserver_waiting_t::key_of(std::uint64_t id) const {
  const auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second.key;
}
