/*
 * Simulates a terminal on one link at a time: a loopback TCP listener, a pseudo-terminal, an
 * adopted Unix socket, or a connection it dials itself, optionally over TLS. Incoming bytes pass
 * through on_bytes, which counts ACK, NAK and junk bytes, checks each STX…ETX frame's LRC and
 * passes good payloads to on_frame. on_frame applies armed faults, acknowledges, then answers
 * through a handler or the first script rule whose match prefixes the payload. Replies go through
 * compose and write_now, which apply send-side faults and record traffic. reboot drops the link
 * and refuses or holds the way in; end_reboot reopens it, and delayed steps run on timers kept in
 * timers_.
 */
#include "fake_terminal.h"

#include "base/tcp.h"
#include "base/tls_context.h"

#include <asio.hpp>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <deque>
#include <sstream>

namespace faketerm {

namespace {

struct FaultName {
  Fault fault;
  std::string_view name;
};
// Script names for each fault, looked up by fault_from_name.
constexpr FaultName kFaultNames[] = {
    {Fault::withhold_ack, "withhold_ack"}, {Fault::nak, "nak"},     {Fault::bad_lrc, "bad_lrc"},
    {Fault::split, "split"},               {Fault::merge, "merge"}, {Fault::junk, "junk"},
    {Fault::silence, "silence"}, {Fault::disconnect, "disconnect"}, {Fault::reboot, "reboot"},
};

// \xNN, \s and \\ in script words.
bool unescape(std::string_view word, std::string& out, std::string& error) {
  // Example: "a\sb" gives "a b", "\\" gives one backslash, and "\x0D" gives the single byte 0x0D.
  // "\x4" at the end of a word fails, because exactly two hex digits are required.
  out.clear();
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '\\') {
      out += word[i];
      continue;
    }
    // A backslash as the word's last character has nothing to escape.
    if (i + 1 >= word.size()) {
      error = "dangling \\ in \"" + std::string(word) + "\"";
      return false;
    }
    const char c = word[++i];
    if (c == 's') {
      out += ' ';
    } else if (c == '\\') {
      out += '\\';
    } else if (c == 'x' && i + 2 < word.size() && std::isxdigit(static_cast<unsigned char>(word[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(word[i + 2]))) {
      // The two hex digits are read as base 16 and skipped over by the extra i += 2.
      out += static_cast<char>(std::stoi(std::string(word.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      error = "bad escape in \"" + std::string(word) + "\"";
      return false;
    }
  }
  return true;
}

bool parse_number(const std::string& word, std::uint64_t& out) {
  // Only plain decimal digits are accepted; an empty word, a sign or any other character is
  // refused.
  if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::stoull(word);
  return true;
}

}  // namespace

// The LRC is the XOR of every byte after STX up to and including ETX. For payload "AB" it is 'A' ^
// 'B' ^ kEtx. A bad LRC is the good one XORed with 0x5A, so it always differs from the good one.
std::string frame(std::string_view payload, bool good_lrc) {
  std::string out;
  // The frame is the payload plus three bytes: STX, ETX and the LRC.
  out.reserve(payload.size() + 3);
  out += kStx;
  out += payload;
  out += kEtx;
  char lrc = 0;
  for (std::size_t i = 1; i < out.size(); ++i) lrc = static_cast<char>(lrc ^ out[i]);
  out += good_lrc ? lrc : static_cast<char>(lrc ^ 0x5A);
  return out;
}

// Names match exactly; an unknown name gives nullopt.
std::optional<Fault> fault_from_name(std::string_view name) {
  for (const auto& row : kFaultNames) {
    if (row.name == name) return row.fault;
  }
  return std::nullopt;
}

// ---- Connections ----

namespace {

// Wraps any asio stream: TCP socket, pty master descriptor or Unix socket. Pending handlers hold
// shared_from_this, so the link must be owned by a shared_ptr before start is called, and it lives
// until its last operation completes.
template <class Stream>
struct StreamLink : FakeTerminal::Link, std::enable_shared_from_this<StreamLink<Stream>> {
  // `extra` is a descriptor closed together with the stream; -1 means none.
  explicit StreamLink(Stream s, int extra = -1) : stream(std::move(s)), extra_fd(extra) {}
  ~StreamLink() override { close(); }

  void start(std::function<void(std::string_view)> data, std::function<void()> closed) override {
    on_data = std::move(data);
    on_close = std::move(closed);
    read();
  }

  void read() {
    auto self = this->shared_from_this();
    // Data is delivered before the error is checked, so bytes that arrive together with
    // end-of-file are still seen. open is tested again after on_data, because handling a frame may
    // close this link.
    stream.async_read_some(asio::buffer(buf), [self](const asio::error_code& ec, std::size_t n) {
      if (!self->open) return;
      if (n > 0 && self->on_data) self->on_data({self->buf.data(), n});
      if (!self->open) return;
      if (ec) {
        self->shut();
        return;
      }
      self->read();
    });
  }

  // Writes are queued and sent one at a time in order, so two async_writes never overlap on the
  // stream.
  void write(std::string bytes) override {
    if (!open || bytes.empty()) return;
    out.push_back(std::move(bytes));
    if (!writing) pump();
  }

  void pump() {
    if (!open || out.empty()) {
      writing = false;
      return;
    }
    writing = true;
    auto self = this->shared_from_this();
    // The front string stays in the deque until its write completes, because the buffer points
    // into it.
    asio::async_write(stream, asio::buffer(out.front()), [self](const asio::error_code& ec, std::size_t) {
      if (!self->open) return;
      self->out.pop_front();
      if (ec) {
        self->shut();
        return;
      }
      self->pump();
    });
  }

  // The peer went away: close and tell.
  void shut() {
    // on_close is moved out before close clears it, so the callback still runs, exactly once.
    auto cb = std::move(on_close);
    close();
    if (cb) cb();
  }

  // Repeated calls do nothing. Clearing the callbacks stops any further data or close notices from
  // reaching the terminal.
  void close() override {
    if (!open) return;
    open = false;
    on_data = nullptr;
    on_close = nullptr;
    asio::error_code ec;
    stream.close(ec);
    if (extra_fd >= 0) ::close(extra_fd);
    extra_fd = -1;
  }

  Stream stream;
  int extra_fd;  // the pseudo-terminal's own hold on its slave
  std::array<char, 4096> buf{};
  std::deque<std::string> out;
  bool writing = false;
  std::function<void(std::string_view)> on_data;
  std::function<void()> on_close;
};

// A connection the terminal made itself (dial-in), through the base layer's io so that TLS comes
// with it.
struct IoLink : FakeTerminal::Link, std::enable_shared_from_this<IoLink> {
  // up stays false until the connected event, since the connection is still being made.
  IoLink(base::EventLoop& l, std::unique_ptr<base::Io> i) : loop(l), io(std::move(i)) { up = false; }
  ~IoLink() override { close(); }

  void start(std::function<void(std::string_view)> data, std::function<void()> closed) override {
    on_data = std::move(data);
    on_close = std::move(closed);
    // A weak_ptr keeps the io's handler from holding the link alive; once the link is gone, events
    // are ignored.
    std::weak_ptr<IoLink> weak = shared_from_this();
    const auto r = io->attach(loop, [weak](base::Io& i, base::IoEvent event) {
      auto self = weak.lock();
      if (!self || !self->open) return;
      switch (event) {
        case base::IoEvent::connected:
          self->up = true;
          if (self->on_up) self->on_up();
          break;
        case base::IoEvent::read: {
          // Everything read is taken and consumed at once, so no data is left in the io's buffer.
          const auto bytes = i.read_data();
          const std::string text(bytes.begin(), bytes.end());
          i.consume(bytes.size());
          if (self->on_data) self->on_data(text);
          break;
        }
        case base::IoEvent::connect_error:
        case base::IoEvent::disconnected:
        case base::IoEvent::error: {
          // Only a failed connect records `failure`; on_closed reports it through on_dial_failed
          // when the link never came up.
          if (event == base::IoEvent::connect_error) {
            self->failure = i.error().empty() ? std::string("the connection could not be made") : i.error();
          }
          auto cb = std::move(self->on_close);
          self->close();
          if (cb) cb();
          break;
        }
        default:
          break;
      }
    });
    // If attach fails the link is only marked closed; on_close is not called.
    if (r != base::IoResult::ok) open = false;
  }

  void write(std::string bytes) override {
    if (open && io) io->write(bytes);
  }

  void close() override {
    if (!open) return;
    open = false;
    on_data = nullptr;
    on_close = nullptr;
    on_up = nullptr;
    io.reset();  // also safe from inside the io's own handler
  }

  base::EventLoop& loop;
  std::unique_ptr<base::Io> io;
  std::function<void(std::string_view)> on_data;
  std::function<void()> on_close;
};

}  // namespace

// The TCP way in. SO_REUSEPORT lets a second socket of ours be bound to the listener's port, and
// binds that ask the kernel for a port never get one bound so: while the terminal reboots, `hold`
// keeps the port (bound, not listening: connects are refused) and the next listener is bound
// before `hold` lets go.
struct FakeTerminal::Acceptor {
  // listener accepts connections; hold is bound only while rebooting.
  explicit Acceptor(asio::io_context& ctx) : listener(ctx), hold(ctx) {}
  asio::ip::tcp::acceptor listener;
  asio::ip::tcp::socket hold;
};

namespace {

using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// Everything listens and probes on IPv4 loopback only.
asio::ip::tcp::endpoint loopback(std::uint16_t port) {
  return {asio::ip::make_address_v4("127.0.0.1"), port};
}

// Whether a port asked for by number is free. SO_REUSEPORT would let the terminal share a port
// with another listener of the same user (a second simulator started on it by mistake): this
// bind, without it, is refused where anything listens or holds the port.
bool port_free(asio::io_context& ctx, std::uint16_t port, asio::error_code& ec) {
  // The probe sets reuse_address but not reuse_port, so its bind fails where the port is in use.
  asio::ip::tcp::acceptor probe(ctx);
  probe.open(asio::ip::tcp::v4(), ec);
  if (!ec) probe.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) probe.bind(loopback(port), ec);
  asio::error_code ignored;
  probe.close(ignored);
  return !ec;
}

}  // namespace

// alive_ is shared with pending accept handlers as a weak_ptr, so they can tell that the terminal
// has been destroyed.
FakeTerminal::FakeTerminal(base::EventLoop& loop) : loop_(loop), alive_(std::make_shared<bool>(true)) {}

FakeTerminal::~FakeTerminal() {
  // Reset first, so an accept completing during teardown sees the flag as expired.
  alive_.reset();
  if (link_) link_->close();
  if (acceptor_) {
    asio::error_code ec;
    acceptor_->listener.close(ec);
    acceptor_->hold.close(ec);
  }
  // The symlink to the pty is removed with the terminal.
  if (!pty_link_.empty()) ::unlink(pty_link_.c_str());
}

bool FakeTerminal::listen_tcp(std::uint16_t port, std::string& error) {
  acceptor_ = std::make_unique<Acceptor>(loop_.context());
  asio::error_code ec;
  // Port 0 skips the probe, because the kernel picks a free port itself.
  if (port != 0 && !port_free(loop_.context(), port, ec)) {
    error = "listen on port " + std::to_string(port) + ": " + ec.message();
    return false;
  }
  if (!open_listener(port, error)) return false;
  // The port actually bound, which differs from the request when 0 was asked for; stop_listening
  // and listen_again reuse it.
  port_ = acceptor_->listener.local_endpoint(ec).port();
  return true;
}

bool FakeTerminal::open_listener(std::uint16_t port, std::string& error) {
  auto& acc = acceptor_->listener;
  asio::error_code ec;
  acc.open(asio::ip::tcp::v4(), ec);
  if (!ec) acc.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.set_option(reuse_port(true), ec);
  if (!ec) acc.bind(loopback(port), ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  // On any failure the half-opened socket is closed so a later open can retry.
  if (ec) {
    error = "listen on port " + std::to_string(port) + ": " + ec.message();
    asio::error_code ignored;
    acc.close(ignored);
    return false;
  }
  // Starts the accept loop; each accepted connection rearms it.
  accept_next();
  return true;
}

void FakeTerminal::accept_next() {
  // The socket lives in a shared_ptr captured by the handler, so it outlives the asynchronous
  // accept.
  auto socket = std::make_shared<asio::ip::tcp::socket>(loop_.context());
  acceptor_->listener.async_accept(*socket, [this, socket, alive = std::weak_ptr<bool>(alive_)](
                                                const asio::error_code& ec) {
    // An error, including the one from closing the listener, ends this loop. listen_again starts a
    // new one through open_listener.
    if (alive.expired() || ec) return;
    asio::error_code ignored;
    if (rebooting_) {
      // Booting: the connection is reset (linger 0 makes the close send RST).
      socket->set_option(asio::socket_base::linger(true, 0), ignored);
      socket->close(ignored);
    } else {
      // A terminal answers with small writes (ACK, then the reply) that must not wait for Nagle.
      socket->set_option(asio::ip::tcp::no_delay(true), ignored);
      take_link(std::make_shared<StreamLink<asio::ip::tcp::socket>>(std::move(*socket)));
    }
    // The next accept is queued after each connection, whether it was kept or reset.
    accept_next();
  });
}

void FakeTerminal::stop_listening() {
  auto& a = *acceptor_;
  asio::error_code ec;
  // hold is bound to the same port with reuse_port before the listener closes, so the port is
  // never free while the terminal reboots.
  a.hold.open(asio::ip::tcp::v4(), ec);
  if (!ec) a.hold.set_option(reuse_port(true), ec);
  if (!ec) a.hold.bind(loopback(port_), ec);
  if (ec) {
    // Never let go of the port: the listener stays and resets what comes while it boots.
    std::fprintf(stderr, "fake_terminal: cannot hold port %u while rebooting (%s): connections are reset instead\n",
                 static_cast<unsigned>(port_), ec.message().c_str());
    a.hold.close(ec);
    return;
  }
  // Closing the listener fails the pending accept, which then does not rearm.
  a.listener.close(ec);
}

void FakeTerminal::listen_again() {
  auto& a = *acceptor_;
  // The listener is still open when stop_listening could not hold the port, so there is nothing to
  // reopen.
  if (a.listener.is_open()) return;
  std::string error;
  if (!open_listener(port_, error)) {
    // The port stays held meanwhile: connects go on being refused, and the host gives up in time.
    std::fprintf(stderr, "fake_terminal: %s; the port stays held, trying again in a second\n", error.c_str());
    // The retry repeats every second until a listener is bound.
    after(1000, [this] { listen_again(); });
    return;
  }
  asio::error_code ec;
  // The hold is released only after the new listener is bound, so the port is never unowned.
  a.hold.close(ec);
}

bool FakeTerminal::make_pty(std::string& error) {
  // The master is non-blocking, as asio's descriptor needs for its asynchronous reads.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    error = "no pseudo-terminal";
    if (master >= 0) ::close(master);
    return false;
  }
  slave_path_ = ::ptsname(master);
  // Held open so that the master never sees a hang-up while the host closes and reopens its end,
  // and raw from the start so nothing is echoed before the host sets up the port.
  const int hold = ::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  termios t{};
  if (hold < 0 || ::tcgetattr(hold, &t) != 0) {
    error = "cannot open " + slave_path_;
    ::close(master);
    if (hold >= 0) ::close(hold);
    return false;
  }
  ::cfmakeraw(&t);
  ::tcsetattr(hold, TCSANOW, &t);
  // The link is swapped by renaming a fresh symlink "<link>.new" over it, so the path always names
  // either the old or the new slave.
  if (!pty_link_.empty()) {
    const std::string tmp = pty_link_ + ".new";
    ::unlink(tmp.c_str());
    if (::symlink(slave_path_.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), pty_link_.c_str()) != 0) {
      error = "cannot link " + pty_link_;
      ::close(master);
      ::close(hold);
      return false;
    }
  }
  asio::posix::stream_descriptor sd(loop_.context());
  asio::error_code ec;
  sd.assign(master, ec);
  if (ec) {
    error = ec.message();
    ::close(master);
    ::close(hold);
    return false;
  }
  // The master is now owned by the stream descriptor; `hold` rides along as the extra descriptor
  // and is closed with the link.
  take_link(std::make_shared<StreamLink<asio::posix::stream_descriptor>>(std::move(sd), hold));
  // pty_link_ptr_ marks which link is the pty, so pty_baud answers only while that link is
  // current; pty_master_ keeps the raw descriptor for tcgetattr.
  pty_link_ptr_ = link_.get();
  pty_master_ = master;
  return true;
}

std::optional<std::uint32_t> FakeTerminal::pty_baud() const {
  if (!link_ || link_.get() != pty_link_ptr_ || !link_->open) return std::nullopt;
  termios t{};
  if (::tcgetattr(pty_master_, &t) != 0) return std::nullopt;
  struct Speed {
    speed_t code;
    std::uint32_t baud;
  };
  static constexpr Speed kSpeeds[] = {
      {B1200, 1200},     {B2400, 2400},     {B4800, 4800},     {B9600, 9600},     {B19200, 19200},
      {B38400, 38400},   {B57600, 57600},   {B115200, 115200}, {B230400, 230400}, {B460800, 460800},
      {B921600, 921600},
  };
  const speed_t code = ::cfgetospeed(&t);
  for (const Speed& s : kSpeeds) {
    if (s.code == code) return s.baud;
  }
  // A speed outside the table gives 0; no open pty link gives nullopt.
  return 0;
}

// An empty `link` creates no symlink, and pty_path then returns the slave's own path.
bool FakeTerminal::open_pty(const std::string& link, std::string& error) {
  pty_mode_ = true;
  pty_link_ = link;
  return make_pty(error);
}

std::string FakeTerminal::pty_path() const { return pty_link_.empty() ? slave_path_ : pty_link_; }

bool FakeTerminal::adopt(int fd, std::string& error) {
  asio::generic::stream_protocol::socket socket(loop_.context());
  asio::error_code ec;
  socket.assign(asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), fd, ec);
  if (ec) {
    error = ec.message();
    return false;
  }
  take_link(std::make_shared<StreamLink<asio::generic::stream_protocol::socket>>(std::move(socket)));
  return true;
}

bool FakeTerminal::dial(const std::string& host, std::uint16_t port, bool tls, const std::string& ca_file,
                        std::string& error) {
  // The target is kept so end_reboot can dial it again.
  dial_ = DialTarget{host, port, tls, ca_file};
  return dial_now(error);
}

bool FakeTerminal::dial_now(std::string& error) {
  // One resolver is created and reused for every redial.
  if (!resolver_) resolver_ = std::make_unique<base::Resolver>();
  auto io = base::tcp_connect(*resolver_, dial_->host, dial_->port, base::NetFamily::any, error);
  if (!io) return false;
  if (dial_->tls) {
    base::TlsClientOptions options;
    // The default trust store is off. Without a CA file nothing is verified; with one, the
    // certificate is checked against it.
    options.default_trust = false;
    options.verify = dial_->ca_file.empty() ? base::VerifyLevel::none : base::VerifyLevel::cert;
    options.ca_file = dial_->ca_file;
    auto context = base::TlsContext::client(options, error);
    if (!context || io->start_tls(context, dial_->host) != base::IoResult::ok) return false;
  }
  take_link(std::make_shared<IoLink>(loop_, std::move(io)));
  return true;
}

// Any current link is closed first, the new one is counted, and partial input from the old link is
// dropped.
void FakeTerminal::take_link(std::shared_ptr<Link> link) {
  if (link_) link_->close();
  link_ = std::move(link);
  ++connections_;
  inbuf_.clear();
  Link* raw = link_.get();
  // The callbacks capture the raw pointer, so notices from a link that has since been replaced
  // change nothing.
  link_->on_up = [this, raw] {
    if (link_.get() == raw) changed();
  };
  link_->start([this](std::string_view bytes) { on_bytes(bytes); }, [this, raw] { on_closed(raw); });
  changed();
}

// A close from a link already replaced only triggers changed.
void FakeTerminal::on_closed(Link* link) {
  if (link_.get() == link) {
    // A dial failure is reported only when the link never came up; a drop after connecting is
    // silent.
    const std::string failure = link->up ? std::string() : link->failure;
    link_.reset();
    if (!failure.empty() && on_dial_failed) on_dial_failed(failure);
  }
  changed();
}

bool FakeTerminal::connected() const { return link_ && link_->open && link_->up; }

void FakeTerminal::hang_up() {
  if (link_) link_->close();
  link_.reset();
  changed();
}

// refused_ counts reboots. While rebooting_ is set, on_bytes ignores input and accepted
// connections are reset.
void FakeTerminal::reboot(std::uint64_t refuse_ms) {
  ++refused_;
  rebooting_ = true;
  // A pty without a symlink has no path to withdraw, so the link stays and the terminal is just
  // deaf for refuse_ms.
  if (pty_mode_ && pty_link_.empty()) {
    // Nothing to reconnect through: the terminal only stops listening while it boots.
    after(refuse_ms, [this] { end_reboot(); });
    changed();
    return;
  }
  // The way in closes before the connection does, so a host that sees the close and reconnects
  // at once is refused.
  if (pty_mode_) {
    ::unlink(pty_link_.c_str());
    // A hang-up throws away what the host has not read yet: the line drops only once the last
    // bytes had time to reach it, as on a real wire.
    after(pty_hangup_delay_ms, [this] { hang_up(); });
  } else {
    // stop_listening runs only in refuse mode; otherwise the listener keeps accepting and
    // accept_next resets each connection while rebooting_ is set.
    if (acceptor_ && boot_refusal == BootRefusal::refuse) stop_listening();
    hang_up();
  }
  // refuse_ms counts from here, independently of the pty hang-up delay.
  after(refuse_ms, [this] { end_reboot(); });
}

void FakeTerminal::end_reboot() {
  rebooting_ = false;
  std::string error;
  if (pty_mode_) {
    // A pty with a symlink gets a fresh pseudo-terminal, and the symlink is pointed at it.
    if (!pty_link_.empty() && !make_pty(error)) std::fprintf(stderr, "fake_terminal: %s\n", error.c_str());
  } else if (dial_) {
    if (!dial_now(error)) std::fprintf(stderr, "fake_terminal: %s\n", error.c_str());
  } else if (acceptor_) {
    listen_again();
  }
  changed();
}

// ---- Script ----

void FakeTerminal::add_rule(Rule rule) { rules_.push_back(std::move(rule)); }

void FakeTerminal::clear_rules() { rules_.clear(); }

// The match is a prefix; the empty match left by "*" matches every payload.
bool FakeTerminal::has_rule_for(std::string_view payload) const {
  for (const Rule& r : rules_) {
    if (payload.compare(0, r.match.size(), r.match) == 0) return true;
  }
  return false;
}

// The script has lines "fault <name> [<count>]" and "on <match|*>" followed by reply/delay/reboot
// pairs; blank lines and lines starting with # are skipped. Example: "on PING reply PONG delay
// 100" makes a rule matching "PING" that answers "PONG" after 100 ms. Parsing stops at the first
// bad line, and rules added before it are kept.
bool FakeTerminal::load_script(std::string_view text, std::string& error) {
  std::istringstream lines{std::string(text)};
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.empty() || w[0][0] == '#') continue;
    const std::string where = "line " + std::to_string(number) + ": ";
    if (w[0] == "fault") {
      const auto fault = w.size() >= 2 ? fault_from_name(w[1]) : std::nullopt;
      std::uint64_t count = 0;
      if (!fault || w.size() > 3 || (w.size() == 3 && !parse_number(w[2], count))) {
        error = where + "fault <name> [<count>]";
        return false;
      }
      // Without a count the fault stays armed as -1, which take never uses up. Example: "fault nak
      // 2" NAKs the next two frames.
      set_fault(*fault, w.size() == 3 ? static_cast<int>(count) : -1);
      continue;
    }
    if (w[0] != "on" || w.size() < 2) {
      error = where + "expected \"on\" or \"fault\"";
      return false;
    }
    Rule rule;
    // "*" leaves the match empty, which matches any payload.
    if (w[1] != "*" && !unescape(w[1], rule.match, error)) {
      error = where + error;
      return false;
    }
    // Words after the match come in pairs. Replies accumulate in order, while a later delay or
    // reboot overrides an earlier one.
    for (std::size_t i = 2; i < w.size(); i += 2) {
      if (i + 1 >= w.size()) {
        error = where + "\"" + w[i] + "\" needs a value";
        return false;
      }
      std::uint64_t ms = 0;
      if (w[i] == "reply") {
        std::string payload;
        if (!unescape(w[i + 1], payload, error)) {
          error = where + error;
          return false;
        }
        rule.replies.push_back(payload);
      } else if ((w[i] == "delay" || w[i] == "reboot") && parse_number(w[i + 1], ms)) {
        if (w[i] == "delay") {
          rule.delay_ms = ms;
        } else {
          rule.reboot_ms = ms;
        }
      } else {
        error = where + "unknown \"" + w[i] + " " + w[i + 1] + "\"";
        return false;
      }
    }
    add_rule(std::move(rule));
  }
  return true;
}

