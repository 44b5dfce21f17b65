#include "base/dict.h"

#include "base/text.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace base {

namespace {

void wipe_entries(Dict::Entries& entries) {
  for (auto& e : entries) {
    secure_wipe(e.key);
    secure_wipe(e.value);
  }
}

bool lives_in_place(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* obj = reinterpret_cast<const unsigned char*>(&s);
  return p >= obj && p < obj + sizeof s;
}

// Wipes the strings that have a heap block of their own. A short string lives inside its entry:
// the entry block is wiped when it is freed (the wiping allocator), or by the caller when kept.
void wipe_heap_strings(Dict::Entries& entries) {
  for (auto& e : entries) {
    for (std::string* s : {&e.key, &e.value}) {
      if (!lives_in_place(*s)) secure_wipe(*s);
    }
  }
}

constexpr unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c | 0x20) : c; }

// Most dictionaries fill from empty; starting with room for a request's usual keys spares the
// first few growth steps (each one a copy and a wipe of the old block).
constexpr std::size_t kFirstCapacity = 8;

}  // namespace

Dict::Dict(std::initializer_list<std::pair<std::string_view, std::string_view>> items, bool caseless)
    : caseless_(caseless) {
  reserve(items.size());
  for (const auto& [k, v] : items) set(k, v);
}

Dict& Dict::operator=(const Dict& other) {
  if (this != &other) {
    wipe_entries(entries_);
    caseless_ = other.caseless_;
    entries_ = other.entries_;
    hashes_ = other.hashes_;
    index_ = other.index_;
  }
  return *this;
}

Dict& Dict::operator=(Dict&& other) noexcept {
  if (this != &other) {
    // The old entry block is freed by the move, and so wiped.
    wipe_heap_strings(entries_);
    caseless_ = other.caseless_;
    entries_ = std::move(other.entries_);
    hashes_ = std::move(other.hashes_);
    index_ = std::move(other.index_);
    other.entries_.clear();
    other.hashes_.clear();
    other.index_.clear();
  }
  return *this;
}

Dict::~Dict() { wipe_heap_strings(entries_); }

namespace {

// ASCII upper-case letters of the eight bytes made lower-case, other bytes kept.
constexpr std::uint64_t fold_word(std::uint64_t x) {
  constexpr std::uint64_t ones = 0x0101010101010101u;
  const std::uint64_t low7 = x & (0x7F * ones);
  const std::uint64_t above_z = low7 + (0x7F - 'Z') * ones;      // bit 7 set when > 'Z'
  const std::uint64_t from_a = low7 + (0x80 - 'A') * ones;       // bit 7 set when >= 'A'
  const std::uint64_t upper = (from_a ^ above_z) & ~x & (0x80 * ones);
  return x | upper >> 2;
}

std::uint64_t load64(const char* at) {
  std::uint64_t w;
  std::memcpy(&w, at, 8);
  return w;
}

std::uint64_t load32(const char* at) {
  std::uint32_t w;
  std::memcpy(&w, at, 4);
  return w;
}

// One word mixed in: the two halves of a full 128-bit product, xored, depend on every bit of
// the word, so one multiply both mixes and spreads to the low bits that pick a slot.
constexpr std::uint64_t mix(std::uint64_t h, std::uint64_t w, bool caseless) {
  const unsigned __int128 p = static_cast<unsigned __int128>(h ^ (caseless ? fold_word(w) : w)) * 0xFF51AFD7ED558CCDu;
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

constexpr std::uint32_t spread(std::uint64_t h) { return static_cast<std::uint32_t>(h ^ h >> 32); }

constexpr std::uint64_t seed(std::size_t n) { return n * 0x9E3779B97F4A7C15u; }

// Keys of eight bytes and more, out of line: the loop needs registers that the short keys,
// hashed on every look-up, would otherwise pay for.
[[gnu::noinline]] std::uint32_t hash_long(const char* p, std::size_t n, bool caseless) {
  std::uint64_t h = seed(n);
  for (std::size_t i = 0; i + 8 < n; i += 8) h = mix(h, load64(p + i), caseless);
  return spread(mix(h, load64(p + n - 8), caseless));
}

}  // namespace

bool Dict::same_key(std::string_view a, std::string_view b) const {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (!caseless_) return std::memcmp(a.data(), b.data(), n) == 0;
  // Eight bytes at a time, folded in the word, as the hash reads them.
  const char* p = a.data();
  const char* q = b.data();
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (fold_word(load64(p + i)) != fold_word(load64(q + i))) return false;
    }
    return fold_word(load64(p + n - 8)) == fold_word(load64(q + n - 8));
  }
  if (n >= 4) {
    return fold_word(load32(p) | load32(p + n - 4) << 32) == fold_word(load32(q) | load32(q + n - 4) << 32);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (fold(static_cast<unsigned char>(p[i])) != fold(static_cast<unsigned char>(q[i]))) return false;
  }
  return true;
}

