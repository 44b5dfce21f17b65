// A test allocator that looks into every heap block as it is freed. Linking freed_scan.cpp into
// a test program replaces the global operator new and delete of that program (and of the shared
// libraries it loads); while a scan is armed, each block given back through operator delete is
// searched for the armed byte string before it goes. A test arms a secret, runs the code that
// handles it, frees everything, and expects no freed block to have held it.
//
// Only blocks of operator new are seen: those of the standard containers and std::string, not
// memory that a C library allocates with malloc, unless the library lets a program replace its
// allocator and the test hands it allocate and release below (pugixml does).
#pragma once

#include <cstddef>
#include <string_view>

namespace freed_scan {

// Starts looking for `needle` (at most 256 bytes, not empty), counting from zero.
void arm(std::string_view needle);
// Stops looking; answers how many freed blocks held the needle meanwhile.
std::size_t disarm();

// The allocator behind operator new and delete, for a C library's allocation hooks. reallocate
// moves the bytes to a new block and releases the old one, which is searched as it goes.
void* allocate(std::size_t size);
void* reallocate(void* p, std::size_t size);
void release(void* p) noexcept;

}  // namespace freed_scan
