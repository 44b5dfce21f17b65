// The TLS layer of an io: OpenSSL directly over the io's non-blocking fd. The io drives it
// from readiness events; every call answers done, or which readiness it waits for.
#pragma once

#include "base/tls_context.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

struct ssl_st;
struct bio_st;

namespace base {

struct TlsInfo {
  std::string protocol;  // "TLSv1.3"
  std::string cipher;    // "TLS_AES_256_GCM_SHA384"
  bool session_reused = false;
};

class TlsSession {
public:
  enum class Status { done, want_read, want_write, closed, failed };

  // A session of the context's side over `fd`; a client checks `host` as the context's
  // verify level asks and sends it as SNI when it is a name.
  static std::unique_ptr<TlsSession> create(const std::shared_ptr<TlsContext>& context, int fd,
                                            const std::string& host, std::string& error);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  Status handshake(std::string& error);
  bool handshake_done() const { return done_; }
  // closed: the peer ended the session (close_notify or end of stream).
  Status read(std::span<std::uint8_t> out, std::size_t& n, std::string& error);
  Status write(std::span<const std::uint8_t> in, std::size_t& n, std::string& error);
  // After a read: the session holds no more bytes and the socket's last read came back short,
  // so new data raises a new readiness edge and reading again now would only fail.
  bool drained() const;
  // A byte came from the peer: a socket read returned some (the handshake's included).
  bool received() const { return received_; }
  // Sends close_notify, without waiting for the peer's. want_write: the socket could not
  // take it now, call again once writable. done also when there is nothing to send, failed
  // when the session can send nothing more; either way the caller goes on closing.
  Status shutdown();
  TlsInfo info() const;

private:
  TlsSession(std::shared_ptr<TlsContext> context, ssl_st* ssl);
  Status classify(int rc, const char* what, std::string& error);
  static long note_socket_read(bio_st* bio, int oper, const char* argp, std::size_t len, int argi, long argl,
                               int ret, std::size_t* processed);

  std::shared_ptr<TlsContext> context_;
  ssl_st* ssl_;
  bool done_ = false;
  bool shut_ = false;
  bool socket_drained_ = false;
  bool received_ = false;
};

}  // namespace base