// A count of -1 fires every time, n fires n times, and 0 stays listed but never fires.
void FakeTerminal::set_fault(Fault fault, int count) { faults_[fault] = count; }

void FakeTerminal::clear_fault(Fault fault) { faults_.erase(fault); }

void FakeTerminal::clear_faults() { faults_.clear(); }

// Positive counts go down by one per use; negative counts never reach zero.
bool FakeTerminal::take(Fault fault) {
  auto it = faults_.find(fault);
  if (it == faults_.end() || it->second == 0) return false;
  if (it->second > 0) --it->second;
  return true;
}

void FakeTerminal::clear_record() {
  frames_.clear();
  sent_.clear();
  received_.clear();
  acks_ = naks_ = bad_frames_ = junk_bytes_ = 0;
}

void FakeTerminal::changed() {
  if (on_change) on_change();
}

// ---- Receiving ----

void FakeTerminal::on_bytes(std::string_view bytes) {
  // received_ records every byte, even while rebooting or when a raw handler takes them.
  received_ += bytes;
  if (rebooting_) {
    changed();
    return;  // booting: deaf
  }
  // A raw handler bypasses framing, fault handling and the rules entirely.
  if (raw_handler_) {
    raw_handler_(*this, bytes);
    changed();
    return;
  }
  // inbuf_ carries a partial frame over to the next read.
  inbuf_ += bytes;
  // from remembers the link so a frame that replaced or dropped it can be detected.
  const Link* from = link_.get();
  std::size_t pos = 0;
  while (pos < inbuf_.size()) {
    const char c = inbuf_[pos];
    if (c == kAck) {
      ++acks_;
      ++pos;
    } else if (c == kNak) {
      ++naks_;
      ++pos;
      // A NAK resends the last frame, unless silence is set at all, even with a count of 0.
      if (last_frame_ && !faults_.count(Fault::silence)) write_now(*last_frame_);
    } else if (c == kStx) {
      const auto etx = inbuf_.find(kEtx, pos + 1);
      // A frame needs both ETX and the LRC byte after it; until then it stays in inbuf_, starting
      // at its STX.
      if (etx == std::string::npos || etx + 1 >= inbuf_.size()) break;  // wait for the rest
      char lrc = 0;
      // The same LRC as frame computes: bytes after STX through ETX.
      for (std::size_t i = pos + 1; i <= etx; ++i) lrc = static_cast<char>(lrc ^ inbuf_[i]);
      const std::string payload = inbuf_.substr(pos + 1, etx - pos - 1);
      const bool good = lrc == inbuf_[etx + 1];
      // pos moves past the LRC byte; a bad frame is dropped whole.
      pos = etx + 2;
      if (good) {
        on_frame(payload);
        // A frame that made the terminal reboot or drop the line ends this connection: what
        // came after it in the same read is never seen.
        if (rebooting_ || link_.get() != from) {
          inbuf_.clear();
          changed();
          return;
        }
      } else {
        ++bad_frames_;
        if (!faults_.count(Fault::silence)) write_now(std::string(1, kNak));
      }
    } else {
      ++junk_bytes_;
      ++pos;
    }
  }
  // Consumed bytes are dropped; only an incomplete frame remains.
  inbuf_.erase(0, pos);
  changed();
}

