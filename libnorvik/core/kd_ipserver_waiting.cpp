#include "libnorvik/core/kd_ipserver_waiting.h"

#include "libnorvik/core/kd_ipserver.h"

#include <algorithm>

bool KD_ipserver_waiting_t::refuses(std::string_view address) const {
  return full() && held_by(address) >= most_held();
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
  if (--held->second == 0) held_.erase(held);
  by_id_.erase(it);
}

std::optional<std::uint64_t> KD_ipserver_waiting_t::victim(std::minstd_rand& random) const {
  const std::size_t most = most_held();
  if (most == 0) return std::nullopt;
  std::size_t holders = 0;  // addresses holding `most` places
  for (const auto& [address, places] : held_) holders += places == most ? 1 : 0;
  // Every place of those addresses is as likely to go.
  std::size_t pick = std::uniform_int_distribution<std::size_t>(0, most * holders - 1)(random);
  for (const auto& [id, place] : by_id_) {
    if (held_by(place.address) != most) continue;
    if (pick-- == 0) return id;
  }
  return std::nullopt;  // not reached: the count above covers these places
}

std::size_t KD_ipserver_waiting_t::most_held() const {
  std::size_t most = 0;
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
