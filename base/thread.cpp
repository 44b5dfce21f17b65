/*
 * Starts named threads and gives an event loop its own thread: call() posts work to that loop and
 * blocks until it has run, and stop() ends the loop and joins.
 */
#include "base/thread.h"

#include <pthread.h>

#include <chrono>
#include <future>

namespace base {

Thread::Thread(const std::string& name, std::function<void()> body)
    : thread_([name, body = std::move(body)] {
        // The kernel keeps thread names to 15 bytes plus the terminator and refuses longer ones,
        // hence the cut.
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        body();
      }) {}

LoopThread::LoopThread(const std::string& name, ClockMode mode)
    : loop_(std::make_unique<EventLoop>(mode)), thread_(name, [this] { loop_->run(); }) {}

void LoopThread::call(const std::function<void()>& fn) {
  if (!thread_.joinable()) return;
  std::promise<void> done;
  auto fut = done.get_future();
  // References into this frame hold because fut.wait() keeps it alive until the loop has run the
  // lambda.
  loop_->post([&] {
    fn();
    done.set_value();
  });
  fut.wait();
}

void LoopThread::stop(std::uint64_t grace_ms) {
  if (!thread_.joinable()) return;
  if (grace_ms > 0) {
    loop_->finish_with_disconnect(grace_ms);
  } else {
    loop_->finish();
  }
  thread_.join();
}

void sleep_us(std::uint64_t microseconds) { std::this_thread::sleep_for(std::chrono::microseconds(microseconds)); }

}  // namespace base
