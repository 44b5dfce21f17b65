// Load for the POS port's benchmarks: TLS clients over OpenSSL and epoll that ping a server and
// time each round trip. Shares nothing with our io layer, so it drives the service and the
// anchor echo (tls_echo) alike.
//
//   tls_load --port N [--host ADDR] [--connections C] [--seconds S]   pings back to back on C
//       connections for S seconds: prints "pings <n> per_s <x> p50_us <x> p99_us <x>"
//   tls_load --port N --hold C      opens C connections, pings once on each, prints "HELD" and
//       keeps them until its standard input ends
//   tls_load --port N --churn R --connections C   R rounds of C connections that each ping once
//       and close; prints "DONE"
//   --request FILE: each ping sends the frame in FILE (bytes up to its ETX) instead of a ping
//       request, e.g. a pass-through or the request a pass-through makes of the payment server
//   --pings P (with --connections): instead of a time, P pings on each connection after the
//       first; --ready: prints "READY" once every connection has pinged once and starts the
//       timed pings only when a line comes on standard input (so that a profiler started
//       then sees the pings alone, without the handshakes)
//   tls_load --help     the usage on standard output
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
std::string kPing = "\x02" "1" "\x1c" "v_action=ping\r\n" "\x03";

struct Client {
  int fd = -1;
  SSL* ssl = nullptr;
  bool handshaken = false;
  bool waiting = false;  // a ping is out
  std::size_t sent = 0;  // of the current ping
  int pings = 0;
  Clock::time_point started;
  ~Client() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) close(fd);
  }
};

struct Load {
  SSL_CTX* ctx = nullptr;
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<double> latencies_us;
  int max_pings = -1;  // per client; -1 without limit
  bool record = false;

  ~Load() {
    clients.clear();
    close(ep);
    if (ctx) SSL_CTX_free(ctx);
  }

  bool open(int count) {
    for (int i = 0; i < count; ++i) {
      auto c = std::make_unique<Client>();
      c->fd = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (connect(c->fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0 && errno != EINPROGRESS) return false;
      c->ssl = SSL_new(ctx);
      SSL_set_fd(c->ssl, c->fd);
      SSL_set_connect_state(c->ssl);
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
      ev.data.ptr = c.get();
      epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
      clients.push_back(std::move(c));
    }
    return true;
  }

  // Drives one client as far as it goes now; false on failure.
  bool step(Client& c) {
    if (!c.handshaken) {
      const int rc = SSL_do_handshake(c.ssl);
      if (rc != 1) {
        const int err = SSL_get_error(c.ssl, rc);
        return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
      }
      c.handshaken = true;
    }
    for (;;) {
      if (!c.waiting) {
        if (max_pings >= 0 && c.pings >= max_pings) return true;
        if (c.sent == 0) c.started = Clock::now();
        size_t n = 0;
        const int rc = SSL_write_ex(c.ssl, kPing.data() + c.sent, kPing.size() - c.sent, &n);
        if (rc != 1) {
          const int err = SSL_get_error(c.ssl, rc);
          return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
        }
        c.sent += n;
        if (c.sent < kPing.size()) continue;
        c.sent = 0;
        c.waiting = true;
      }
      char buf[4096];
      size_t n = 0;
      const int rc = SSL_read_ex(c.ssl, buf, sizeof buf, &n);
      if (rc != 1) {
        const int err = SSL_get_error(c.ssl, rc);
        return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
      }
      if (std::string_view(buf, n).find('\x03') == std::string_view::npos) continue;
      c.waiting = false;
      ++c.pings;
      if (record) {
        latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - c.started).count());
      }
    }
  }

  // Runs until `done` or the deadline; false on a failed client.
  template <class Done>
  bool pump(Clock::time_point deadline, Done done) {
    for (auto& c : clients) {
      if (!step(*c)) return false;
    }
    epoll_event events[512];
    while (!done() && Clock::now() < deadline) {
      const int n = epoll_wait(ep, events, 512, 100);
      for (int i = 0; i < n; ++i) {
        if (!step(*static_cast<Client*>(events[i].data.ptr))) return false;
      }
    }
    return done();
  }

  bool all_pinged() const {
    return std::all_of(clients.begin(), clients.end(), [this](const auto& c) { return c->pings >= max_pings; });
  }

  void close_all() {
    for (auto& c : clients) epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
    clients.clear();
  }
};

