/*
 * A TLS client runs over a non-blocking TCP socket, with OpenSSL confined to memory BIOs:
 * receive() moves socket bytes into the read BIO, and collect_output() moves the session's
 * outgoing records into out_, which send_some() writes to the socket. connect() resolves the host,
 * connects under a deadline, sets up verification and drives the handshake by hand. After it,
 * write() encrypts data and flush() or pump() push out_ out, and pump() also receives, decrypts
 * and hands plaintext to a callback. Any failure goes through fail(), which records error_ and
 * closes everything, so the same object can connect again.
 */
#include "libtrevala/tls_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

namespace trevala {

namespace {

using Clock = std::chrono::steady_clock;

// One read of the socket takes at most this much, so a flooding peer cannot make a single
// pump grow memory without bound; the rest waits for the next pump.
constexpr std::size_t kMaxReadPerPump = std::size_t{4} << 20;
// Size of each stack buffer used for one recv, one BIO read or one SSL_read.
constexpr std::size_t kChunk = 16384;

// Only the earliest queued error is reported, and the rest of the queue is cleared so a later call
// does not pick up a stale reason; an empty queue yields the fallback text.
std::string openssl_reason(const char* fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

// Decides both whether SNI is sent and whether the certificate is checked against an IP address or
// a DNS name.
bool is_ip_literal(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// The value is clamped at 0 because poll treats a negative timeout as infinite; a passed deadline
// must make poll return at once.
int ms_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

// The function always returns false, so callers can write `return fail(...)`.
bool TlsSocket::fail(std::string reason) {
  error_ = std::move(reason);
  // A failed connection gets no close_notify: the peer may be gone and nothing should wait.
  if (ssl_) SSL_set_quiet_shutdown(ssl_, 1);
  close();
  return false;
}

void TlsSocket::close() {
  // close_notify is attempted only on a completed handshake that was not marked quiet; fail() sets
  // quiet so a broken connection is torn down without it.
  if (ssl_ && fd_ >= 0 && !SSL_get_quiet_shutdown(ssl_) && SSL_is_init_finished(ssl_)) {
    ERR_clear_error();
    SSL_shutdown(ssl_);
    collect_output();
    // Best effort: whatever the socket takes now; a close never waits.
    if (!out_.empty()) ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  // SSL_free also frees the two BIOs attached with SSL_set_bio, which is why they are never freed
  // on their own.
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
  ssl_ = nullptr;
  ctx_ = nullptr;
  fd_ = -1;
  // Leftover ciphertext is dropped so nothing from this session can be sent on the next
  // connection.
  out_.clear();
  ERR_clear_error();
}

// Returns an empty string on success, or the error text, which is also kept in error_. One
// deadline covers the connect attempts, the handshake and the final flush.
std::string TlsSocket::connect(std::string_view host_text, std::uint16_t port, std::chrono::milliseconds timeout,
                               base::VerifyLevel verify) {
  // Closing first lets a handle connect again after a drop, as the tester's reconnect relies on.
  close();
  error_.clear();
  const auto deadline = Clock::now() + timeout;
  const std::string host(host_text);
  const std::string service = std::to_string(port);
  const std::string where = host + ":" + service;
  auto failed = [this](std::string reason) {
    fail(std::move(reason));
    return error_;
  };

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return failed("Could not resolve " + host + ": " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);

  std::string last = "no address";
  // Each resolved address is tried in turn, for example an IPv6 and an IPv4 address for one name,
  // until one connects. last keeps the most recent reason for the error text.
  for (const addrinfo* ai = found; ai && fd_ < 0; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    // A non-blocking connect usually reports EINPROGRESS; completion shows as writability, and
    // SO_ERROR then tells success from a refused or failed attempt.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 || errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, ms_left(deadline));
      int err = 0;
      socklen_t len = sizeof err;
      if (ready == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
        fd_ = fd;
        break;
      }
      last = ready == 0 ? "timed out" : std::strerror(ready < 0 ? errno : err);
    } else {
      last = std::strerror(errno);
    }
    ::close(fd);
  }
  if (fd_ < 0) return failed("Could not connect to " + where + ": " + last);
  // Request frames are small, so Nagle batching would only delay them.
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  ERR_clear_error();
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) return failed("TLS: " + openssl_reason("cannot create a context"));
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  // The default trust store, which honours SSL_CERT_FILE, is loaded only when some verification is
  // asked for.
  if (verify != base::VerifyLevel::none && SSL_CTX_set_default_verify_paths(ctx_) != 1) {
    return failed("TLS: " + openssl_reason("cannot load the trusted certificates"));
  }
  // The cert level verifies the chain but sets no name below, so any name on a trusted certificate
  // is accepted.
  SSL_CTX_set_verify(ctx_, verify == base::VerifyLevel::none ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  ssl_ = SSL_new(ctx_);
  // With memory BIOs OpenSSL never touches the socket; every byte passes through this class, which
  // keeps the socket non-blocking and under the deadline.
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  // Until SSL_set_bio hands them to the session, the BIOs must be freed here on failure.
  if (!ssl_ || !rbio || !wbio) {
    BIO_free(rbio);
    BIO_free(wbio);
    return failed("TLS: " + openssl_reason("cannot create a session"));
  }
  SSL_set_bio(ssl_, rbio, wbio);
  SSL_set_connect_state(ssl_);
  // SNI carries host names only, so IP literals are not sent.
  if (!is_ip_literal(host)) SSL_set_tlsext_host_name(ssl_, host.c_str());
  if (verify == base::VerifyLevel::fuzzy || verify == base::VerifyLevel::full) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    // full refuses any wildcard certificate name, while fuzzy accepts a whole-label wildcard but
    // not a partial one such as "w*.example".
    X509_VERIFY_PARAM_set_hostflags(param, verify == base::VerifyLevel::full ? X509_CHECK_FLAG_NO_WILDCARDS
                                                                             : X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int named = is_ip_literal(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                          : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    if (named != 1) return failed("TLS: cannot check the name " + host);
  }

  // Each handshake step's records are collected before deciding anything. WANT_READ means the
  // peer's next bytes are needed, so the code waits for input while sending what is queued. Any
  // other result ends the attempt, with the verification result added when one is known.
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    collect_output();
    if (r == 1) break;
    if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) {
      std::string reason = openssl_reason("connection closed");
      if (const long check = SSL_get_verify_result(ssl_); check != X509_V_OK) {
        reason += std::string(" (") + X509_verify_cert_error_string(check) + ")";
      }
      return failed("TLS handshake with " + where + " failed: " + reason);
    }
    bool got_input = false;
    while (!got_input) {
      short revents = 0;
      if (!wait_fd(static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), ms_left(deadline), revents)) {
        // A false return with error_ set means poll itself failed and fail() has already run; an
        // empty error_ means the deadline passed.
        return error_.empty() ? failed("TLS handshake with " + where + " timed out") : error_;
      }
      if ((revents & POLLOUT) && !send_some()) return error_;
      if (revents & (POLLIN | POLLHUP | POLLERR)) {
        bool eof = false;
        if (!receive(eof)) return error_;
        if (eof) return failed("Connection to " + where + " closed during the TLS handshake");
        got_input = true;
      }
    }
  }
  // The last handshake flight may still sit in out_, so it is sent within the remaining time.
  if (!flush(std::chrono::milliseconds(ms_left(deadline)))) return error_;
  return {};
}

// The write BIO is drained completely, so out_ holds every record the session has produced so far.
void TlsSocket::collect_output() {
  BIO* wbio = SSL_get_wbio(ssl_);
  std::array<char, kChunk> chunk;
  while (BIO_ctrl_pending(wbio) > 0) {
    const int n = BIO_read(wbio, chunk.data(), static_cast<int>(chunk.size()));
    if (n <= 0) break;
    out_.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

// Sends until out_ is empty or the socket would block. The unsent rest stays in out_ and true is
// returned; only a real send error closes the connection.
bool TlsSocket::send_some() {
  while (!out_.empty()) {
    const ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out_.erase(0, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      return fail(std::string("Send failed: ") + std::strerror(errno));
    }
  }
  return true;
}

// Reads until the socket would block, the peer closes or the per-pump cap is reached. A socket
// error sets error_ without closing, so pump() can still decrypt what arrived before it.
bool TlsSocket::receive(bool& eof) {
  std::array<char, kChunk> chunk;
  BIO* rbio = SSL_get_rbio(ssl_);
  for (std::size_t total = 0; total < kMaxReadPerPump;) {
    const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n > 0) {
      BIO_write(rbio, chunk.data(), static_cast<int>(n));
      total += static_cast<std::size_t>(n);
    } else if (n == 0) {
      eof = true;
      break;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    } else {
      error_ = std::string("Receive failed: ") + std::strerror(errno);
      return false;
    }
  }
  return true;
}

// Returns true when an event is ready. On a timeout it returns false with error_ unchanged; on a
// poll failure it calls fail(), so callers tell the two apart by error_.
bool TlsSocket::wait_fd(short events, int timeout_ms, short& revents) {
  pollfd p{fd_, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(std::string("poll failed: ") + std::strerror(errno));
    revents = p.revents;
    return r > 0;
  }
}

// The whole plaintext is encrypted at once and sending is tried without blocking; anything unsent
// waits in out_ for flush() or pump().
bool TlsSocket::write(std::string_view plain) {
  if (!is_open()) return false;
  if (!plain.empty()) {
    ERR_clear_error();
    // Memory buffers take every byte at once, so a short write is a failed session.
    if (SSL_write(ssl_, plain.data(), static_cast<int>(plain.size())) != static_cast<int>(plain.size())) {
      return fail("TLS write failed: " + openssl_reason("session closed"));
    }
    collect_output();
  }
  return send_some();
}

// The result is is_open(), so a connection closed while sending reports false even though out_ is
// empty.
bool TlsSocket::flush(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (is_open() && !out_.empty()) {
    short revents = 0;
    if (!wait_fd(POLLOUT, ms_left(deadline), revents)) {
      return error_.empty() ? fail("Send timed out") : false;
    }
    if (revents & (POLLERR | POLLHUP)) return fail("Connection lost while sending");
    if (!send_some()) return false;
  }
  return is_open();
}

// The wait is rounded up to whole milliseconds: 1500 µs becomes 2 ms and 1 µs becomes 1 ms, while
// 0 stays 0.
bool TlsSocket::pump(std::chrono::microseconds wait, const std::function<void(std::string_view)>& on_data) {
  if (!is_open()) return false;
  if (!send_some()) return false;
  // Wait only when there is nothing already buffered to decrypt.
  const bool buffered = SSL_pending(ssl_) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl_)) > 0;
  const int wait_ms = buffered ? 0 : static_cast<int>((wait.count() + 999) / 1000);
  short revents = 0;
  // A timeout without an error is normal here, and decryption still runs on whatever is buffered.
  if (!wait_fd(static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), wait_ms, revents) && !error_.empty()) {
    return false;
  }
  if ((revents & POLLOUT) && !send_some()) return false;

