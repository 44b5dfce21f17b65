// The last part of a graceful TCP close. Our FIN is out; the socket stays open and what the
// peer still sends is read and dropped until the peer closes too. Closing at once would
// make the kernel answer bytes that are unread, or that come after the close, with a reset,
// and a reset drops whatever of our last bytes was still on its way.
//
// The loop owns the lingering socket (adopt_member), so the io that handed it over may go
// at once. A lingering socket counts as open for finish-with-disconnect, whose grace bounds
// it; otherwise the limits below do. The loop's destruction closes it.
#include "base/io_core.h"

#include <unistd.h>

#include <cerrno>

namespace base {

namespace {

// A peer that neither sends nor closes for this long has read what it wanted.
constexpr auto kLingerIdle = std::chrono::seconds(5);
// A peer that keeps sending is cut off after this long.
constexpr auto kLingerMax = std::chrono::seconds(30);

class Lingerer : public LoopMember, public std::enable_shared_from_this<Lingerer> {
public:
  Lingerer(EventLoop& loop, int fd)
      : loop_(&loop), fd_(fd), start_(std::chrono::steady_clock::now()), last_(start_) {}
  ~Lingerer() override { close_fd(); }

  // False when the loop cannot watch the socket (then the caller closes it).
  bool watch() {
    asio::error_code ec;
    sd_ = std::make_unique<asio::posix::stream_descriptor>(loop_->context());
    sd_->assign(fd_, ec);
    if (ec) {
      sd_.reset();
      return false;
    }
    timer_ = std::make_unique<asio::steady_timer>(loop_->context());
    return true;
  }

  void begin() {
    arm_timer(kLingerIdle);
    drain();
  }

  void finish_disconnect() override {}
  bool open() const override { return fd_ >= 0; }
  void loop_gone() override {
    close_fd();
    loop_ = nullptr;
  }

private:
  // Reads until the kernel has nothing more (readiness is edge-triggered), then waits.
  void drain() {
    std::uint8_t buf[16384];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) {
        last_ = std::chrono::steady_clock::now();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      end();  // the peer closed (or the connection failed): done
      return;
    }
    std::weak_ptr<Lingerer> weak = weak_from_this();
    sd_->async_wait(asio::posix::stream_descriptor::wait_read, [weak](const asio::error_code& ec) {
      auto self = weak.lock();
      if (!self || ec || self->fd_ < 0) return;
      self->drain();
    });
  }

  void arm_timer(std::chrono::steady_clock::duration after) {
    std::weak_ptr<Lingerer> weak = weak_from_this();
    timer_->expires_after(after);
    timer_->async_wait([weak](const asio::error_code& ec) {
      auto self = weak.lock();
      if (!self || ec || self->fd_ < 0) return;
      self->on_timer();
    });
  }

  void on_timer() {
    const auto now = std::chrono::steady_clock::now();
    const auto idle_end = last_ + kLingerIdle;
    const auto max_end = start_ + kLingerMax;
    const auto until = std::min(idle_end, max_end);
    if (now >= until) {
      end();
      return;
    }
    arm_timer(until - now);
  }

  void end() {
    auto keep = shared_from_this();  // release_member drops the loop's reference
    close_fd();
    if (loop_ != nullptr) loop_->release_member(this);
  }

  void close_fd() {
    if (timer_) timer_->cancel();
    timer_.reset();
    if (sd_) {
      sd_->release();
      sd_.reset();
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  EventLoop* loop_;
  int fd_;
  std::unique_ptr<asio::posix::stream_descriptor> sd_;
  std::unique_ptr<asio::steady_timer> timer_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;  // when the peer last sent something
};

}  // namespace

void linger_close(EventLoop& loop, int fd) {
  auto lingerer = std::make_shared<Lingerer>(loop, fd);
  if (!lingerer->watch()) return;  // its destructor closes the socket
  loop.adopt_member(lingerer);
  lingerer->begin();
}

}  // namespace base
