/*
 * Replaces the program's global operator new and delete with a malloc-backed allocator that writes
 * each block's requested size into a header just before the pointer it hands out. While a scan is
 * armed, every release reads that size back and searches the whole user region for the needle
 * before freeing. arm copies the needle and zeroes the count, disarm stops and reports it, and
 * reallocate always moves to a fresh block so the old one passes through the same scan.
 */
#include "base/testing/freed_scan.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

// The replacement allocator has to sit on malloc: it stores each block's size in front of it so
// that operator delete can search the whole block.

namespace {

// A header of alignof(max_align_t) keeps the returned pointer as aligned as malloc's own.
constexpr std::size_t kHeader = alignof(std::max_align_t);
constexpr std::size_t kMaxNeedle = 256;

char needle[kMaxNeedle];
std::size_t needle_size = 0;
// The release store in arm, after the needle bytes are copied, pairs with the acquire load in
// release_block, so a release that sees armed also sees the whole needle.
std::atomic<bool> armed{false};
std::atomic<std::size_t> hits{0};

void* allocate_block(std::size_t size) {
  auto* base = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (!base) throw std::bad_alloc();
  std::memcpy(base, &size, sizeof size);
  return base + kHeader;
}

void release_block(void* p) noexcept {
  if (!p) return;
  unsigned char* base = static_cast<unsigned char*>(p) - kHeader;
  if (armed.load(std::memory_order_acquire)) {
    std::size_t size = 0;
    std::memcpy(&size, base, sizeof size);
    // A hit counts once per block, however often the needle occurs in it; a zero-size block never
    // matches.
    if (memmem(p, size, needle, needle_size) != nullptr) hits.fetch_add(1);
  }
  std::free(base);
}

}  // namespace

namespace freed_scan {

void arm(std::string_view text) {
  // Text longer than 256 bytes is cut to its first 256; empty text leaves the scan disarmed.
  needle_size = text.size() < kMaxNeedle ? text.size() : kMaxNeedle;
  std::memcpy(needle, text.data(), needle_size);
  hits = 0;
  armed.store(needle_size > 0, std::memory_order_release);
}

std::size_t disarm() {
  armed.store(false, std::memory_order_release);
  return hits.load();
}

void* allocate(std::size_t size) { return allocate_block(size); }

// A null p acts as allocate. Growing a 10-byte block to 40 copies 10 bytes, and shrinking 40 to 10
// copies 10.
void* reallocate(void* p, std::size_t size) {
  void* bigger = allocate_block(size);
  if (p) {
    std::size_t old = 0;
    std::memcpy(&old, static_cast<unsigned char*>(p) - kHeader, sizeof old);
    std::memcpy(bigger, p, old < size ? old : size);
    release_block(p);
  }
  return bigger;
}

void release(void* p) noexcept { release_block(p); }

}  // namespace freed_scan

void* operator new(std::size_t size) { return allocate_block(size); }
void* operator new[](std::size_t size) { return allocate_block(size); }
// Turns allocate_block's bad_alloc into the nullptr the nothrow form must return.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate_block(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { release_block(p); }
void operator delete[](void* p) noexcept { release_block(p); }
void operator delete(void* p, std::size_t) noexcept { release_block(p); }
void operator delete[](void* p, std::size_t) noexcept { release_block(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release_block(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release_block(p); }
