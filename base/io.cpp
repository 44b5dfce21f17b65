#include "base/io.h"

#include "base/io_core.h"
#include "base/loop_state.h"
#include "base/tls.h"

#include <sys/socket.h>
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
// A queue's first block holds at least this much, enough for most requests and replies; a
// drained queue gives its block back, so that an idle connection holds no buffer at all.
constexpr std::size_t kQueueFirstBlock = 256;
// A graceful close looks at a serial port's output queue this often until it is empty.
constexpr std::uint64_t kOutputDrainPollMs = 5;

// Reads land here first and only what arrived is copied into the connection's queue, which then
// grows to what it holds rather than to the size of a read. One per loop thread; the bytes are
// wiped once copied.
struct ReadScratch {
  std::array<std::uint8_t, kReadChunk + 1> bytes;  // + the report id a HID read is prefixed with
  ~ReadScratch() { explicit_bzero(bytes.data(), bytes.size()); }
};
thread_local ReadScratch read_scratch;

}  // namespace

std::string errno_text(const std::string& what, int err) { return what + ": " + std::strerror(err); }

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

// A layer's view of what is below it: the layer under it, or the connection for layer 0.
struct Io::Impl::Link : IoLayerLink {
  Link(Impl& i, std::size_t idx) : impl(&i), index(idx) {}
  IoResult read(std::span<std::uint8_t> out, std::size_t& n) override {
    n = 0;
    if (index == 0) return impl->bottom_read(out, n);
    auto& below = impl->layers[index - 1];
    return below.layer->read(*below.link, out, n);
  }
  IoResult write(std::span<const std::uint8_t> bytes, std::size_t& n) override {
    n = 0;
    if (index == 0) return impl->raw_write(bytes, n);
    auto& below = impl->layers[index - 1];
    return below.layer->write(*below.link, bytes, n);
  }
  void raise(IoEvent event) override {
    const std::size_t from = index + 1;
    impl->post_guarded([from, event](Impl& self) {
      if (event == IoEvent::read) {
        self.propagate_read(from);
      } else {
        self.deliver_up(from, event);
      }
    });
  }
  EventLoop* loop() override { return impl->loop; }

  Impl* impl;
  std::size_t index;
};

Io::Impl::Impl(std::unique_ptr<IoTransport> t, int f) : transport(std::move(t)), fd(f) {}

Io::Impl::~Impl() {
  close_fd();
  unregister_layers();
}

IoResult Io::Impl::attach(EventLoop& l, IoHandler h) {
  if (loop != nullptr) return IoResult::invalid;
  if (phase == Phase::closed) {
    error = "Connection is closed";
    return IoResult::invalid;
  }
  loop = &l;
  handler = std::move(h);
  ++gen;
  if (fd >= 0) {
    asio::error_code ec;
    sd = std::make_unique<asio::posix::stream_descriptor>(l.context());
    write_interest = false;
    sd->assign(fd, ec);
    if (ec) {
      sd.reset();
      loop = nullptr;
      error = "Cannot watch this descriptor: " + ec.message();
      return IoResult::error;
    }
  }
  l.add_member(this);
  for (auto& slot : layers) slot.layer->on_loop(&l);
  post_guarded([](Impl& self) { self.activate(); });
  return IoResult::ok;
}

void Io::Impl::detach() {
  if (loop == nullptr) return;
  ++gen;
  if (phase == Phase::connecting) {
    // A connection still being made starts again on the next loop.
    transport->cancel_connect();
    drop_fd();
    phase = Phase::idle;
  }
  if (sd) {
    sd->release();  // cancels the waits; the fd stays ours
    sd.reset();
  }
  poll_timer.reset();
  close_limit.reset();
  drain_poll.reset();
  read_waiting = write_waiting = false;
  for (auto& slot : layers) slot.layer->on_loop(nullptr);
  EventLoop* old = loop;
  loop = nullptr;
  old->remove_member(this);
}

void Io::Impl::loop_gone() {
  ++gen;
  if (phase == Phase::connecting) {
    transport->cancel_connect();
    drop_fd();
    phase = Phase::idle;
  }
  if (sd) {
    sd->release();
    sd.reset();
  }
  poll_timer.reset();
  close_limit.reset();
  drain_poll.reset();
  read_waiting = write_waiting = false;
  for (auto& slot : layers) slot.layer->on_loop(nullptr);
  loop = nullptr;
}

