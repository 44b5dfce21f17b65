// A blocking POS client for the connection-layer tests and benchmarks: plain TCP or TLS
// (OpenSSL, no certificate check: the service's certificate is self-signed), raw bytes out,
// whole replies in (STX..ETX frames and HTTP responses with a Content-Length, in any mix).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread.h"

namespace comm_test {

// The first whole reply at the front of `buf` and its length; none while incomplete. A byte
// that starts neither kind of reply is taken alone, so a test sees it.
inline std::optional<std::size_t> reply_length(std::string_view buf) {
  if (buf.empty()) return std::nullopt;
  if (buf.front() == '\x02') {
    const std::size_t etx = buf.find('\x03');
    if (etx == std::string_view::npos) return std::nullopt;
    return etx + 1;
  }
  if (buf.starts_with("HTTP/") || std::string_view("HTTP/").starts_with(buf)) {
    const std::size_t head = buf.find("\r\n\r\n");
    if (head == std::string_view::npos) return std::nullopt;
    const std::size_t cl = buf.substr(0, head).find("Content-Length: ");
    const std::size_t length = cl == std::string_view::npos ? 0 : std::stoul(std::string(buf.substr(cl + 16, 12)));
    if (buf.size() < head + 4 + length) return std::nullopt;
    return head + 4 + length;
  }
  return 1;
}

class Client {
public:
  // Connects to host (numeric, IPv4 or IPv6) and port; with tls, makes the TLS handshake.
  // A receive buffer size (rcvbuf > 0) set before connecting keeps what the kernel takes for a
  // client that does not read small.
  Client(const std::string& host, std::uint16_t port, bool tls, int rcvbuf = 0) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (host.find(':') != std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      close();
      return;
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!tls) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) {
      ERR_clear_error();
      close();
    }
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  std::string tls_version() const { return ssl_ ? SSL_get_version(ssl_) : ""; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const int n = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                         : static_cast<int>(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // One write per byte: a request split everywhere.
  bool send_bytewise(std::string_view bytes) {
    for (char c : bytes) {
      if (!send(std::string_view(&c, 1))) return false;
    }
    return true;
  }

  // The next `count` replies; fewer when the time runs out or the peer closes.
  std::vector<std::string> replies(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::vector<std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < count) {
      if (auto n = reply_length(buf_)) {
        out.push_back(buf_.substr(0, *n));
        buf_.erase(0, *n);
        continue;
      }
      if (!fill(deadline)) break;
    }
    return out;
  }
  std::string reply(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto r = replies(1, timeout);
    return r.empty() ? std::string() : r.front();
  }

  // Waits quietly for `wait`: true when nothing at all arrived and the peer did not close.
  bool silent_for(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (fill(deadline)) {
    }
    return buf_.empty() && !eof_;
  }
  // True once the peer has closed the connection (waits up to `timeout`).
  bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!eof_ && fill(deadline)) {
    }
    return eof_;
  }
  const std::string& unread() const { return buf_; }

  void close() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

private:
  // Reads what arrives before the deadline; false on timeout or end of stream.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (eof_ || fd_ < 0) return false;
    char tmp[65536];
    if (!(ssl_ && SSL_pending(ssl_) > 0)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    }
    const int n = ssl_ ? SSL_read(ssl_, tmp, sizeof tmp) : static_cast<int>(::recv(fd_, tmp, sizeof tmp, 0));
    if (n <= 0) {
      if (ssl_) {
        const int e = SSL_get_error(ssl_, n);
        ERR_clear_error();
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return true;
      }
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    // What came is acknowledged at once: a delayed ACK would leave the service's kernel counting
    // it as not taken yet when a test's manual clock jumps ahead within the delay.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    return true;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;
  bool eof_ = false;
};

// An STX/FS/ETX frame.
inline std::string frame(std::string_view id, std::string_view body) {
  std::string f = "\x02";
  f += id;
  f += '\x1c';
  f += body;
  f += '\x03';
  return f;
}

// An HTTP POST (Content-Length) carrying the XML transaction document.
inline std::string xml_post(std::string_view identifier, std::string_view elements) {
  std::string doc = "<TrevalaTrans><Trans identifier=\"";
  doc += identifier;
  doc += "\">";
  doc += elements;
  doc += "</Trans></TrevalaTrans>";
  return "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(doc.size()) + "\r\n\r\n" + doc;
}

// Runs `fn` on the loop's thread until it answers true (true then), or gives up after 10 s.
inline bool wait_on_loop(base::LoopThread& loop, const std::function<bool()>& fn) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    loop.call([&] { done = fn(); });
    if (!done) base::sleep_us(2000);
  }
  return done;
}

}  // namespace comm_test
