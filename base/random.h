// Random bytes for the whole process: OpenSSL's generator, drawn in blocks.
//
// Each draw from OpenSSL's generator checks the process id for a fork, a system call; the
// request path draws a few bytes several times per request. The bytes are therefore taken a block
// at a time into a per-thread buffer and handed out from there; each byte handed out is wiped
// from the buffer, and a fork empties it, so parent and child never hand out the same bytes.
#pragma once

#include <cstdint>
#include <span>

namespace base {

// Fills `out` with random bytes; false (and `out` zeroed) when the generator fails.
bool random_bytes(std::span<unsigned char> out);

// A random 64-bit number for identifiers that must be unique, not secret: when the generator
// fails it falls back to the standard library's source.
std::uint64_t random_u64();

}  // namespace base