void Io::Impl::destroy() {
  if (loop != nullptr && ever_connected && phase == Phase::closing && fd >= 0) {
    // A close we asked for goes on without its owner: what it still has to write was accepted
    // from the caller, and the peer expects it. The loop holds the connection until the close
    // has ended; nothing of the owner's (handler, trace) is called meanwhile.
    orphaned = true;
    owner = nullptr;
    handler = nullptr;
    trace = nullptr;
    EventLoop* l = loop;
    l->remove_member(this);
    l->adopt_member(shared_from_this());
    return;
  }
  // The bytes the kernel already took still reach the peer: the socket ends as in a
  // disconnect, but without waiting for pending writes or sending close_notify.
  if (loop != nullptr && ever_connected && (phase == Phase::connected || phase == Phase::closing)) end_stream();
  if (loop != nullptr) detach();
  ++gen;
  transport->cancel_connect();
  unregister_layers();
  close_fd();
  phase = Phase::closed;
  owner = nullptr;
}

void Io::Impl::post_guarded(std::function<void(Impl&)> fn) {
  if (loop == nullptr) return;
  std::weak_ptr<Impl> weak = weak_from_this();
  const std::uint64_t g = gen.load();
  loop->queue_task([weak, g, fn = std::move(fn)] {
    auto self = weak.lock();
    if (!self || !self->live(g)) return;
    fn(*self);
  });
}

void Io::Impl::activate() {
  switch (phase) {
    case Phase::idle:
      if (transport->needs_connect() && fd < 0) {
        phase = Phase::connecting;
        transport->start_connect(*this);
      } else {
        begin_session();
      }
      break;
    case Phase::connecting:
      break;
    case Phase::handshaking:
      continue_handshake();
      break;
    case Phase::connected: {
      const auto g = gen.load();
      if (!deliver_up(0, IoEvent::connected) || !live(g)) return;
      // Bytes that came while the io was between loops (or sit decrypted inside the TLS
      // session) are read now; edge-triggered readiness would not report them again.
      read_pass();
      if (live(g)) flush();
      break;
    }
    case Phase::closing:
      start_close_limit();  // on this loop, from the start again
      read_pass();
      flush();
      break;
    case Phase::closed:
      break;
  }
}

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
  if (sd) {
    sd->release();
    sd.reset();
  }
  poll_timer.reset();
  close_limit.reset();
  drain_poll.reset();
  read_waiting = write_waiting = false;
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

bool Io::Impl::deliver(IoEvent ev) {
  if (loop == nullptr || owner == nullptr || !handler) return false;
  auto keep = shared_from_this();  // the handler may destroy the io
  const auto g = gen.load();
  IoHandler h = handler;           // and may replace its own handler
  h(*owner, ev);
  return live(g);
}

