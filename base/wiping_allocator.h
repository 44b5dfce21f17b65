// An allocator that wipes memory before handing it back, for containers that may hold card data
// or passwords. A growing container copies or moves its elements into a new block and frees the
// old one; a moved-from short string leaves its bytes in that block, and so does a vector of
// entries holding short strings. With this allocator the freed block keeps nothing.
//
// The allocator covers the blocks a container frees; the container's owner still wipes the live
// bytes (and the short-string buffer inside a string object) before they go, e.g. with wipe().
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <string.h>  // explicit_bzero

namespace base {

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

// A string whose freed heap blocks are wiped.
using SecureString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// Wipes the whole capacity: a shrunk string still holds old characters past its end.
inline void wipe(SecureString& s) {
  s.resize(s.capacity());
  explicit_bzero(s.data(), s.size());
  s.clear();
}

}  // namespace base