void FakeTerminal::on_frame(const std::string& payload) {
  frames_.push_back(payload);
  if (on_traffic) on_traffic('>', payload);
  // Faults are checked in a fixed order, and each take uses up one count. When silence fires,
  // withhold_ack is not consumed, because of short-circuiting.
  if (take(Fault::silence) || take(Fault::withhold_ack)) return;
  if (take(Fault::disconnect)) {
    hang_up();
    return;
  }
  if (take(Fault::reboot)) {
    reboot(fault_reboot_ms);
    return;
  }
  if (take(Fault::nak)) {
    write_now(std::string(1, kNak));
    return;
  }
  const bool merge = take(Fault::merge);
  // ack_filter can suppress the ACK for chosen payloads.
  const bool ack_it = !ack_filter || ack_filter(payload);
  // With a handler, the ACK goes out before it runs. A true return ends here; false falls through
  // to the rules without a second ACK.
  if (handler_) {
    if (ack_it) write_now(std::string(1, kAck));
    if (handler_(*this, payload)) return;
  }
  const Rule* rule = nullptr;
  for (const Rule& r : rules_) {
    if (payload.compare(0, r.match.size(), r.match) == 0) {
      rule = &r;
      break;
    }
  }
  // Under merge the ACK is held back so it leaves in the same write as the replies.
  std::string ack = handler_ || !ack_it ? std::string() : std::string(1, kAck);
  if (!merge && !ack.empty()) {
    write_now(ack);
    ack.clear();
  }
  if (rule == nullptr) {
    // With no rule, only a held-back ACK is sent; write_now ignores an empty string.
    write_now(ack);
    return;
  }
  // The replies and reboot time are copied, so clearing the rules before a delayed reply has no
  // effect on it.
  auto go = [this, replies = rule->replies, ack, reboot_ms = rule->reboot_ms] {
    send_frames(replies, ack);
    if (reboot_ms) reboot(*reboot_ms);
  };
  if (rule->delay_ms == 0) {
    go();
  } else {
    after(rule->delay_ms, go);
  }
}

