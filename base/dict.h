// String dictionary: the one container that carries requests, replies, device results,
// EMV data and settings through the whole system.
//
// - Enumeration is always in insertion order, so replies and TLV output are deterministic.
// - Keys may compare without regard to (ASCII) case; the key keeps the spelling it was
//   first inserted with.
// - set() copies and replaces in place: a replaced key keeps its first position.
// - Values may hold card data, so every string the dictionary frees is wiped first, and the
//   entry table grows through the wiping allocator: a short value lives inside its entry, and
//   the block a growth leaves behind would otherwise keep it.
// - Most dictionaries hold a handful of entries: up to kLinearMax entries a lookup scans the
//   keys' hashes (kept beside the entries, case-folded when caseless) and compares a key only on
//   a matching hash; a larger dictionary keeps a hash index of positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/wiping_allocator.h"

namespace base {

class Dict {
public:
  struct Entry {
    Entry() = default;
    Entry(std::string_view k, std::string_view v) : key(k), value(v) {}
    std::string key;
    std::string value;
  };
  using Entries = std::vector<Entry, WipingAllocator<Entry>>;
  using const_iterator = Entries::const_iterator;

  // Up to this many entries lookups scan; above it they go through the hash index.
  static constexpr std::size_t kLinearMax = 16;

  explicit Dict(bool caseless = false) : caseless_(caseless) {}
  Dict(std::initializer_list<std::pair<std::string_view, std::string_view>> items, bool caseless = false);
  Dict(const Dict&) = default;
  Dict(Dict&&) noexcept = default;
  Dict& operator=(const Dict& other);
  Dict& operator=(Dict&& other) noexcept;
  ~Dict();

  bool caseless() const { return caseless_; }

  // Inserts a copy of key and value, or replaces the value of an existing key in place.
  void set(std::string_view key, std::string_view value);
  // The value of key, or nullptr when absent. Valid until the entry is replaced or removed.
  const std::string* get(std::string_view key) const;
  // The value of key, or `fallback` when absent.
  std::string_view get_or(std::string_view key, std::string_view fallback = {}) const;
  bool contains(std::string_view key) const { return get(key) != nullptr; }
  // Removes key; false when it was absent.
  bool remove(std::string_view key);
  void clear();
  // Room for n entries without growing, for callers that know their size.
  void reserve(std::size_t n);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // Copies every entry of other into this dictionary; on a shared key, other wins.
  void merge(const Dict& other);

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // Same keys (as this dictionary compares them) with the same values, in any order.
  bool operator==(const Dict& other) const;

private:
  // Position of key (whose hash is h) in entries_, or npos.
  std::size_t find(std::string_view key, std::uint32_t h) const;
  std::size_t find(std::string_view key) const { return find(key, hash(key)); }
  bool same_key(std::string_view a, std::string_view b) const;
  std::uint32_t hash(std::string_view key) const;
  // Rebuilds the index for the current entries (or drops it when they are few).
  void reindex();
  void index_insert(std::size_t pos, std::uint32_t hash);

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  bool caseless_;
  Entries entries_;
  // The hash of each entry's key, by position: a scan compares these before any key, and the
  // index is rebuilt from them.
  std::vector<std::uint32_t> hashes_;
  // Open addressing over positions + 1 (0 is an empty slot); a power of two at least twice the
  // entry count; empty while the dictionary is small.
  std::vector<std::uint32_t> index_;
};

}  // namespace base
