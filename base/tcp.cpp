#include "base/tcp.h"

#include "base/io_core.h"
#include "base/loop_state.h"
#include "base/tls_context.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace base {

namespace {

// Out of descriptors, a listener stops accepting for this long instead of retrying at once:
// its waiting connections keep it readable, and retrying would spin.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// One descriptor held back for the whole process. Out of descriptors, a listener gives it up
// to accept the oldest waiting connection and close it at once, so that client learns now
// rather than at its time-out; then takes it back.
std::mutex reserve_mutex;
int reserve_fd = -1;

void keep_reserve() {
  std::lock_guard lock(reserve_mutex);
  if (reserve_fd < 0) reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void refuse_one_with_reserve(int listen_fd) {
  std::lock_guard lock(reserve_mutex);
  if (reserve_fd < 0) return;
  ::close(reserve_fd);
  const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) ::close(fd);
  reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void set_nodelay(int fd) {
  // Terminal and POS messages are small and answered one by one.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

class TcpClientTransport : public IoTransport {
public:
  TcpClientTransport(Resolver& resolver, std::string host, std::uint16_t port, NetFamily family)
      : resolver_(resolver), host_(std::move(host)), port_(port), family_(family) {}

  IoKind kind() const override { return IoKind::tcp; }
  bool is_socket() const override { return true; }
  bool lingers() const override { return true; }
  bool needs_connect() const override { return true; }

  void start_connect(Io::Impl& impl) override {
    impl_ = &impl;
    endpoints_.clear();
    next_ = 0;
    last_error_.clear();
    job_ = resolver_.resolve(*impl.loop, host_, port_, family_, [this](std::vector<Endpoint> eps, std::string err) {
      job_ = JobHandle();
      if (!err.empty()) {
        impl_->connect_failed(err);
        return;
      }
      endpoints_ = std::move(eps);
      try_next();
    });
  }

  void cancel_connect() override {
    job_.cancel();
    endpoints_.clear();
  }

private:
  void try_next() {
    while (next_ < endpoints_.size()) {
      const Endpoint ep = endpoints_[next_++];
      const int fd = ::socket(ep.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        last_error_ = errno_text("Cannot create socket", errno);
        continue;
      }
      set_nodelay(fd);
      impl_->set_peer(ep);
      int rc;
      do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&ep.addr), ep.len);
      } while (rc < 0 && errno == EINTR);
      if (rc == 0) {
        impl_->set_fd(fd);
        impl_->connect_done();
        return;
      }
      if (errno != EINPROGRESS) {
        last_error_ = describe(ep, errno);
        ::close(fd);
        continue;
      }
      impl_->set_fd(fd);
      impl_->wait_writable_once([this, ep] {
        int soerr = 0;
        socklen_t len = sizeof soerr;
        getsockopt(impl_->fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        if (soerr == 0) {
          impl_->connect_done();
          return;
        }
        last_error_ = describe(ep, soerr);
        impl_->drop_fd();
        try_next();
      });
      return;
    }
    impl_->connect_failed(last_error_.empty() ? "Failed to connect to " + host_ : last_error_);
  }

  std::string describe(const Endpoint& ep, int err) const {
    const std::string addr = ep.family() == AF_INET6 ? "[" + ep.address() + "]" : ep.address();
    return errno_text("Failed to connect to " + addr + ":" + std::to_string(port_), err);
  }

  Resolver& resolver_;
  std::string host_;
  std::uint16_t port_;
  NetFamily family_;
  Io::Impl* impl_ = nullptr;
  JobHandle job_;
  std::vector<Endpoint> endpoints_;
  std::size_t next_ = 0;
  std::string last_error_;
};

class TcpAcceptedTransport : public IoTransport {
public:
  IoKind kind() const override { return IoKind::tcp; }
  bool is_socket() const override { return true; }
  bool lingers() const override { return true; }
};

}  // namespace

std::unique_ptr<Io> tcp_connect(Resolver& resolver, const std::string& host, std::uint16_t port,
                                NetFamily family, std::string& error) {
  if (host.empty()) {
    error = "No host given";
    return nullptr;
  }
  return make_io(std::make_unique<TcpClientTransport>(resolver, host, port, family), -1);
}