bool Io::Impl::deliver_up(std::size_t from, IoEvent ev) {
  for (std::size_t i = from; i < layers.size(); ++i) {
    if (!layers[i].layer->on_event(*layers[i].link, ev)) return loop != nullptr;
  }
  return deliver(ev);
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

void Io::Impl::trace_bytes(TraceKind kind, std::span<const std::uint8_t> bytes) {
  if (trace && !bytes.empty()) trace(kind, bytes);
}

void Io::Impl::note(const std::string& text) {
  if (!trace) return;
  trace(TraceKind::note, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

IoResult Io::Impl::bottom_read(std::span<std::uint8_t> dst, std::size_t& n) {
  n = std::min(dst.size(), in.size());
  if (n == 0) return dst.empty() ? IoResult::invalid : IoResult::would_block;
  std::memcpy(dst.data(), in.view().data(), n);
  in.consume(n);
  return IoResult::ok;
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

void Io::Impl::consume(std::size_t n) {
  if (layers.empty()) {
    in.consume(n);
  } else {
    user_in.consume(n);
  }
}

IoResult Io::Impl::add_layer(std::unique_ptr<IoLayer> layer) {
  if (!layer) return IoResult::invalid;
  auto link = std::make_unique<Link>(*this, layers.size());
  if (!layer->init(*link)) {
    error = "Layer " + std::string(layer->name()) + " refused to start";
    return IoResult::error;
  }
  if (loop != nullptr) layer->on_loop(loop);
  layers.push_back(LayerSlot{std::move(layer), std::move(link)});
  return IoResult::ok;
}

void Io::Impl::finish_disconnect() {
  if (phase == Phase::closed) return;
  disconnect();
}

bool Io::Impl::open() const {
  return phase == Phase::connecting || phase == Phase::handshaking || phase == Phase::connected ||
         phase == Phase::closing;
}

std::unique_ptr<Io> make_io(std::unique_ptr<IoTransport> transport, int fd) {
  auto impl = std::make_shared<Io::Impl>(std::move(transport), fd);
  auto io = std::make_unique<Io>(impl);
  return io;
}

Io::Io(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner = this; }

Io::~Io() { impl_->destroy(); }

IoResult Io::attach(EventLoop& loop, IoHandler handler) { return impl_->attach(loop, std::move(handler)); }
void Io::detach() { impl_->detach(); }
void Io::set_handler(IoHandler handler) { impl_->handler = std::move(handler); }
EventLoop* Io::loop() const { return impl_->loop; }
IoKind Io::kind() const { return impl_->transport->kind(); }
bool Io::connected() const {
  return impl_->phase == Impl::Phase::connected || impl_->phase == Impl::Phase::closing;
}
bool Io::closed() const { return impl_->phase == Impl::Phase::closed; }
std::span<const std::uint8_t> Io::read_data() const { return impl_->read_data(); }
void Io::consume(std::size_t n) { impl_->consume(n); }
void Io::pause_reading(bool paused) { impl_->set_read_paused(paused); }
bool Io::reading_paused() const { return impl_->read_paused; }
IoResult Io::write(std::span<const std::uint8_t> bytes, std::size_t* taken) { return impl_->write(bytes, taken); }
IoResult Io::write(std::string_view text, std::size_t* taken) {
  return impl_->write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, taken);
}
std::size_t Io::write_pending() const {
  std::size_t n = impl_->out.size();
  for (const auto& m : impl_->out_msgs) n += m.size();
  return n;
}
void Io::disconnect() { impl_->disconnect(); }
void Io::close_now() { impl_->close_now(); }
void Io::close_with_reset() { impl_->close_with_reset(); }
const std::string& Io::error() const { return impl_->error; }
const std::string& Io::peer_address() const { return impl_->peer_address; }
std::uint16_t Io::peer_port() const { return impl_->peer_port; }
bool Io::peer_is_ipv6() const { return impl_->peer_ipv6; }

IoResult Io::start_tls(std::shared_ptr<TlsContext> context, const std::string& host) {
  if (!context) return IoResult::invalid;
  if (impl_->tls || impl_->ever_connected || impl_->phase != Impl::Phase::idle) {
    impl_->error = "TLS must be set up before the connection starts";
    return IoResult::invalid;
  }
  if (impl_->transport->message_mode()) {
    impl_->error = "TLS is not available on this kind of connection";
    return IoResult::invalid;
  }
  impl_->tls_ctx = std::move(context);
  impl_->tls_host = host;
  return IoResult::ok;
}

bool Io::tls() const { return impl_->tls_ctx != nullptr; }

TlsInfo Io::tls_info() const {
  if (!impl_->tls) return {};
  return impl_->tls->info();
}

IoResult Io::add_layer(std::unique_ptr<IoLayer> layer) { return impl_->add_layer(std::move(layer)); }

std::vector<IoLayer*> Io::layers(std::string_view name) const {
  std::vector<IoLayer*> found;
  for (auto& slot : impl_->layers) {
    if (slot.layer->name() == name) found.push_back(slot.layer.get());
  }
  return found;
}

void Io::set_trace(TraceHook hook) { impl_->trace = std::move(hook); }

IoResult Io::set_baud(std::uint32_t baud) {
  if (impl_->fd < 0) {
    impl_->error = "Not open";
    return IoResult::error;
  }
  return impl_->transport->set_baud(impl_->fd, baud, impl_->error);
}

}  // namespace base