  bool eof = false;
  bool socket_ok = true;
  if (revents & (POLLIN | POLLHUP | POLLERR)) socket_ok = receive(eof);

  // Hand over everything that arrived before judging the connection.
  std::array<char, kChunk> plain;
  bool closed_by_peer = false;
  std::string tls_error;
  // Reading continues until the session needs more input. ZERO_RETURN means the peer sent
  // close_notify; any other error is saved so that data decrypted earlier is delivered first.
  for (;;) {
    ERR_clear_error();
    const int n = SSL_read(ssl_, plain.data(), static_cast<int>(plain.size()));
    if (n > 0) {
      on_data(std::string_view(plain.data(), static_cast<std::size_t>(n)));
      continue;
    }
    const int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_ZERO_RETURN) closed_by_peer = true;
    else if (e != SSL_ERROR_WANT_READ) tls_error = openssl_reason("connection closed");
    break;
  }
  // The stack buffer held decrypted data and is wiped before it goes out of scope.
  explicit_bzero(plain.data(), plain.size());

  // A TLS error is judged first, then a socket error and then end of stream, so the most specific
  // reason becomes error_.
  if (!tls_error.empty()) return fail("TLS error: " + tls_error);
  if (!socket_ok) return fail(error_);
  if (eof || closed_by_peer) return fail("Connection closed by the server");
  // Reading can leave records for the peer in the write BIO, so they are moved out and sent.
  collect_output();
  return send_some();
}

}  // namespace trevala