constexpr const char* kUsage =
    "usage: tls_load --port N [--host ADDR] [--connections C] [--seconds S] [--hold C] [--churn R]\n"
    "                [--pings P] [--ready 1] [--request FILE]\n"
    "       tls_load --help\n";

// Every option takes a value.
constexpr std::string_view kOptions[] = {"--host",  "--port",  "--connections", "--seconds", "--hold",
                                         "--churn", "--pings", "--request",     "--ready"};

// A command line that cannot run: why, then the usage, on standard error; exit 2.
int bad_usage(const char* why, const char* option) {
  std::fprintf(stderr, "tls_load: %s %s\n%s", why, option, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--help" || word == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  std::string host = "127.0.0.1";
  int port = 0, connections = 1, hold = 0, churn = 0, pings = -1;
  bool ready = false;
  double seconds = 2;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view opt = argv[i];
    if (std::find(std::begin(kOptions), std::end(kOptions), opt) == std::end(kOptions)) {
      return bad_usage("unknown option", argv[i]);
    }
    if (i + 1 >= argc) return bad_usage("option needs a value:", argv[i]);
    if (opt == "--host") host = argv[i + 1];
    else if (opt == "--port") port = std::atoi(argv[i + 1]);
    else if (opt == "--connections") connections = std::atoi(argv[i + 1]);
    else if (opt == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (opt == "--hold") hold = std::atoi(argv[i + 1]);
    else if (opt == "--churn") churn = std::atoi(argv[i + 1]);
    else if (opt == "--pings") pings = std::atoi(argv[i + 1]);
    else if (opt == "--request") {
      std::ifstream f(argv[i + 1], std::ios::binary);
      const std::string frame{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
      if (frame.empty() || frame.back() != '\x03') {
        std::fprintf(stderr, "not a frame ending in ETX: %s\n", argv[i + 1]);
        return 2;
      }
      kPing = frame;
    }
    else if (opt == "--ready") ready = std::string_view(argv[i + 1]) != "0";
  }
  if (port <= 0) return bad_usage("needs", "--port N (1-65535)");
  signal(SIGPIPE, SIG_IGN);
  Load load;
  load.ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(load.ctx, SSL_VERIFY_NONE, nullptr);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&load.addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&load.addr);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    load.addr_len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    load.addr_len = sizeof *v6;
  } else {
    std::fprintf(stderr, "not a numeric address: %s\n", host.c_str());
    return 2;
  }
  const auto far = Clock::now() + std::chrono::seconds(120);

  if (hold > 0) {
    load.max_pings = 1;
    if (!load.open(hold) || !load.pump(far, [&] { return load.all_pinged(); })) return 1;
    std::printf("HELD\n");
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 0;
  }
  if (churn > 0) {
    load.max_pings = 1;
    for (int r = 0; r < churn; ++r) {
      if (!load.open(connections) || !load.pump(far, [&] { return load.all_pinged(); })) return 1;
      load.close_all();
    }
    std::printf("DONE\n");
    return 0;
  }

  if (!load.open(connections)) return 1;
  // Handshakes and a first ping on every connection before the clock starts.
  load.max_pings = 1;
  if (!load.pump(far, [&] { return load.all_pinged(); })) return 1;
  if (ready) {
    std::printf("READY\n");
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0 && c != '\n') {
    }
  }
  load.max_pings = pings >= 0 ? pings + 1 : -1;
  load.record = true;
  const auto start = Clock::now();
  if (pings >= 0) {
    load.pump(far + std::chrono::seconds(3600), [&] { return load.all_pinged(); });
  } else {
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    load.pump(end, [] { return false; });
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  auto& l = load.latencies_us;
  if (l.empty()) return 1;
  std::sort(l.begin(), l.end());
  std::printf("pings %zu per_s %.0f p50_us %.1f p99_us %.1f\n", l.size(), static_cast<double>(l.size()) / elapsed,
              l[l.size() / 2], l[std::min(l.size() - 1, l.size() * 99 / 100)]);
  return 0;
}
