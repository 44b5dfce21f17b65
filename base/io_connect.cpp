// How an io comes up: a kind that connects (TCP client, Bluetooth) hands over its descriptor
// and reports the end of the attempt; then the TLS handshake runs when the io has a context,
// and the handler hears `connected`.
#include "base/io_core.h"
#include "base/tls.h"

#include <sys/socket.h>

namespace base {

void Io::Impl::begin_session() {
  if (tls_ctx && !tls) {
    std::string err;
    tls = TlsSession::create(tls_ctx, fd, tls_host, err);
    if (!tls) {
      close_with(IoEvent::connect_error, err);
      return;
    }
  }
  if (tls && !tls->handshake_done()) {
    phase = Phase::handshaking;
    continue_handshake();
    return;
  }
  phase = Phase::connected;
  ever_connected = true;
  note("connected");
  const auto g = gen.load();
  if (!deliver_up(0, IoEvent::connected) || !live(g)) return;
  read_pass();
  if (live(g)) flush();
}

void Io::Impl::continue_handshake() {
  std::string err;
  switch (tls->handshake(err)) {
    case TlsSession::Status::done: {
      phase = Phase::connected;
      ever_connected = true;
      note("TLS handshake done");
      const auto g = gen.load();
      if (!deliver_up(0, IoEvent::connected) || !live(g)) return;
      read_pass();
      if (live(g)) flush();
      break;
    }
    case TlsSession::Status::want_read:
      arm_read();
      break;
    case TlsSession::Status::want_write:
      arm_write();
      break;
    case TlsSession::Status::closed:
    case TlsSession::Status::failed:
      close_with(IoEvent::connect_error, err.empty() ? "TLS handshake failed" : err);
      break;
  }
}

void Io::Impl::drop_fd() { close_fd(); }

void Io::Impl::set_fd(int new_fd) {
  close_fd();
  fd = new_fd;
  if (loop != nullptr && fd >= 0) {
    asio::error_code ec;
    sd = std::make_unique<asio::posix::stream_descriptor>(loop->context());
    write_interest = false;
    sd->assign(fd, ec);
    if (ec) sd.reset();
  }
}

// Once a descriptor was waited on for writability, the loop's edge-triggered watch reports it
// writable again at every change of its state (each acknowledgement of our bytes), waking the
// loop for nothing. Watched afresh, it is reported readable only, until a write has to wait.
// Only with no wait pending, since watching afresh cancels those.
void Io::Impl::watch_for_reading_only() {
  if (!write_interest || !sd || read_waiting || write_waiting || fd < 0) return;
  sd->release();
  asio::error_code ec;
  sd->assign(fd, ec);
  if (ec) {
    sd.reset();
    close_with(IoEvent::connect_error, "Cannot watch this descriptor: " + ec.message());
    return;
  }
  write_interest = false;
}

void Io::Impl::connect_done() {
  if (phase != Phase::connecting) return;
  phase = Phase::idle;
  // The connect's wait for writability is over; a long-lived link to a server should not be
  // woken by every acknowledgement.
  watch_for_reading_only();
  if (phase == Phase::closed) return;
  begin_session();
}

void Io::Impl::connect_failed(const std::string& text) {
  if (phase != Phase::connecting) return;
  close_with(IoEvent::connect_error, text);
}

void Io::Impl::set_peer(const Endpoint& ep) {
  peer_address = ep.address();
  peer_port = ep.port();
  peer_ipv6 = ep.family() == AF_INET6;
}

}  // namespace base