struct TcpServer::Impl : LoopMember, std::enable_shared_from_this<TcpServer::Impl> {
  struct Socket {
    int fd = -1;
    std::unique_ptr<asio::posix::stream_descriptor> sd;
    bool waiting = false;
    int family = AF_UNSPEC;
  };

  ~Impl() override { close_all(); }

  // Accepting stopped on EMFILE/ENFILE: the next attempt comes from the pause timer.
  void pause_accepting() {
    if (!pause_timer) pause_timer = std::make_unique<asio::steady_timer>(loop->context());
    pause_timer->expires_after(kAcceptPause);
    std::weak_ptr<Impl> weak = weak_from_this();
    const std::uint64_t g = gen;
    pause_timer->async_wait([weak, g](const asio::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || self->gen != g || self->loop == nullptr) return;
      self->out_of_fds = false;
      self->notify();
    });
  }

  void close_all() {
    if (pause_timer) pause_timer->cancel();
    out_of_fds = false;
    for (auto& s : sockets) {
      if (s.sd) {
        s.sd->release();
        s.sd.reset();
      }
      if (s.fd >= 0) ::close(s.fd);
      s.fd = -1;
    }
    sockets.clear();
  }

  void arm(Socket& s) {
    if (s.waiting || !s.sd) return;
    s.waiting = true;
    std::weak_ptr<Impl> weak = weak_from_this();
    const std::uint64_t g = gen;
    const int fd = s.fd;
    s.sd->async_wait(asio::posix::stream_descriptor::wait_read, [weak, g, fd](const asio::error_code& ec) {
      auto self = weak.lock();
      if (!self || self->gen != g || self->loop == nullptr) return;
      for (auto& sock : self->sockets) {
        if (sock.fd == fd) sock.waiting = false;
      }
      if (ec) return;
      completion(self->loop->state(), [&] { self->notify(); });
    });
  }

  // Tells the handler that connections wait, for as long as some do: readiness is
  // edge-triggered, so a connection the handler leaves in the queue is announced again. The
  // handler takes at most kAcceptsPerTurn of them (accept() answers nullptr after that); the
  // next announcement is posted behind the completions the loop holds ready, so that the
  // connections already there are served between batches however fast new ones come.
  void notify() {
    const std::uint64_t g = gen;
    auto keep = shared_from_this();
    accepted_in_turn = 0;
    if (handler && owner != nullptr) {
      ServerHandler h = handler;
      h(*owner, IoEvent::read);
    }
    if (gen != g || loop == nullptr) return;
    if (out_of_fds) {
      pause_accepting();
      return;
    }
    bool more = false;
    for (auto& s : sockets) {
      pollfd p{s.fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0) more = true;
    }
    if (more) {
      std::weak_ptr<Impl> weak = weak_from_this();
      asio::post(loop->context(), [weak, g] {
        auto self = weak.lock();
        if (!self || self->gen != g || self->loop == nullptr) return;
        completion(self->loop->state(), [&] { self->notify(); });
      });
      return;
    }
    for (auto& s : sockets) arm(s);
  }

  void finish_disconnect() override {
    if (sockets.empty()) return;
    close_all();
    // Told from a task: finish-with-disconnect is walking the member list.
    std::weak_ptr<Impl> weak = weak_from_this();
    const std::uint64_t g = gen;
    loop->queue_task([weak, g] {
      auto self = weak.lock();
      if (!self || self->gen != g || self->loop == nullptr || !self->handler || self->owner == nullptr) return;
      ServerHandler h = self->handler;
      h(*self->owner, IoEvent::disconnected);
    });
  }
  bool open() const override { return !sockets.empty(); }
  void loop_gone() override {
    ++gen;
    pause_timer.reset();
    for (auto& s : sockets) {
      if (s.sd) s.sd->release();
      s.sd.reset();
      s.waiting = false;
    }
    loop = nullptr;
  }

  TcpServer* owner = nullptr;
  std::vector<Socket> sockets;
  std::uint16_t port = 0;
  EventLoop* loop = nullptr;
  std::uint64_t gen = 1;
  ServerHandler handler;
  std::shared_ptr<TlsContext> tls;
  int send_buffer = 0;     // 0: the kernel's own
  int receive_buffer = 0;  // 0: the kernel's own
  std::string error;
  std::unique_ptr<asio::steady_timer> pause_timer;
  bool out_of_fds = false;  // accepting paused until the timer
  bool fd_burst = false;    // out of descriptors since the last accepted connection: told once
  std::size_t accepted_in_turn = 0;  // by the handler since the last announcement
  std::size_t next_socket = 0;       // where accept() starts looking: the sockets take turns
};

