// The wiping allocator of the base layer (base/wiping_allocator.h), under the names this
// library's buffers use.
#pragma once

#include "base/wiping_allocator.h"

namespace trevala {

template <typename T>
using WipingAllocator = base::WipingAllocator<T>;
using SecureString = base::SecureString;
using base::wipe;

}  // namespace trevala
