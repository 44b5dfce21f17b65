// An allocator that wipes memory before handing it back, for buffers that pass card data
// and passwords through: a growing std::string frees its old block, and that block must not
// keep the bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <string.h>  // explicit_bzero

namespace trevala {

template <typename T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    explicit_bzero(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }

  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// Heap blocks are wiped when freed; the owner still wipes the live bytes (and the short-string
// buffer inside the object) before destruction, e.g. with wipe() below.
using SecureString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

inline void wipe(SecureString& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

}  // namespace trevala
