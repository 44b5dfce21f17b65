// Maps keyed by 64-bit unsigned integers: device types, field ids, small enumerations.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace base {

// Values are owned by the map (std::unique_ptr<T> for objects that cannot be copied) and
// destroyed with it; iteration order is unspecified.
template <class T>
using U64Map = std::unordered_map<std::uint64_t, T>;

using U64StrMap = U64Map<std::string>;

}  // namespace base
