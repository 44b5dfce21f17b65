// The read side of an io: readiness (or a poll timer for serial ports that signal none), one
// read pass from the descriptor or the TLS session into the connection's queue, then up through
// the layers to the handler. A pass is bounded, so that one fast peer never holds the loop.
#include "base/io_core.h"
#include "base/loop_state.h"
#include "base/tls.h"

#include <unistd.h>

#include <array>
#include <cerrno>

namespace base {

namespace {

constexpr std::size_t kReadChunk = 16384;
// One read pass takes at most this much before the loop serves others; a peer that sends
// faster than we read can then neither hold the loop nor fill our buffer in one pass, and a
// consumer that pauses reading (a POS connection whose replies are not read) holds no more.
constexpr std::size_t kReadPassMax = 4 * kReadChunk;
constexpr std::size_t kReportMax = 4096;  // largest HID report we take in one read
constexpr auto kBusyPollInterval = std::chrono::milliseconds(10);

// Reads land here first and only what arrived is copied into the connection's queue, which then
// grows to what it holds rather than to the size of a read. One per loop thread; the bytes are
// wiped once copied.
struct ReadScratch {
  std::array<std::uint8_t, kReadChunk + 1> bytes;  // + the report id a HID read is prefixed with
  ~ReadScratch() { explicit_bzero(bytes.data(), bytes.size()); }
};
thread_local ReadScratch read_scratch;

}  // namespace

void Io::Impl::arm_read() {
  if (read_waiting || loop == nullptr || fd < 0) return;
  // A paused connection is still read for the handshake and for a TLS write that waits for
  // the peer's records.
  if (read_paused && phase != Phase::handshaking && !tls_write_wants_read) return;
  read_waiting = true;
  std::weak_ptr<Impl> weak = weak_from_this();
  const std::uint64_t g = gen.load();
  auto on_ready = [weak, g](const asio::error_code& ec) {
    auto self = weak.lock();
    if (!self || !self->live(g)) return;
    self->read_waiting = false;
    if (ec) return;
    completion(self->loop->state(), [&] { self->on_readable(); });
  };
  if (transport->busy_polling()) {
    if (!poll_timer) poll_timer = std::make_unique<asio::steady_timer>(loop->context());
    poll_timer->expires_after(kBusyPollInterval);
    poll_timer->async_wait(on_ready);
  } else if (sd) {
    sd->async_wait(asio::posix::stream_descriptor::wait_read, on_ready);
  } else {
    read_waiting = false;
  }
}

void Io::Impl::on_readable() {
  switch (phase) {
    case Phase::handshaking:
      continue_handshake();
      break;
    case Phase::connected:
    case Phase::closing:
      read_pass();
      break;
    default:
      break;
  }
}

void Io::Impl::read_pass() {
  if (fd < 0 || (read_paused && !tls_write_wants_read)) return;
  const auto g = gen.load();
  bool got = false;
  bool eof = false;
  bool failed = false;
  bool more = false;  // the pass stopped at its limit: bytes may still wait
  std::size_t taken = 0;
  std::string err;
  if (tls) {
    std::uint8_t* scratch = read_scratch.bytes.data();
    for (;;) {
      std::size_t n = 0;
      const auto st = tls->read({scratch, kReadChunk}, n, err);
      in.append({scratch, n});
      explicit_bzero(scratch, n);
      if (st == TlsSession::Status::done) {
        got = got || n > 0;
        taken += n;
        if (taken >= kReadPassMax) {
          more = true;
          break;
        }
        // Nothing left in the session or the socket: another read would only fail.
        if (n < kReadChunk && tls->drained()) break;
        continue;
      }
      if (st == TlsSession::Status::want_write) {
        tls_read_wants_write = true;
        arm_write();
      }
      eof = st == TlsSession::Status::closed;
      failed = st == TlsSession::Status::failed;
      break;
    }
  } else {
    const bool reports = transport->message_mode();
    const bool prefix = transport->prefix_report_id();
    std::uint8_t* scratch = read_scratch.bytes.data();
    for (;;) {
      const std::size_t want = reports ? kReportMax : kReadChunk;
      if (prefix) scratch[0] = 0;
      const ssize_t n = ::read(fd, scratch + (prefix ? 1 : 0), want);
      if (n > 0) {
        const std::size_t kept = static_cast<std::size_t>(n) + (prefix ? 1 : 0);
        in.append({scratch, kept});
        explicit_bzero(scratch, kept);
        got = true;
        received = true;
        // A short stream read emptied the kernel buffer; new data raises a new edge.
        if (!reports && static_cast<std::size_t>(n) < want && !transport->busy_polling()) break;
        taken += static_cast<std::size_t>(n);
        if (taken >= kReadPassMax) {
          more = true;
          break;
        }
        continue;
      }
      if (n == 0) {
        eof = true;
      } else if (errno == EINTR) {
        continue;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        failed = true;
        err = errno_text("Read failed", errno);
      }
      break;
    }
  }
  if (got) {
    if (orphaned) {
      in.consume(in.size());  // nobody reads any more; only the peer's end matters
    } else if (!propagate_read(0) || !live(g)) {
      return;
    }
  }
  if (failed) {
    close_with(phase == Phase::connected || phase == Phase::closing ? IoEvent::error : IoEvent::connect_error,
               err);
    return;
  }
  if (eof) {
    close_with(IoEvent::disconnected, "");
    return;
  }
  if (tls_write_wants_read) {
    tls_write_wants_read = false;
    flush();
    if (!live(g)) return;
  }
  if (more) {
    // No new edge comes for bytes already waiting: the next pass is queued behind the
    // loop's other work.
    post_guarded([](Impl& self) { self.read_pass(); });
    return;
  }
  arm_read();
}

void Io::Impl::set_read_paused(bool paused) {
  if (read_paused == paused) return;
  read_paused = paused;
  if (paused || (phase != Phase::connected && phase != Phase::closing)) return;
  // What arrived meanwhile raised no edge that we still wait for: read it now.
  post_guarded([](Impl& self) { self.read_pass(); });
}

bool Io::Impl::propagate_read(std::size_t from) {
  if (!layers.empty()) {
    for (std::size_t i = from; i < layers.size(); ++i) {
      if (!layers[i].layer->on_event(*layers[i].link, IoEvent::read)) return loop != nullptr;
    }
    auto& top = layers.back();
    const std::size_t before = user_in.size();
    for (;;) {
      std::uint8_t* p = user_in.prepare(kReadChunk);
      std::size_t n = 0;
      const auto rc = top.layer->read(*top.link, {p, kReadChunk}, n);
      n = std::min(n, kReadChunk);
      user_in.commit(rc == IoResult::ok ? n : 0);
      if (rc != IoResult::ok || n == 0) break;
    }
    if (user_in.size() == before) return true;
    trace_bytes(TraceKind::read, user_in.view().subspan(before));
  } else {
    trace_bytes(TraceKind::read, in.view());
  }
  return deliver(IoEvent::read);
}

IoResult Io::Impl::bottom_read(std::span<std::uint8_t> dst, std::size_t& n) {
  n = std::min(dst.size(), in.size());
  if (n == 0) return dst.empty() ? IoResult::invalid : IoResult::would_block;
  std::memcpy(dst.data(), in.view().data(), n);
  in.consume(n);
  return IoResult::ok;
}

void Io::Impl::consume(std::size_t n) {
  if (layers.empty()) {
    in.consume(n);
  } else {
    user_in.consume(n);
  }
}

}  // namespace base
