// Test support: a TLS client on a blocking socket that says whether a server on the loopback
// takes it, offering what the test chooses (protocol versions, TLS 1.2 suites, a client
// certificate, a session to resume). Written on OpenSSL directly so that it can offer what our
// own client contexts never would.
//
// "Taken" means the server answered: the handshake completed and, after `send`, at least one
// byte of application data came back. With TLS 1.3 a client's handshake completes before the
// server has looked at the client certificate, and a refusal arrives as an alert on the first
// read; so a probe always reads. Reads wait at most `wait_ms`, a guard that only matters when a
// server that took the connection never says anything.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace base::testing {

struct SslSessionFree {
  void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
};
using SslSession = std::unique_ptr<SSL_SESSION, SslSessionFree>;

struct TlsProbe {
  int min_version = TLS1_2_VERSION;
  int max_version = TLS1_3_VERSION;
  const char* suites = nullptr;       // TLS 1.2 suites in OpenSSL's names; null: OpenSSL's defaults
  std::string key_file, cert_file;    // a client certificate to present; empty: none
  std::string send;                   // written once the handshake is done
  SSL_SESSION* resume = nullptr;      // a session of an earlier probe to resume
  int wait_ms = 20000;
};

struct TlsProbeResult {
  bool handshake = false;  // the client's side of the handshake completed
  bool answered = false;   // and application data came back: the server took the connection
  bool reused = false;     // the session was resumed
  std::string first;       // the first bytes the server sent
  SslSession session;      // for a later probe's `resume`
};

inline TlsProbeResult tls_probe(std::uint16_t port, const TlsProbe& probe) {
  TlsProbeResult result;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return result;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval guard{probe.wait_ms / 1000, (probe.wait_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return result;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // Level 0 lets the client offer what the server must refuse by itself.
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_min_proto_version(ctx, probe.min_version);
  SSL_CTX_set_max_proto_version(ctx, probe.max_version);
  if (probe.suites) SSL_CTX_set_cipher_list(ctx, probe.suites);
  bool ready = true;
  if (!probe.cert_file.empty()) {
    ready = SSL_CTX_use_certificate_chain_file(ctx, probe.cert_file.c_str()) == 1 &&
            SSL_CTX_use_PrivateKey_file(ctx, probe.key_file.c_str(), SSL_FILETYPE_PEM) == 1;
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (probe.resume) SSL_set_session(ssl, probe.resume);
  if (ready && SSL_connect(ssl) == 1) {
    result.handshake = true;
    if (probe.send.empty() || SSL_write(ssl, probe.send.data(), static_cast<int>(probe.send.size())) > 0) {
      std::array<char, 512> buf{};
      const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (n > 0) {
        result.answered = true;
        result.first.assign(buf.data(), static_cast<std::size_t>(n));
      }
    }
    result.reused = SSL_session_reused(ssl) == 1;
    result.session.reset(SSL_get1_session(ssl));
    // A session left without close_notify is dropped from resumption.
    if (result.answered) SSL_shutdown(ssl);
  }
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return result;
}

// The servers' one TLS policy, as clients limited to one protocol version and a few TLS 1.2
// suites meet it: TLS 1.2 or newer, and on TLS 1.2 only ECDHE with AES-GCM or
// ChaCha20-Poly1305 (no RSA key exchange, no DHE, no CBC, no SHA-1 MAC).
struct TlsPolicyCase {
  const char* name;
  int min_version, max_version;
  const char* suites;  // null: OpenSSL's defaults
  bool taken;
};

inline constexpr TlsPolicyCase kTlsPolicyCases[] = {
    {"TLS 1.3", TLS1_3_VERSION, TLS1_3_VERSION, nullptr, true},
    {"ECDHE with AES-128-GCM", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", true},
    {"ECDHE with AES-256-GCM", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384", true},
    {"ECDHE with ChaCha20-Poly1305", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", true},
    {"static RSA with AES-CBC and SHA-1", TLS1_2_VERSION, TLS1_2_VERSION, "AES128-SHA", false},
    {"static RSA with AES-GCM", TLS1_2_VERSION, TLS1_2_VERSION, "AES256-GCM-SHA384", false},
    {"ECDHE with AES-CBC and SHA-1", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA", false},
    {"ECDHE with AES-CBC and SHA-256", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA256", false},
    {"DHE with AES-GCM", TLS1_2_VERSION, TLS1_2_VERSION, "DHE-RSA-AES256-GCM-SHA384", false},
    {"TLS 1.1", TLS1_1_VERSION, TLS1_1_VERSION, "ALL", false},
    {"TLS 1.0", TLS1_VERSION, TLS1_VERSION, "ALL", false},
};

// A probe of the policy case, sending `send` once the handshake is done.
inline TlsProbe policy_probe(const TlsPolicyCase& c, std::string send = {}) {
  return TlsProbe{.min_version = c.min_version, .max_version = c.max_version, .suites = c.suites,
                  .send = std::move(send)};
}

}  // namespace base::testing
