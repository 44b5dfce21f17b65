// The write side of an io: the caller's bytes go down through the layers to the descriptor (or
// the TLS session), straight from the caller's buffer when nothing waits before them; what the
// connection does not take now is queued and flushed when it becomes writable, and once such a
// wait is over the handler hears `write_ready`.
#include "base/io_core.h"
#include "base/loop_state.h"
#include "base/tls.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace base {

void Io::Impl::arm_write() {
  if (write_waiting || !sd) return;
  write_waiting = true;
  write_interest = true;
  std::weak_ptr<Impl> weak = weak_from_this();
  const std::uint64_t g = gen.load();
  sd->async_wait(asio::posix::stream_descriptor::wait_write, [weak, g](const asio::error_code& ec) {
    auto self = weak.lock();
    if (!self || !self->live(g)) return;
    self->write_waiting = false;
    if (ec) return;
    completion(self->loop->state(), [&] { self->on_writable(); });
  });
}

void Io::Impl::wait_writable_once(std::function<void()> fn) {
  if (!sd) return;
  write_interest = true;
  std::weak_ptr<Impl> weak = weak_from_this();
  const std::uint64_t g = gen.load();
  sd->async_wait(asio::posix::stream_descriptor::wait_write,
                 [weak, g, fn = std::move(fn)](const asio::error_code& ec) {
                   auto self = weak.lock();
                   if (!self || !self->live(g) || ec) return;
                   completion(self->loop->state(), fn);
                 });
}

void Io::Impl::on_writable() {
  switch (phase) {
    case Phase::handshaking:
      continue_handshake();
      break;
    case Phase::connected:
    case Phase::closing: {
      const auto g = gen.load();
      if (tls_read_wants_write) {
        tls_read_wants_write = false;
        read_pass();
        if (!live(g)) return;
      }
      flush();
      break;
    }
    default:
      break;
  }
}

bool Io::Impl::retry_after_write_error(int err) {
  if (err == EINTR) return true;
  if (err == EAGAIN || err == EWOULDBLOCK) {
    write_blocked = true;
    arm_write();  // the writable event calls flush() again
  } else {
    fail_later(IoEvent::error, errno_text("Write failed", err));
  }
  return false;
}

void Io::Impl::flush() {
  if (fd < 0 || (phase != Phase::connected && phase != Phase::closing)) return;
  if (write_waiting) return;  // the writable event will call again
  if (transport->message_mode()) {
    while (!out_msgs.empty()) {
      const auto& m = out_msgs.front();
      const ssize_t n = ::write(fd, m.data(), m.size());
      if (n >= 0) {
        out_msgs.pop_front();
        close_progress();
        continue;
      }
      if (retry_after_write_error(errno)) continue;
      return;
    }
  } else if (!out.empty()) {
    const std::size_t n = write_stream(out.view());
    out.consume(n);
    if (n > 0) close_progress();
    if (!out.empty()) return;  // waiting for room or for the peer's records, or failing
  }
  if (phase == Phase::closing) {
    if (!close_waits()) end_close();
    return;
  }
  if (write_blocked) {
    write_blocked = false;
    // From a task: this drain may have been started inside the caller's own write().
    post_guarded([](Impl& self) { self.deliver_up(0, IoEvent::write_ready); });
  }
}

IoResult Io::Impl::raw_write(std::span<const std::uint8_t> bytes, std::size_t& n) {
  n = 0;
  if (phase == Phase::closed) {
    if (error.empty()) error = "Not connected";
    return IoResult::error;
  }
  n = bytes.size();
  if (transport->message_mode()) {
    out_msgs.emplace_back(bytes.begin(), bytes.end());
  } else if (out.empty() && phase == Phase::connected) {
    // Nothing waits before these bytes: what the connection takes now goes from the caller's
    // buffer, and only the rest is queued. Almost every write is taken whole, and then needs
    // no copy, nor a queue block to hold one.
    const std::size_t sent = write_through(bytes);
    out.append(bytes.subspan(sent));
    if (sent < bytes.size()) return IoResult::ok;  // the rest waits, or the failure is on its way
  } else {
    out.append(bytes);
  }
  if (phase == Phase::closing) close_progress();  // a layer let bytes go
  if (loop == nullptr || write_waiting) return IoResult::ok;
  if (phase == Phase::closing) {
    // A flush while closing may end the connection, and its handler must not hear of that
    // from inside the caller's write().
    post_guarded([](Impl& self) { self.flush(); });
    return IoResult::ok;
  }
  flush();
  return IoResult::ok;
}

// Writes `bytes` (plaintext under TLS) until they are all out or the connection takes no more;
// answers how much went. Where it stops short the io is left waiting for room, or for the peer's
// records, or with its failure on the way.
std::size_t Io::Impl::write_stream(std::span<const std::uint8_t> bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const auto rest = bytes.subspan(sent);
    if (tls) {
      std::size_t n = 0;
      std::string err;
      const auto st = tls->write(rest, n, err);
      if (st == TlsSession::Status::done) {
        sent += n;
        continue;
      }
      if (st == TlsSession::Status::want_write) {
        write_blocked = true;
        arm_write();
      } else if (st == TlsSession::Status::want_read) {
        write_blocked = true;
        tls_write_wants_read = true;
        arm_read();
      } else {
        fail_later(IoEvent::error, err.empty() ? "TLS write failed" : err);
      }
      return sent;
    }
    const ssize_t n = transport->is_socket() ? ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL)
                                             : ::write(fd, rest.data(), rest.size());
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (!retry_after_write_error(errno)) return sent;
  }
  return sent;
}

// flush() for bytes that are not queued: they go from the caller's buffer.
std::size_t Io::Impl::write_through(std::span<const std::uint8_t> bytes) {
  if (fd < 0 || loop == nullptr || write_waiting) return 0;
  return write_stream(bytes);
}

IoResult Io::Impl::write(std::span<const std::uint8_t> bytes, std::size_t* taken) {
  if (taken != nullptr) *taken = 0;
  if (phase == Phase::closed) {
    if (error.empty()) error = "Not connected";
    return IoResult::error;
  }
  if (bytes.empty()) return IoResult::ok;
  trace_bytes(TraceKind::write, bytes);
  std::size_t n = 0;
  IoResult rc;
  if (layers.empty()) {
    rc = raw_write(bytes, n);
  } else {
    auto& top = layers.back();
    rc = top.layer->write(*top.link, bytes, n);
  }
  if (taken != nullptr) *taken = n;
  return rc;
}

}  // namespace base