// ---- Sending ----

std::string FakeTerminal::compose(std::string_view payload, bool* split, std::string* rest) {
  // bad_lrc affects only the bytes sent. last_frame_ always keeps the good LRC, so a NAK gets a
  // correct retransmission.
  std::string bytes = frame(payload, !take(Fault::bad_lrc));
  last_frame_ = frame(payload, true);
  sent_.emplace_back(payload);
  if (on_traffic) on_traffic('<', payload);
  // The configured junk bytes go in front of the frame.
  if (take(Fault::junk)) bytes = junk + bytes;
  // Example: an 11-byte frame sends 5 bytes now and 6 bytes after split_delay_ms.
  if (split != nullptr && (*split = take(Fault::split))) {
    const std::size_t half = bytes.size() / 2;
    *rest = bytes.substr(half);
    bytes.resize(half);
  }
  return bytes;
}

void FakeTerminal::send_frame(std::string_view payload) {
  // Silence with a non-zero count suppresses sending, without using up the count.
  if (faults_.count(Fault::silence) && faults_[Fault::silence] != 0) return;
  bool split = false;
  std::string rest;
  write_now(compose(payload, &split, &rest));
  if (split) after(split_delay_ms, [this, rest] { write_now(rest); });
}

void FakeTerminal::send_frames(std::vector<std::string> payloads, std::string prefix) {
  // An empty prefix means no merge: each reply is sent on its own and may be split.
  if (prefix.empty()) {
    for (const auto& p : payloads) send_frame(p);
    return;
  }
  // Merged: the ACK and every reply in one write.
  for (const auto& p : payloads) prefix += compose(p, nullptr, nullptr);
  write_now(std::move(prefix));
}

