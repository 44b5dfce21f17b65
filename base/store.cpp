/*
 * Store keeps one value per 64-bit key in a hash map behind a lazily made Impl, each value being
 * one alternative of a variant. Every setter wraps its argument and goes through Impl::put, so a
 * key's old value, of whatever type, is destroyed when it is replaced. Every getter goes through
 * Impl::find, which gives null for a missing table, an absent key or another alternative. Objects
 * are kept type-erased with their deleter and type_info, and are handed back only for the exact
 * type stored.
 */
#include "base/store.h"

#include <string>
#include <unordered_map>
#include <variant>

#include "base/buffer.h"
#include "base/text.h"

namespace base {

namespace {

// Texts and bytes wipe what they held before they let go of it: on destruction and before
// taking another value's storage (a plain move-assignment could free the old block unwiped).
struct Text {
  std::string value;
  explicit Text(std::string_view v) : value(v) {}
  Text(Text&&) noexcept = default;
  Text& operator=(Text&& other) noexcept {
    secure_wipe(value);
    value = std::move(other.value);
    return *this;
  }
  ~Text() { secure_wipe(value); }
};

struct Blob {
  Bytes value;
  explicit Blob(std::span<const std::uint8_t> v) : value(v.begin(), v.end()) {}
  Blob(Blob&&) noexcept = default;
  Blob& operator=(Blob&& other) noexcept {
    secure_zero(value);
    value = std::move(other.value);
    return *this;
  }
  ~Blob() { secure_zero(value); }
};

struct Object {
  // The deleter is the one set_object built for the real type, so destroying the variant deletes
  // the object correctly; `type` lets find_object reject any other requested type, base classes
  // included.
  std::unique_ptr<void, void (*)(void*)> ptr;
  const std::type_info* type;
};

using Value = std::variant<std::uint64_t, std::int64_t, bool, Text, Blob, Object>;

}  // namespace

struct Store::Impl {
  std::unordered_map<std::uint64_t, Value> values;

  // Variant assignment either move-assigns the same alternative or destroys the old one, so a
  // replaced Text or Blob is wiped on both paths.
  void put(std::uint64_t key, Value&& value) { values.insert_or_assign(key, std::move(value)); }

  template <class T>
  static const T* find(const std::unique_ptr<Impl>& impl, std::uint64_t key) {
    // A moved-from store has no table; reads treat it as empty rather than allocating, unlike
    // impl().
    if (!impl) return nullptr;
    auto it = impl->values.find(key);
    return it == impl->values.end() ? nullptr : std::get_if<T>(&it->second);
  }
};

Store::Store() : impl_(std::make_unique<Impl>()) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

Store::Impl& Store::impl() {
  if (!impl_) impl_ = std::make_unique<Impl>();
  return *impl_;
}

void Store::set_uint(std::uint64_t key, std::uint64_t value) { impl().put(key, value); }
void Store::set_int(std::uint64_t key, std::int64_t value) { impl().put(key, value); }
void Store::set_bool(std::uint64_t key, bool value) { impl().put(key, value); }
void Store::set_text(std::uint64_t key, std::string_view text) { impl().put(key, Text(text)); }
void Store::set_bytes(std::uint64_t key, std::span<const std::uint8_t> bytes) {
  impl().put(key, Blob(bytes));
}

void Store::put_object(std::uint64_t key, void* object, Deleter deleter, const std::type_info& type) {
  // The object is owned from here on, so if put throws, unwinding runs the deleter instead of
  // leaking it.
  Object held{{object, deleter}, &type};
  impl().put(key, std::move(held));
}

std::optional<std::uint64_t> Store::get_uint(std::uint64_t key) const {
  const auto* v = Impl::find<std::uint64_t>(impl_, key);
  return v ? std::optional(*v) : std::nullopt;
}

std::optional<std::int64_t> Store::get_int(std::uint64_t key) const {
  const auto* v = Impl::find<std::int64_t>(impl_, key);
  return v ? std::optional(*v) : std::nullopt;
}

std::optional<bool> Store::get_bool(std::uint64_t key) const {
  const auto* v = Impl::find<bool>(impl_, key);
  return v ? std::optional(*v) : std::nullopt;
}

std::optional<std::string_view> Store::get_text(std::uint64_t key) const {
  const auto* v = Impl::find<Text>(impl_, key);
  // The view points into the stored string, so it dies with the entry.
  return v ? std::optional<std::string_view>(v->value) : std::nullopt;
}

std::optional<std::span<const std::uint8_t>> Store::get_bytes(std::uint64_t key) const {
  const auto* v = Impl::find<Blob>(impl_, key);
  return v ? std::optional<std::span<const std::uint8_t>>(v->value) : std::nullopt;
}

void* Store::find_object(std::uint64_t key, const std::type_info& type) const {
  const auto* v = Impl::find<Object>(impl_, key);
  // type_info equality is exact: an object stored as Derived is not found as Base.
  return v && *v->type == type ? v->ptr.get() : nullptr;
}

bool Store::contains(std::uint64_t key) const { return impl_ && impl_->values.contains(key); }
// erase reports how many entries it removed, 0 or 1 here.
bool Store::remove(std::uint64_t key) { return impl_ && impl_->values.erase(key) != 0; }
void Store::clear() {
  if (impl_) impl_->values.clear();
}
std::size_t Store::size() const { return impl_ ? impl_->values.size() : 0; }

}  // namespace base
