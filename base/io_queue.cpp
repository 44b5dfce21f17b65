// ByteQueue: the bytes an io holds, read and unread, in one block that grows by doubling and is
// given back once drained. Every byte it lets go of is wiped first: it may be card data.
#include "base/io_core.h"

#include <cstring>

namespace base {

namespace {

// A queue's first block holds at least this much, enough for most requests and replies; a
// drained queue gives its block back, so that an idle connection holds no buffer at all.
constexpr std::size_t kQueueFirstBlock = 256;

}  // namespace

std::uint8_t* ByteQueue::prepare(std::size_t n) {
  if (cap_ - end_ >= n) return data_.get() + end_;
  const std::size_t used = end_ - begin_;
  if (begin_ > 0 && cap_ - used >= n && begin_ >= used) {
    // Move the unread bytes to the front; the old place is wiped.
    std::memcpy(data_.get(), data_.get() + begin_, used);
    explicit_bzero(data_.get() + used, end_ - used);
  } else {
    std::size_t cap = cap_ == 0 ? kQueueFirstBlock : cap_;
    while (cap - used < n) cap *= 2;
    auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
    if (used > 0) std::memcpy(bigger.get(), data_.get() + begin_, used);
    if (data_) explicit_bzero(data_.get(), end_);
    data_ = std::move(bigger);
    cap_ = cap;
  }
  begin_ = 0;
  end_ = used;
  return data_.get() + end_;
}

void ByteQueue::consume(std::size_t n) {
  if (n >= size()) {
    if (data_) explicit_bzero(data_.get(), end_);
    begin_ = end_ = 0;
    data_.reset();
    cap_ = 0;
    return;
  }
  // Wiped now, not when the queue next moves or drains: on a connection kept open that may be
  // never.
  explicit_bzero(data_.get() + begin_, n);
  begin_ += n;
}

void ByteQueue::wipe_all() {
  if (data_) explicit_bzero(data_.get(), end_);
  begin_ = end_ = 0;
}

}  // namespace base