void FakeTerminal::send_frames_together(const std::vector<std::string>& payloads) {
  if (faults_.count(Fault::silence) && faults_[Fault::silence] != 0) return;
  std::string bytes;
  for (const auto& p : payloads) bytes += compose(p, nullptr, nullptr);
  write_now(std::move(bytes));
}

void FakeTerminal::send_raw(std::string_view bytes) { write_now(std::string(bytes)); }

void FakeTerminal::write_now(std::string bytes) {
  // Without a link the bytes are dropped.
  if (bytes.empty() || !link_) return;
  link_->write(std::move(bytes));
}

void FakeTerminal::after(std::uint64_t ms, std::function<void()> fn) {
  // Finished timers are pruned whenever a new one is added, so timers_ holds only pending ones.
  std::erase_if(timers_, [](const std::unique_ptr<base::Timer>& t) { return !t->running(); });
  auto timer = std::make_unique<base::Timer>(loop_, std::move(fn));
  timer->start(ms);
  timers_.push_back(std::move(timer));
}

// Control bytes, bytes above 0x7E and the backslash itself become \xNN, the same form the script's
// unescape reads; a backslash becomes \x5C.
std::string transcript_text(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size());
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E || c == '\\') {
      text += "\\x";
      text += kHex[b >> 4];
      text += kHex[b & 0x0F];
    } else {
      text += c;
    }
  }
  return text;
}

// The file is closed and its error state cleared before reopening, so it can be reused; the file
// is truncated on open.
bool open_transcript(std::ofstream& file, const std::string& path, std::string& error) {
  file.close();
  file.clear();
  file.open(path, std::ios::out | std::ios::trunc);
  if (!file) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace faketerm