namespace {

// A listening socket on `ep`, or -1 with `error` ("<address>:<port>: <reason>") and `err` (the
// errno) set.
int bind_one(const Endpoint& ep, std::string& error, int& err) {
  const std::string place =
      (ep.family() == AF_INET6 ? "[" + ep.address() + "]" : ep.address()) + ":" + std::to_string(ep.port());
  const int fd = ::socket(ep.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = errno;
    error = errno_text(place, err);
    return -1;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ep.family() == AF_INET6) {
    // "::" alone serves IPv4 too; a list names each family itself.
    int only = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) < 0 || ::listen(fd, SOMAXCONN) < 0) {
    err = errno;
    error = errno_text(place, err);
    ::close(fd);
    return -1;
  }
  return fd;
}

// The machine lacks the address, or its whole family (a kernel without IPv6, ::1 switched off).
bool address_lacking(int err) { return err == EADDRNOTAVAIL || err == EAFNOSUPPORT; }

std::uint16_t bound_port(int fd) {
  Endpoint ep;
  ep.len = sizeof ep.addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ep.addr), &ep.len) != 0) return 0;
  return ep.port();
}

}  // namespace

std::unique_ptr<TcpServer> TcpServer::listen(std::uint16_t port, const std::vector<std::string>& bind,
                                             NetFamily family, std::string& error, bool* lacking) {
  std::vector<std::string> addresses = bind;
  if (addresses.empty()) {
    if (family != NetFamily::ipv4) addresses.push_back("::");
    if (family != NetFamily::ipv6) addresses.push_back("0.0.0.0");
  }
  // An address the machine lacks (no IPv6, say) is left out, and so is text that is no address.
  // Any other failure, above all a port taken on one address, fails the whole: the listener
  // would serve some addresses while another program answers on the rest. Every address is
  // tried all the same, so that the failure names each that could not be bound. When the port
  // is the kernel's choice, made on the first address, it is chosen again.
  constexpr int kPortChoices = 16;
  std::shared_ptr<Impl> impl;
  std::string last_error;  // of any address left out
  std::string failures;    // of each address that failed the whole, "; " between them
  bool unparsed = false;
  for (int choice = 0; choice < kPortChoices; ++choice) {
    impl = std::make_shared<Impl>();
    last_error.clear();
    failures.clear();
    bool in_use = false;
    for (const auto& a : addresses) {
      Endpoint ep;
      if (!parse_numeric_address(a, impl->port != 0 ? impl->port : port, ep)) {
        last_error = "Not a numeric address: '" + a + "'";
        unparsed = true;
        continue;
      }
      int err = 0;
      const int fd = bind_one(ep, last_error, err);
      if (fd < 0) {
        if (address_lacking(err)) continue;
        failures += (failures.empty() ? "" : "; ") + last_error;
        in_use = in_use || err == EADDRINUSE;
        continue;
      }
      if (impl->port == 0) impl->port = bound_port(fd);
      impl->sockets.push_back(Impl::Socket{fd, nullptr, false, ep.family()});
    }
    if (failures.empty()) break;
    impl->close_all();
    if (port != 0 || !in_use) break;
  }
  if (lacking) *lacking = impl->sockets.empty() && failures.empty() && !unparsed;
  if (impl->sockets.empty()) {
    error = !failures.empty() ? failures : last_error.empty() ? "Nothing to listen on" : last_error;
    return nullptr;
  }
  keep_reserve();
  return std::unique_ptr<TcpServer>(new TcpServer(impl));
}

TcpServer::TcpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner = this; }

TcpServer::~TcpServer() {
  detach();
  impl_->owner = nullptr;
  impl_->close_all();
}

