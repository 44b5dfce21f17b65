#include "base/io_layer.h"

#include "base/timer.h"

#include <vector>

namespace base {

struct WriteDelayLayer::Chunk {
  std::uint64_t due_ms;
  std::vector<std::uint8_t> bytes;
};

WriteDelayLayer::WriteDelayLayer(std::uint64_t delay_ms) : delay_ms_(delay_ms) {}

WriteDelayLayer::~WriteDelayLayer() = default;

bool WriteDelayLayer::init(IoLayerLink& link) {
  link_ = &link;
  return true;
}

IoResult WriteDelayLayer::write(IoLayerLink& below, std::span<const std::uint8_t> in, std::size_t& n) {
  n = 0;
  if (in.empty()) return IoResult::ok;
  if (delay_ms_ == 0 && chunks_.empty()) return below.write(in, n);
  const std::uint64_t now = loop_ != nullptr ? loop_->now_ms() : 0;
  chunks_.push_back(Chunk{now + delay_ms_, {in.begin(), in.end()}});
  n = in.size();
  if (timer_ && !timer_->running()) timer_->start(delay_ms_);
  return IoResult::ok;
}

void WriteDelayLayer::on_loop(EventLoop* loop) {
  loop_ = loop;
  timer_.reset();
  if (loop == nullptr) return;
  timer_ = std::make_unique<Timer>(*loop, [this] { release_due(); });
  // Chunks held while the io was between loops keep their order and go after a full delay.
  const std::uint64_t now = loop->now_ms();
  for (auto& c : chunks_) c.due_ms = now + delay_ms_;
  if (!chunks_.empty()) timer_->start(delay_ms_);
}

void WriteDelayLayer::release_due() {
  const std::uint64_t now = loop_->now_ms();
  // A write that fails below delivers the io's error event at once, and its handler may free
  // the io with this layer: nothing of it is touched after that.
  const std::weak_ptr<bool> alive = alive_;
  while (!chunks_.empty() && chunks_.front().due_ms <= now) {
    Chunk c = std::move(chunks_.front());
    chunks_.erase(chunks_.begin());
    std::size_t n = 0;
    // The bytes were already accepted from the caller; an error below shows up as the
    // io's own error event.
    link_->write(c.bytes, n);
    if (alive.expired()) return;
  }
  if (!chunks_.empty()) timer_->start(chunks_.front().due_ms - now);
}

std::size_t WriteDelayLayer::held() const {
  std::size_t n = 0;
  for (const auto& c : chunks_) n += c.bytes.size();
  return n;
}

}  // namespace base
