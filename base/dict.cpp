#include "base/dict.h"

#include "base/text.h"

#include <cstring>

namespace base {

namespace {

void wipe_entries(Dict::Entries& entries) {
  for (auto& e : entries) {
    secure_wipe(e.key);
    secure_wipe(e.value);
  }
}

constexpr unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c | 0x20) : c; }

// Most dictionaries fill from empty; starting with room for a request's usual keys spares the
// first few growth steps (each one a copy and a wipe of the old block).
constexpr std::size_t kFirstCapacity = 8;

}  // namespace

Dict::Dict(std::initializer_list<std::pair<std::string_view, std::string_view>> items, bool caseless)
    : caseless_(caseless) {
  entries_.reserve(items.size());
  for (const auto& [k, v] : items) set(k, v);
}

Dict& Dict::operator=(const Dict& other) {
  if (this != &other) {
    wipe_entries(entries_);
    caseless_ = other.caseless_;
    entries_ = other.entries_;
    index_ = other.index_;
  }
  return *this;
}

Dict& Dict::operator=(Dict&& other) noexcept {
  if (this != &other) {
    wipe_entries(entries_);
    caseless_ = other.caseless_;
    entries_ = std::move(other.entries_);
    index_ = std::move(other.index_);
    other.entries_.clear();
    other.index_.clear();
  }
  return *this;
}

Dict::~Dict() { wipe_entries(entries_); }

bool Dict::same_key(std::string_view a, std::string_view b) const {
  if (a.size() != b.size()) return false;
  if (!caseless_) return std::memcmp(a.data(), b.data(), a.size()) == 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::uint32_t Dict::hash(std::string_view key) const {
  // FNV-1a over the folded bytes: short keys, no allocation.
  std::uint32_t h = 2166136261u;
  for (char c : key) {
    const unsigned char b = static_cast<unsigned char>(c);
    h = (h ^ (caseless_ ? fold(b) : b)) * 16777619u;
  }
  return h;
}

std::size_t Dict::find(std::string_view key) const {
  if (index_.empty()) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (same_key(entries_[i].key, key)) return i;
    }
    return npos;
  }
  const std::size_t mask = index_.size() - 1;
  for (std::size_t slot = hash(key) & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t p = index_[slot];
    if (p == 0) return npos;
    if (same_key(entries_[p - 1].key, key)) return p - 1;
  }
}

void Dict::index_insert(std::size_t pos) {
  const std::size_t mask = index_.size() - 1;
  std::size_t slot = hash(entries_[pos].key) & mask;
  while (index_[slot] != 0) slot = (slot + 1) & mask;
  index_[slot] = static_cast<std::uint32_t>(pos + 1);
}

void Dict::reindex() {
  index_.clear();
  if (entries_.size() <= kLinearMax) {
    index_.shrink_to_fit();
    return;
  }
  std::size_t slots = 64;
  while (slots < 2 * entries_.size()) slots *= 2;
  index_.assign(slots, 0);
  for (std::size_t i = 0; i < entries_.size(); ++i) index_insert(i);
}

void Dict::set(std::string_view key, std::string_view value) {
  if (const std::size_t pos = find(key); pos != npos) {
    std::string& old = entries_[pos].value;
    secure_wipe(old);
    old.assign(value);
    return;
  }
  if (entries_.capacity() == 0) entries_.reserve(kFirstCapacity);
  entries_.push_back(Entry{std::string(key), std::string(value)});
  if (entries_.size() <= kLinearMax) return;
  if (2 * entries_.size() > index_.size()) {
    reindex();
  } else {
    index_insert(entries_.size() - 1);
  }
}

const std::string* Dict::get(std::string_view key) const {
  const std::size_t pos = find(key);
  return pos == npos ? nullptr : &entries_[pos].value;
}

std::string_view Dict::get_or(std::string_view key, std::string_view fallback) const {
  const std::string* v = get(key);
  return v ? std::string_view(*v) : fallback;
}

bool Dict::remove(std::string_view key) {
  const std::size_t pos = find(key);
  if (pos == npos) return false;
  secure_wipe(entries_[pos].key);
  secure_wipe(entries_[pos].value);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(pos));
  // Removal is rare and shifts the later positions anyway; rebuild rather than patch.
  if (!index_.empty()) reindex();
  return true;
}

void Dict::clear() {
  wipe_entries(entries_);
  entries_.clear();
  index_.clear();
}

void Dict::merge(const Dict& other) {
  if (&other == this) return;
  for (const auto& e : other.entries_) set(e.key, e.value);
}

bool Dict::operator==(const Dict& other) const {
  if (size() != other.size()) return false;
  for (const auto& e : entries_) {
    const std::string* v = other.get(e.key);
    if (!v || *v != e.value) return false;
  }
  return true;
}

}  // namespace base
