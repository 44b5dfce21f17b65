// A TLS client connection over a plain socket, driven by polling: the calling thread connects,
// writes and pumps; nothing runs in the background. OpenSSL works on memory buffers and this
// class moves the bytes, so a closed peer never raises SIGPIPE and no wait outlasts the time
// the caller gives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/tls_context.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace trevala {

class TlsSocket {
public:
  TlsSocket() = default;
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;
  ~TlsSocket() { close(); }

  // Resolves the host, connects and completes the handshake within `timeout`. Returns an empty
  // text, or the reason (also kept in error()). The server's certificate is checked at `verify`
  // against the system's trusted certificates; by default it is not: most callers reach a
  // service that presents a self-signed certificate and have no trust to give.
  std::string connect(std::string_view host, std::uint16_t port, std::chrono::milliseconds timeout,
                      base::VerifyLevel verify = base::VerifyLevel::none);

  // Sends close_notify when it can, then closes. Safe to call at any time.
  void close();
  bool is_open() const { return fd_ >= 0; }

  // Encrypts and queues `plain`, then sends what the socket takes without waiting.
  // False (and closed) when the connection has failed.
  bool write(std::string_view plain);

  // Sends queued bytes and takes in what has arrived, handing the plaintext to `on_data`.
  // Waits up to `wait` when nothing can be done at once. False (and closed) when the
  // connection is lost; data that arrived before the loss is still handed over first.
  bool pump(std::chrono::microseconds wait, const std::function<void(std::string_view)>& on_data);

  // Waits until every queued byte is sent, at most `timeout`. False when that failed.
  bool flush(std::chrono::milliseconds timeout);

  bool has_output() const { return !out_.empty(); }
  const std::string& error() const { return error_; }

private:
  bool fail(std::string reason);
  void collect_output();
  bool send_some();
  // Reads what the socket holds into the TLS engine; false on a socket error, `eof` on close.
  bool receive(bool& eof);
  bool wait_fd(short events, int timeout_ms, short& revents);

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string out_;  // ciphertext waiting for the socket
  std::string error_;
};

}  // namespace trevala
