// Typed store keyed by 64-bit numbers: the arguments and flow state a device driver keeps
// between the states of one operation.
//
// Each key holds one value of one type: unsigned, signed, bool, a copied text, copied
// bytes, or an owned object of any type. Setting a key replaces (and frees) what it held,
// whatever its type. A get of an absent key, or of a key holding another type, gives
// nothing. Texts and bytes may hold card data and are wiped when freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace base {

class Store {
public:
  Store();
  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  void set_uint(std::uint64_t key, std::uint64_t value);
  void set_int(std::uint64_t key, std::int64_t value);
  void set_bool(std::uint64_t key, bool value);
  void set_text(std::uint64_t key, std::string_view text);
  void set_bytes(std::uint64_t key, std::span<const std::uint8_t> bytes);
  // Takes ownership; the object is destroyed when the key is replaced, removed or cleared.
  // A null pointer removes the key.
  template <class T>
  T* set_object(std::uint64_t key, std::unique_ptr<T> object);
  template <class T, class... Args>
  T& emplace_object(std::uint64_t key, Args&&... args) {
    return *set_object(key, std::make_unique<T>(std::forward<Args>(args)...));
  }

  std::optional<std::uint64_t> get_uint(std::uint64_t key) const;
  std::optional<std::int64_t> get_int(std::uint64_t key) const;
  std::optional<bool> get_bool(std::uint64_t key) const;
  // Views valid until the key is next set, removed or cleared.
  std::optional<std::string_view> get_text(std::uint64_t key) const;
  std::optional<std::span<const std::uint8_t>> get_bytes(std::uint64_t key) const;
  // The object under key when it was stored as exactly a T, else nullptr.
  template <class T>
  T* get_object(std::uint64_t key) const {
    return static_cast<T*>(find_object(key, typeid(T)));
  }

  bool contains(std::uint64_t key) const;
  // Frees the value; false when the key was absent.
  bool remove(std::uint64_t key);
  void clear();
  std::size_t size() const;
  bool empty() const { return size() == 0; }

private:
  using Deleter = void (*)(void*);
  void put_object(std::uint64_t key, void* object, Deleter deleter, const std::type_info& type);
  void* find_object(std::uint64_t key, const std::type_info& type) const;

  struct Impl;
  Impl& impl();  // a moved-from store gets a fresh table on first write
  std::unique_ptr<Impl> impl_;
};

template <class T>
T* Store::set_object(std::uint64_t key, std::unique_ptr<T> object) {
  if (!object) {
    remove(key);
    return nullptr;
  }
  T* raw = object.get();
  // The store takes over from here; put_object frees it even if it cannot store it.
  put_object(key, object.release(), [](void* p) { delete static_cast<T*>(p); }, typeid(T));
  return raw;
}

}  // namespace base
