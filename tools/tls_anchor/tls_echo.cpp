// The anchor for the POS port's benchmarks: a minimal TLS server over OpenSSL and epoll that
// shares nothing with our io layer. Every frame a client sends (bytes up to an ETX) is answered
// at once with a frame of a fixed size carrying the request's identifier, so that it costs what
// a ping costs the service minus the service's own work.
//
//   tls_echo --cert FILE --key FILE [--port N] [--reply-size N] [--threads N]
//   tls_echo --help     the usage on standard output
//
// Prints "PORT <n>" once it listens; runs until SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

constexpr char STX = 0x02, FS = 0x1C, ETX = 0x03;

volatile sig_atomic_t stopping = 0;

struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string in;   // bytes of an unfinished frame
  std::string out;  // replies not yet taken by the socket
  ~Conn() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) close(fd);
  }
};

std::string reply_for(std::string_view frame, std::size_t size) {
  // STX id FS body ETX; the identifier is what stands between STX and FS.
  std::string_view id;
  if (!frame.empty() && frame[0] == STX) {
    const auto fs = frame.find(FS);
    if (fs != std::string_view::npos) id = frame.substr(1, fs - 1);
  }
  std::string r;
  r.push_back(STX);
  r.append(id);
  r.push_back(FS);
  const std::size_t fixed = r.size() + 1;
  if (size > fixed) r.append(size - fixed, 'x');
  r.push_back(ETX);
  return r;
}

// Writes what is queued; false when the connection is to go.
bool flush(Conn& c) {
  while (!c.out.empty()) {
    size_t n = 0;
    const int rc = SSL_write_ex(c.ssl, c.out.data(), c.out.size(), &n);
    if (rc == 1) {
      c.out.erase(0, n);
      continue;
    }
    const int err = SSL_get_error(c.ssl, rc);
    return err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ;
  }
  return true;
}

// Handshakes, reads every frame there is and answers it; false when the connection is to go.
bool serve(Conn& c, std::size_t reply_size) {
  if (!SSL_is_init_finished(c.ssl)) {
    const int rc = SSL_do_handshake(c.ssl);
    if (rc != 1) {
      const int err = SSL_get_error(c.ssl, rc);
      return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
    }
  }
  char buf[16384];
  for (;;) {
    size_t n = 0;
    const int rc = SSL_read_ex(c.ssl, buf, sizeof buf, &n);
    if (rc != 1) {
      const int err = SSL_get_error(c.ssl, rc);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
      break;
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (buf[i] != ETX) continue;
      c.in.append(buf + start, i + 1 - start);
      c.out += reply_for(c.in, reply_size);
      c.in.clear();
      start = i + 1;
    }
    c.in.append(buf + start, n - start);
  }
  return flush(c);
}

void run(int listener, SSL_CTX* ctx, std::size_t reply_size) {
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event lev{};
  lev.events = EPOLLIN | EPOLLEXCLUSIVE;
  lev.data.ptr = nullptr;
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &lev);
  std::unordered_map<Conn*, std::unique_ptr<Conn>> conns;
  epoll_event events[256];
  while (!stopping) {
    const int n = epoll_wait(ep, events, 256, 200);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        for (;;) {
          const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          int one = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          auto c = std::make_unique<Conn>();
          c->fd = fd;
          c->ssl = SSL_new(ctx);
          SSL_set_fd(c->ssl, fd);
          SSL_set_accept_state(c->ssl);
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLOUT | EPOLLET | EPOLLRDHUP;
          ev.data.ptr = c.get();
          epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
          Conn* key = c.get();
          conns.emplace(key, std::move(c));
        }
        continue;
      }
      Conn* c = static_cast<Conn*>(events[i].data.ptr);
      if (!serve(*c, reply_size) || (events[i].events & (EPOLLHUP | EPOLLERR)) != 0) {
        epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
        conns.erase(c);
      }
    }
  }
  close(ep);
}

constexpr const char* kUsage = "usage: tls_echo --cert FILE --key FILE [--port N] [--reply-size N] [--threads N]\n"
                               "       tls_echo --help\n";

// Every option takes a value.
constexpr std::string_view kOptions[] = {"--cert", "--key", "--port", "--reply-size", "--threads"};

// A command line that cannot run: why, then the usage, on standard error; exit 2.
int bad_usage(const char* why, const char* option) {
  std::fprintf(stderr, "tls_echo: %s %s\n%s", why, option, kUsage);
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
  std::string cert, key;
  int port = 0;
  std::size_t reply_size = 64;
  int threads = 1;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view opt = argv[i];
    if (std::find(std::begin(kOptions), std::end(kOptions), opt) == std::end(kOptions)) {
      return bad_usage("unknown option", argv[i]);
    }
    if (i + 1 >= argc) return bad_usage("option needs a value:", argv[i]);
    if (opt == "--cert") cert = argv[i + 1];
    else if (opt == "--key") key = argv[i + 1];
    else if (opt == "--port") port = std::atoi(argv[i + 1]);
    else if (opt == "--reply-size") reply_size = static_cast<std::size_t>(std::atol(argv[i + 1]));
    else if (opt == "--threads") threads = std::max(1, std::atoi(argv[i + 1]));
  }
  if (cert.empty() || key.empty()) return bad_usage("needs", "--cert and --key");
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa{};
  sa.sa_handler = [](int) { stopping = 1; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    ERR_print_errors_fp(stderr);
    return 2;
  }

  const int listener = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1, zero = 0;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(static_cast<std::uint16_t>(port));
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, SOMAXCONN) != 0) {
    std::perror("listen");
    return 2;
  }
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("PORT %u\n", ntohs(addr.sin6_port));
  std::fflush(stdout);

  std::vector<std::thread> workers;
  for (int t = 1; t < threads; ++t) workers.emplace_back(run, listener, ctx, reply_size);
  run(listener, ctx, reply_size);
  for (auto& w : workers) w.join();
  close(listener);
  SSL_CTX_free(ctx);
  return 0;
}
