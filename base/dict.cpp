#include "base/dict.h"

#include "base/text.h"

namespace base {

namespace {

void wipe_entries(Dict::Entries& entries) {
  for (auto& e : entries) {
    secure_wipe(e.key);
    secure_wipe(e.value);
  }
}

}  // namespace

Dict::Dict(std::initializer_list<std::pair<std::string_view, std::string_view>> items, bool caseless)
    : caseless_(caseless) {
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

std::string Dict::index_key(std::string_view key) const {
  return caseless_ ? to_lower(key) : std::string(key);
}

void Dict::set(std::string_view key, std::string_view value) {
  auto ik = index_key(key);
  if (auto it = index_.find(ik); it != index_.end()) {
    std::string& old = entries_[it->second].value;
    secure_wipe(old);
    old.assign(value);
    return;
  }
  index_.emplace(std::move(ik), entries_.size());
  entries_.push_back(Entry{std::string(key), std::string(value)});
}

const std::string* Dict::get(std::string_view key) const {
  auto it = index_.find(index_key(key));
  return it == index_.end() ? nullptr : &entries_[it->second].value;
}

std::string_view Dict::get_or(std::string_view key, std::string_view fallback) const {
  const std::string* v = get(key);
  return v ? std::string_view(*v) : fallback;
}

bool Dict::remove(std::string_view key) {
  auto it = index_.find(index_key(key));
  if (it == index_.end()) return false;
  const std::size_t pos = it->second;
  index_.erase(it);
  secure_wipe(entries_[pos].key);
  secure_wipe(entries_[pos].value);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(pos));
  // Dictionaries are small; shifting the later positions keeps lookups O(1).
  for (auto& [k, p] : index_) {
    if (p > pos) --p;
  }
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
