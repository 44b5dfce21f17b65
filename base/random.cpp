/*
 * Hands out random bytes from a 512-byte per-thread buffer that OpenSSL's RAND_bytes fills, wiping
 * each byte as it leaves. A child handler registered once with pthread_atfork bumps a process-wide
 * generation counter. random_bytes compares that counter with the generation stored at the pool's
 * last refill and empties the buffer when they differ.
 */
#include "base/random.h"

#include <openssl/rand.h>
#include <pthread.h>
#include <string.h>  // explicit_bzero

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <random>

namespace base {

namespace {

// Bumped in a forked child: every thread's buffer is then stale.
std::atomic<std::uint64_t> fork_generation{0};

// Registered as the child handler, so only a forked child's count moves and the parent's buffers
// stay valid.
void note_fork() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct Pool {
  std::array<unsigned char, 512> bytes{};
  std::size_t next = 0;  // bytes[next..] are unused
  std::uint64_t generation = 0;

  Pool() {
    // A function-local static, so the handler is registered once per process however many threads
    // build a pool.
    static const int registered = pthread_atfork(nullptr, nullptr, note_fork);
    (void)registered;
    // Starts empty, so the first draw refills.
    next = bytes.size();
  }
  ~Pool() { explicit_bzero(bytes.data(), bytes.size()); }

  bool refill() {
    // The buffer is marked empty before the call, so a failed refill leaves nothing to hand out.
    next = bytes.size();
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return false;
    next = 0;
    generation = fork_generation.load(std::memory_order_relaxed);
    return true;
  }
};

thread_local Pool pool;

}  // namespace

bool random_bytes(std::span<unsigned char> out) {
  // A mismatch means a fork since the last refill, so the inherited bytes are wiped and never
  // used.
  if (pool.generation != fork_generation.load(std::memory_order_relaxed)) {
    explicit_bzero(pool.bytes.data(), pool.bytes.size());
    pool.next = pool.bytes.size();
  }
  std::size_t done = 0;
  while (done < out.size()) {
    if (pool.next == pool.bytes.size() && !pool.refill()) {
      explicit_bzero(out.data(), out.size());
      return false;
    }
    // Example: 600 bytes from a fresh pool take 512, refill, then take 88.
    const std::size_t n = std::min(out.size() - done, pool.bytes.size() - pool.next);
    std::memcpy(out.data() + done, pool.bytes.data() + pool.next, n);
    explicit_bzero(pool.bytes.data() + pool.next, n);
    pool.next += n;
    done += n;
  }
  return true;
}

std::uint64_t random_u64() {
  std::uint64_t value = 0;
  std::array<unsigned char, sizeof value> b{};
  if (random_bytes(b)) {
    std::memcpy(&value, b.data(), sizeof value);
    return value;
  }
  // Reached only when random_bytes failed; two draws are combined by shift and xor.
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace base
