// How an io ends. disconnect() is graceful: what the caller wrote still goes out (from the
// layers, the queue and a serial port's output queue) within a stall limit, then close_notify
// and our FIN. close_now() drops what waits. Both tell the handler from the loop, never from
// inside the call; close_with_reset() resets the connection and tells nobody.
#include "base/io_core.h"
#include "base/tls.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace base {

namespace {

// A graceful close looks at a serial port's output queue this often until it is empty.
constexpr std::uint64_t kOutputDrainPollMs = 5;

}  // namespace

bool Io::Impl::close_waits() {
  if (close_expired || loop == nullptr) return false;
  // A layer writes what it holds down by itself, and that write flushes again.
  for (const auto& slot : layers) {
    if (slot.layer->held() > 0) return true;
  }
  if (const std::size_t queued = transport->output_queued(fd); queued > 0) {
    if (queued < drain_queued) close_progress();
    drain_queued = queued;
    if (!drain_poll) {
      drain_poll = std::make_unique<Timer>(*loop, [this] {
        auto keep = shared_from_this();  // the close may end here, and its owner go with it
        flush();
      });
    }
    if (!drain_poll->running()) drain_poll->start(kOutputDrainPollMs);
    return true;
  }
  return false;
}

void Io::Impl::start_close_limit() {
  if (loop == nullptr || close_expired) return;
  if (!close_limit) close_limit = std::make_unique<Timer>(*loop, [this] { on_close_limit(); });
  close_limit->start(kDisconnectStallMs);
}

void Io::Impl::close_progress() {
  if (phase == Phase::closing && close_limit && !close_expired) close_limit->start(kDisconnectStallMs);
}

void Io::Impl::on_close_limit() {
  if (phase != Phase::closing) return;
  auto keep = shared_from_this();
  close_expired = true;
  std::size_t left = out.size();
  for (const auto& m : out_msgs) left += m.size();
  for (const auto& slot : layers) left += slot.layer->held();
  if (left > 0) note("close: " + std::to_string(left) + " bytes not written in time, dropped");
  end_close();
}

// The last step of a graceful close, once nothing waits to be written (or the limit passed):
// close_notify, our FIN, the end.
void Io::Impl::end_close() {
  if (tls && tls->shutdown() == TlsSession::Status::want_write && !close_expired) {
    arm_write();  // close_notify waits for room, like any other write
    return;
  }
  close_sent = !close_expired;
  end_stream();
  close_with(IoEvent::disconnected, "");
}

void Io::Impl::unregister_layers() {
  if (layers_unregistered) return;
  layers_unregistered = true;
  for (auto& slot : layers) slot.layer->unregister();
}

void Io::Impl::fail_later(IoEvent ev, const std::string& text) {
  // Failures found while the caller is inside write() reach the handler from the loop,
  // never from inside that call.
  if (error.empty()) error = text;
  post_guarded([ev, text](Impl& self) { self.close_with(ev, text); });
}

void Io::Impl::close_fd() {
  stop_watching();
  tls.reset();
  if (fd >= 0) {
    transport->before_close(fd, close_sent);
    ::close(fd);
    fd = -1;
  }
}

// Sends our FIN; on TCP the loop then takes the socket over for a lingering close, so that
// what the peer still sends cannot turn the close into a reset that destroys our last bytes.
void Io::Impl::end_stream() {
  if (fd < 0 || !transport->is_socket()) return;
  ::shutdown(fd, SHUT_WR);
  if (!transport->lingers() || loop == nullptr) return;
  if (sd) {
    sd->release();
    sd.reset();
  }
  read_waiting = write_waiting = false;
  tls.reset();  // the session never closes the fd itself
  const int lingering = fd;
  fd = -1;
  linger_close(*loop, lingering);
}

void Io::Impl::close_with(IoEvent ev, const std::string& text) {
  if (phase == Phase::closed) return;
  if (!text.empty()) error = text;
  phase = Phase::closed;
  close_fd();
  note(ev == IoEvent::disconnected ? "disconnected" : "closed: " + error);
  if (orphaned) {
    // Nobody hears of it; the loop lets go of the connection (and this with it).
    auto keep = shared_from_this();
    unregister_layers();
    if (loop != nullptr) loop->release_member(this);
    return;
  }
  if (loop != nullptr) loop->member_closed();
  deliver_up(0, ev);
}

void Io::Impl::disconnect() {
  switch (phase) {
    case Phase::closed:
    case Phase::closing:
      return;
    case Phase::connected:
      phase = Phase::closing;
      start_close_limit();
      post_guarded([](Impl& self) { self.flush(); });
      return;
    default:
      // Not connected yet: abandon the attempt.
      transport->cancel_connect();
      if (loop == nullptr) {
        close_fd();
        phase = Phase::closed;
        return;
      }
      phase = Phase::closing;
      post_guarded([](Impl& self) { self.close_with(IoEvent::disconnected, ""); });
      return;
  }
}

void Io::Impl::close_now() {
  if (phase == Phase::closed) return;
  if (phase == Phase::connecting) transport->cancel_connect();
  if (loop == nullptr) {
    close_fd();
    phase = Phase::closed;
    return;
  }
  phase = Phase::closing;
  post_guarded([](Impl& self) {
    if (self.phase == Phase::closed) return;
    if (self.tls) self.tls->shutdown();  // best effort: a full socket drops it
    self.close_with(IoEvent::disconnected, "");
  });
}

void Io::Impl::close_with_reset() {
  if (phase == Phase::closed) return;
  if (fd >= 0 && transport->is_socket()) {
    // A zero linger time makes close() reset the connection instead of sending what is queued.
    const linger reset{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  detach();
  ++gen;
  transport->cancel_connect();
  unregister_layers();
  close_fd();
  phase = Phase::closed;
}

void Io::Impl::finish_disconnect() {
  if (phase == Phase::closed) return;
  disconnect();
}

}  // namespace base
