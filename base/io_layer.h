// User layers stacked on an io: a driver's framing (e.g. bytes carried in fixed-size HID
// reports) or a write delay. A layer sees the layer below through an IoLayerLink; it may
// rewrite writes, regroup reads and swallow or raise events.
//
// Reading is pulled: on a read event each layer (lowest first) gets on_event() and may read
// from below into its own state; when the event reaches the top, the io reads from the top
// layer until it answers would_block and hands the bytes to the handler.
//
// Layers belong to the io's connection, not to its owner: an io destroyed while its graceful
// close still writes keeps its layers until that close has ended (the loop holds them), so a
// layer keeps no pointer to anything the io's owner frees.
#pragma once

#include "base/io.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace base {

class Timer;

// A layer's view of its place in the stack.
class IoLayerLink {
public:
  virtual ~IoLayerLink() = default;
  // From / to the layer below (or the connection itself for the lowest layer).
  virtual IoResult read(std::span<std::uint8_t> out, std::size_t& n) = 0;
  virtual IoResult write(std::span<const std::uint8_t> in, std::size_t& n) = 0;
  // Sends an event to the layers above and then the handler, from a task on the loop (so a
  // layer may raise from inside its own read()).
  virtual void raise(IoEvent event) = 0;
  // The loop the io is attached to; nullptr while detached.
  virtual EventLoop* loop() = 0;
};

class IoLayer {
public:
  virtual ~IoLayer() = default;
  virtual std::string_view name() const = 0;

  // Called when the layer is added; false refuses it.
  virtual bool init(IoLayerLink& link) {
    (void)link;
    return true;
  }
  // Bytes for the layer above. Default: straight from below.
  virtual IoResult read(IoLayerLink& below, std::span<std::uint8_t> out, std::size_t& n) {
    return below.read(out, n);
  }
  // Bytes from the layer above; `n` is what this layer took. Default: straight down.
  virtual IoResult write(IoLayerLink& below, std::span<const std::uint8_t> in, std::size_t& n) {
    return below.write(in, n);
  }
  // Bytes taken from above that have not gone below yet. A graceful close (Io::disconnect)
  // waits until no layer holds any, so a layer that holds bytes back passes them on by itself.
  virtual std::size_t held() const { return 0; }
  // An event on its way up; false swallows it.
  virtual bool on_event(IoLayerLink& below, IoEvent event) {
    (void)below;
    (void)event;
    return true;
  }
  // The io was attached to a loop (or detached: nullptr).
  virtual void on_loop(EventLoop* loop) { (void)loop; }
  // The io is being destroyed; the layer is freed right after.
  virtual void unregister() {}
};

// Holds every write back for a fixed time before it goes down, in order. For terminals
// that lose bytes that follow their last reply too closely. A graceful close waits for what
// it holds, each chunk still after its full delay.
class WriteDelayLayer : public IoLayer {
public:
  explicit WriteDelayLayer(std::uint64_t delay_ms);
  ~WriteDelayLayer() override;

  std::string_view name() const override { return "WRITEDELAY"; }
  bool init(IoLayerLink& link) override;
  IoResult write(IoLayerLink& below, std::span<const std::uint8_t> in, std::size_t& n) override;
  void on_loop(EventLoop* loop) override;
  std::size_t held() const override;

private:
  void release_due();

  struct Chunk;
  std::uint64_t delay_ms_;
  IoLayerLink* link_ = nullptr;
  EventLoop* loop_ = nullptr;
  std::unique_ptr<Timer> timer_;
  std::vector<Chunk> chunks_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // expires with the layer
};

}  // namespace base
