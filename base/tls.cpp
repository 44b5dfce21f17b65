#include "base/tls.h"

#include "base/resolver.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace base {

namespace {

// SSL_get_error() needs the thread's error queue empty before the call it explains. The queue
// is nearly always empty already, and clearing it costs far more than looking at it: a read
// or write per request would pay that twice.
void clear_error_queue() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

}  // namespace

TlsSession::TlsSession(std::shared_ptr<TlsContext> context, ssl_st* ssl)
    : context_(std::move(context)), ssl_(ssl) {}

TlsSession::~TlsSession() { SSL_free(ssl_); }

std::unique_ptr<TlsSession> TlsSession::create(const std::shared_ptr<TlsContext>& context, int fd,
                                               const std::string& host, std::string& error) {
  ERR_clear_error();
  SSL* ssl = SSL_new(context->native());
  if (ssl == nullptr) {
    error = openssl_error_text("Cannot create TLS session");
    return nullptr;
  }
  std::unique_ptr<TlsSession> session(new TlsSession(context, ssl));
  // OpenSSL decrypts a record in place in its read buffer and would keep the plaintext there
  // (passwords, card data) until the buffer is reused or freed: cleanse it once we have read it,
  // and when the session goes.
  SSL_set_options(ssl, SSL_OP_CLEANSE_PLAINTEXT);
  // One socket BIO for each direction: only reads carry the callback that notes a short
  // read, so writes and their controls take OpenSSL's direct path.
  BIO* rbio = BIO_new_socket(fd, BIO_NOCLOSE);
  BIO* wbio = rbio ? BIO_new_socket(fd, BIO_NOCLOSE) : nullptr;
  if (wbio == nullptr) {
    BIO_free(rbio);
    error = openssl_error_text("Cannot put TLS on the connection");
    return nullptr;
  }
  SSL_set_bio(ssl, rbio, wbio);  // the session owns both from here
  // Read ahead: one socket read takes whatever has arrived, not a record header and then its
  // body; a read that comes back short then also tells that the socket is drained.
  SSL_set_read_ahead(ssl, 1);
  BIO_set_callback_arg(rbio, reinterpret_cast<char*>(session.get()));
  BIO_set_callback_ex(rbio, &TlsSession::note_socket_read);
  if (context->is_server()) {
    SSL_set_accept_state(ssl);
    return session;
  }
  SSL_set_connect_state(ssl);
  Endpoint numeric;
  const bool is_ip = parse_numeric_address(host, 0, numeric);
  if (!host.empty() && !is_ip) SSL_set_tlsext_host_name(ssl, host.c_str());
  const VerifyLevel level = context->verify_level();
  if (level == VerifyLevel::fuzzy || level == VerifyLevel::full) {
    if (host.empty()) {
      error = "A host name is needed to verify the server";
      return nullptr;
    }
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    int ok;
    if (is_ip) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, level == VerifyLevel::full ? X509_CHECK_FLAG_NO_WILDCARDS
                                                                        : X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok = X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
    if (ok != 1) {
      error = "Cannot verify host '" + host + "'";
      ERR_clear_error();
      return nullptr;
    }
  }
  return session;
}

long TlsSession::note_socket_read(BIO* bio, int oper, const char*, std::size_t len, int, long, int ret,
                                  std::size_t* processed) {
  if (oper == (BIO_CB_READ | BIO_CB_RETURN)) {
    auto* self = reinterpret_cast<TlsSession*>(BIO_get_callback_arg(bio));
    self->socket_drained_ = ret <= 0 || processed == nullptr || *processed < len;
    if (ret > 0 && processed != nullptr && *processed > 0) self->received_ = true;
  }
  return ret;
}

bool TlsSession::drained() const { return socket_drained_ && SSL_has_pending(ssl_) == 0; }

TlsSession::Status TlsSession::classify(int rc, const char* what, std::string& error) {
  const int err = SSL_get_error(ssl_, rc);
  switch (err) {
    case SSL_ERROR_WANT_READ:
      return Status::want_read;
    case SSL_ERROR_WANT_WRITE:
      return Status::want_write;
    case SSL_ERROR_ZERO_RETURN:
      return Status::closed;
    case SSL_ERROR_SYSCALL: {
      const int e = errno;
      const std::string detail = openssl_error_text("");
      if (!detail.empty()) {
        error = std::string(what) + ": " + detail;
      } else if (e != 0) {
        error = std::string(what) + ": " + std::strerror(e);
      } else {
        error = std::string(what) + ": connection closed by peer";
      }
      return Status::failed;
    }
    default: {
      std::string detail = openssl_error_text("protocol error");
      const long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) {
        detail += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
      }
      error = std::string(what) + ": " + detail;
      return Status::failed;
    }
  }
}

TlsSession::Status TlsSession::handshake(std::string& error) {
  if (done_) return Status::done;
  clear_error_queue();
  errno = 0;
  const int rc = SSL_do_handshake(ssl_);
  if (rc == 1) {
    done_ = true;
    return Status::done;
  }
  const Status st = classify(rc, "TLS handshake failed", error);
  // The end of the stream in the middle of a handshake is a failure, not a close.
  if (st == Status::closed) {
    error = "TLS handshake failed: connection closed by peer";
    return Status::failed;
  }
  return st;
}

TlsSession::Status TlsSession::read(std::span<std::uint8_t> out, std::size_t& n, std::string& error) {
  n = 0;
  clear_error_queue();
  errno = 0;
  size_t got = 0;
  const int rc = SSL_read_ex(ssl_, out.data(), out.size(), &got);
  if (rc == 1) {
    n = got;
    return Status::done;
  }
  return classify(rc, "TLS read failed", error);
}

TlsSession::Status TlsSession::write(std::span<const std::uint8_t> in, std::size_t& n, std::string& error) {
  n = 0;
  clear_error_queue();
  errno = 0;
  size_t put = 0;
  const int rc = SSL_write_ex(ssl_, in.data(), in.size(), &put);
  if (rc == 1) {
    n = put;
    return Status::done;
  }
  const Status st = classify(rc, "TLS write failed", error);
  return st == Status::closed ? Status::failed : st;
}

TlsSession::Status TlsSession::shutdown() {
  if (shut_ || !done_) return Status::done;
  clear_error_queue();
  errno = 0;
  const int rc = SSL_shutdown(ssl_);
  // 0: our close_notify is out and the peer's has not come; we do not wait for it.
  if (rc >= 0) {
    shut_ = true;
    return Status::done;
  }
  std::string ignored;
  const Status st = classify(rc, "TLS shutdown failed", ignored);
  ERR_clear_error();
  if (st == Status::want_write) return st;
  shut_ = true;
  return st == Status::want_read ? Status::done : Status::failed;
}

TlsInfo TlsSession::info() const {
  TlsInfo info;
  if (!done_) return info;
  info.protocol = SSL_get_version(ssl_);
  const char* cipher = SSL_get_cipher_name(ssl_);
  info.cipher = cipher != nullptr ? cipher : "";
  info.session_reused = SSL_session_reused(ssl_) == 1;
  return info;
}

}  // namespace base
