// The io object: its public face, its life on a loop (attach, detach, the loop going away, the
// owner destroying it) and the delivery of events up the layer stack to the handler. How it
// comes up, reads, writes and ends is in io_connect.cpp, io_read.cpp, io_write.cpp and
// io_close.cpp; its byte queue in io_queue.cpp.
#include "base/io.h"

#include "base/io_core.h"
#include "base/tls.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace base {

std::string errno_text(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// A layer's view of what is below it: the layer under it, or the connection for layer 0.
IoResult Io::Impl::Link::read(std::span<std::uint8_t> out, std::size_t& n) {
  n = 0;
  if (index == 0) return impl->bottom_read(out, n);
  auto& below = impl->layers[index - 1];
  return below.layer->read(*below.link, out, n);
}

IoResult Io::Impl::Link::write(std::span<const std::uint8_t> bytes, std::size_t& n) {
  n = 0;
  if (index == 0) return impl->raw_write(bytes, n);
  auto& below = impl->layers[index - 1];
  return below.layer->write(*below.link, bytes, n);
}

void Io::Impl::Link::raise(IoEvent event) {
  const std::size_t from = index + 1;
  impl->post_guarded([from, event](Impl& self) {
    if (event == IoEvent::read) {
      self.propagate_read(from);
    } else {
      self.deliver_up(from, event);
    }
  });
}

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
  stop_watching();
  for (auto& slot : layers) slot.layer->on_loop(nullptr);
  EventLoop* old = loop;
  loop = nullptr;
  old->remove_member(this);
}

// Ends every wait and timer on the fd; the fd itself stays ours (release cancels the waits
// without closing it).
void Io::Impl::stop_watching() {
  if (sd) {
    sd->release();
    sd.reset();
  }
  poll_timer.reset();
  close_limit.reset();
  drain_poll.reset();
  read_waiting = write_waiting = false;
}

void Io::Impl::loop_gone() {
  ++gen;
  if (phase == Phase::connecting) {
    transport->cancel_connect();
    drop_fd();
    phase = Phase::idle;
  }
  stop_watching();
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

void Io::Impl::trace_bytes(TraceKind kind, std::span<const std::uint8_t> bytes) {
  if (trace && !bytes.empty()) trace(kind, bytes);
}

void Io::Impl::note(const std::string& text) {
  if (!trace) return;
  trace(TraceKind::note, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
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
std::size_t Io::kernel_unsent() const {
  if (impl_->fd < 0 || !impl_->transport->is_socket()) return 0;
  int n = 0;
  if (::ioctl(impl_->fd, SIOCOUTQ, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}
bool Io::peer_sent() const {
  if (impl_->received || (impl_->tls && impl_->tls->received())) return true;
  if (impl_->fd < 0 || !impl_->transport->is_socket()) return false;
  int n = 0;
  return ::ioctl(impl_->fd, FIONREAD, &n) == 0 && n > 0;
}
void Io::disconnect() { impl_->disconnect(); }
void Io::close_now() { impl_->close_now(); }
void Io::close_with_reset() { impl_->close_with_reset(); }
const std::string& Io::error() const { return impl_->error; }
const std::string& Io::peer_address() const { return impl_->peer_address; }
std::uint16_t Io::peer_port() const { return impl_->peer_port; }
bool Io::peer_is_ipv6() const { return impl_->peer_ipv6; }
std::string Io::peer_text() const {
  const std::string port = std::to_string(impl_->peer_port);
  return impl_->peer_ipv6 ? "[" + impl_->peer_address + "]:" + port : impl_->peer_address + ":" + port;
}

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