std::uint32_t Dict::hash(std::string_view key) const {
  // Eight bytes at a time, folded in the word: keys are short and no copy is made. Loads overlap
  // rather than copy a short tail, which would stall the load that follows.
  const char* p = key.data();
  const std::size_t n = key.size();
  if (n >= 8) return hash_long(p, n, caseless_);
  std::uint64_t w;
  if (n >= 4) {
    w = load32(p) | load32(p + n - 4) << 32;
  } else if (n > 0) {
    const auto byte = [p](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
    w = byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16;
  } else {
    return 0;
  }
  return spread(mix(seed(n), w, caseless_));
}

std::size_t Dict::find(std::string_view key, std::uint32_t h) const {
  const std::uint32_t* hashes = hashes_.data();
  if (index_.empty()) {
    for (std::size_t i = 0; i < hashes_.size(); ++i) {
      if (hashes[i] == h && same_key(entries_[i].key, key)) return i;
    }
    return npos;
  }
  const std::size_t mask = index_.size() - 1;
  for (std::size_t slot = h & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t p = index_[slot];
    if (p == 0) return npos;
    if (hashes[p - 1] == h && same_key(entries_[p - 1].key, key)) return p - 1;
  }
}

void Dict::index_insert(std::size_t pos, std::uint32_t h) {
  const std::size_t mask = index_.size() - 1;
  std::size_t slot = h & mask;
  while (index_[slot] != 0) slot = (slot + 1) & mask;
  index_[slot] = static_cast<std::uint32_t>(pos + 1);
}

void Dict::reindex() {
  index_.clear();
  if (entries_.size() <= kLinearMax) {
    index_.shrink_to_fit();
    return;
  }
  // Sized for the room already reserved: a dictionary filled to its reservation builds it once.
  std::size_t slots = 64;
  while (slots < 2 * std::max(entries_.size(), entries_.capacity())) slots *= 2;
  index_.assign(slots, 0);
  for (std::size_t i = 0; i < hashes_.size(); ++i) index_insert(i, hashes_[i]);
}

void Dict::reserve(std::size_t n) {
  entries_.reserve(n);
  hashes_.reserve(n);
}

void Dict::set(std::string_view key, std::string_view value) {
  const std::uint32_t h = hash(key);
  if (const std::size_t pos = find(key, h); pos != npos) {
    std::string& old = entries_[pos].value;
    secure_wipe(old);
    old.assign(value);
    return;
  }
  if (entries_.capacity() == 0) reserve(kFirstCapacity);
  // Built in place: a temporary entry moved in would copy both strings twice. Should a copy
  // fail, the hash goes too.
  hashes_.push_back(h);
  try {
    entries_.emplace_back(key, value);
  } catch (...) {
    hashes_.pop_back();
    throw;
  }
  if (entries_.size() <= kLinearMax) return;
  if (index_.empty() || 2 * entries_.size() > index_.size()) {
    reindex();
  } else {
    index_insert(entries_.size() - 1, h);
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
  hashes_.erase(hashes_.begin() + static_cast<std::ptrdiff_t>(pos));
  // Removal is rare and shifts the later positions anyway; rebuild rather than patch.
  if (!index_.empty()) reindex();
  return true;
}

void Dict::clear() {
  wipe_heap_strings(entries_);
  const std::size_t n = entries_.size();
  entries_.clear();
  // The block is kept: the short strings' bytes in it are wiped in one go.
  if (n != 0) explicit_bzero(static_cast<void*>(entries_.data()), n * sizeof(Entry));
  hashes_.clear();
  index_.clear();
}

void Dict::merge(const Dict& other) {
  if (&other == this) return;
  if (entries_.empty() && caseless_ == other.caseless_) {
    // Nothing to replace, and keys compare alike: the entries are copied with their hashes
    // and index, no key hashed or looked up again. Room is made first, with a few more for the
    // keys that usually follow (a reply's result codes), so that a failed copy leaves this
    // dictionary empty and whole.
    std::vector<std::uint32_t> index(other.index_);
    reserve(std::max(kFirstCapacity, other.size() + kFirstCapacity / 2));
    entries_.insert(entries_.end(), other.entries_.begin(), other.entries_.end());
    hashes_.insert(hashes_.end(), other.hashes_.begin(), other.hashes_.end());
    index_ = std::move(index);
    return;
  }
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