IoResult TcpServer::attach(EventLoop& loop, ServerHandler handler) {
  if (impl_->loop != nullptr || impl_->sockets.empty()) return IoResult::invalid;
  impl_->loop = &loop;
  impl_->handler = std::move(handler);
  ++impl_->gen;
  for (auto& s : impl_->sockets) {
    asio::error_code ec;
    s.sd = std::make_unique<asio::posix::stream_descriptor>(loop.context());
    s.sd->assign(s.fd, ec);
  }
  loop.add_member(impl_.get());
  // Connections that queued before the attach are announced once the loop runs.
  std::weak_ptr<Impl> weak = impl_;
  const std::uint64_t g = impl_->gen;
  loop.queue_task([weak, g] {
    auto self = weak.lock();
    if (self && self->gen == g && self->loop != nullptr) self->notify();
  });
  return IoResult::ok;
}

void TcpServer::detach() {
  if (impl_->loop == nullptr) return;
  ++impl_->gen;
  impl_->pause_timer.reset();
  impl_->out_of_fds = false;
  for (auto& s : impl_->sockets) {
    if (s.sd) s.sd->release();
    s.sd.reset();
    s.waiting = false;
  }
  EventLoop* old = impl_->loop;
  impl_->loop = nullptr;
  old->remove_member(impl_.get());
}

EventLoop* TcpServer::loop() const { return impl_->loop; }

IoResult TcpServer::set_tls(std::shared_ptr<TlsContext> context) {
  if (!context || !context->is_server()) {
    impl_->error = "Not a TLS server context";
    return IoResult::invalid;
  }
  impl_->tls = std::move(context);
  return IoResult::ok;
}

void TcpServer::set_defer_accept(int seconds) {
  for (auto& s : impl_->sockets) setsockopt(s.fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
}

void TcpServer::set_send_buffer(int bytes) { impl_->send_buffer = bytes; }
void TcpServer::set_receive_buffer(int bytes) { impl_->receive_buffer = bytes; }

std::unique_ptr<Io> TcpServer::accept() {
  impl_->error.clear();
  if (impl_->accepted_in_turn >= kAcceptsPerTurn) return nullptr;
  // The sockets take turns: each try starts at the one after the socket that gave (or refused)
  // the last connection, so however fast connections come to one address, those waiting on the
  // others are taken in the same batch.
  const std::size_t count = impl_->sockets.size();
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = (impl_->next_socket + i) % count;
    auto& s = impl_->sockets[at];
    Endpoint peer;
    peer.len = sizeof peer.addr;
    int fd;
    do {
      fd = ::accept4(s.fd, reinterpret_cast<sockaddr*>(&peer.addr), &peer.len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      const int err = errno;
      if (err == EMFILE || err == ENFILE) {
        // Said once per burst; the listener pauses instead of retrying at once.
        if (!impl_->fd_burst) impl_->error = errno_text("Accept failed", err);
        impl_->fd_burst = true;
        impl_->out_of_fds = true;
        refuse_one_with_reserve(s.fd);
        impl_->next_socket = (at + 1) % count;
        return nullptr;
      }
      // A connection that went away while queued is not the listener's failure.
      if (err != EAGAIN && err != EWOULDBLOCK && err != ECONNABORTED) {
        impl_->error = errno_text("Accept failed", err);
      }
      continue;
    }
    impl_->fd_burst = false;
    impl_->next_socket = (at + 1) % count;
    ++impl_->accepted_in_turn;
    set_nodelay(fd);
    if (impl_->send_buffer > 0) {
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &impl_->send_buffer, sizeof impl_->send_buffer);
    }
    if (impl_->receive_buffer > 0) {
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &impl_->receive_buffer, sizeof impl_->receive_buffer);
    }
    auto io = make_io(std::make_unique<TcpAcceptedTransport>(), fd);
    io->impl().set_peer(peer);
    if (impl_->tls) io->start_tls(impl_->tls);
    return io;
  }
  return nullptr;
}

std::uint16_t TcpServer::port() const { return impl_->port; }
bool TcpServer::listens_on(NetFamily family) const {
  return std::any_of(impl_->sockets.begin(), impl_->sockets.end(), [family](const Impl::Socket& s) {
    return family == NetFamily::any || (s.family == AF_INET6) == (family == NetFamily::ipv6);
  });
}
const std::string& TcpServer::error() const { return impl_->error; }
void TcpServer::close() {
  detach();
  impl_->close_all();
}
bool TcpServer::closed() const { return impl_->sockets.empty(); }

}  // namespace base
