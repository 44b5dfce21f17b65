// TLS contexts (OpenSSL 3): what a TLS server or client io is set up from.
//
// Server: PEM key and certificate files, optional trusted CA directory. Every server context
// follows one policy: TLS 1.2 or newer, on TLS 1.2 only ECDHE with AES-GCM or ChaCha20-Poly1305
// (forward secrecy, no CBC, no SHA-1 MAC); with a CA directory, only clients presenting a
// certificate that chains to it are taken.
// Client: the system's default trust, optional CA directory, optional client key and
// certificate, and a verify level:
//   0 none   nothing is checked
//   1 cert   the chain must lead to a trusted certificate
//   2 fuzzy  chain, and the host name must match (wildcards allowed)
//   3 full   chain, and the host name must match exactly
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct ssl_ctx_st;

namespace base {

enum class VerifyLevel : int { none = 0, cert = 1, fuzzy = 2, full = 3 };

// "none", "cert", "fuzzy", "full" (any case) or the digits 0-3.
std::optional<VerifyLevel> verify_level_from_text(std::string_view text);
std::string_view verify_level_text(VerifyLevel level);

struct TlsClientOptions {
  VerifyLevel verify = VerifyLevel::full;
  bool default_trust = true;  // the system's CA store
  std::string ca_dir;         // hashed CA directory (c_rehash layout)
  std::string ca_file;        // PEM bundle
  std::string key_file;       // client key and certificate, both or neither
  std::string cert_file;
};

class TlsContext {
public:
  // nullptr with the reason in `error` on failure.
  static std::shared_ptr<TlsContext> server(const std::string& key_file, const std::string& cert_file,
                                            const std::string& ca_dir, std::string& error);
  static std::shared_ptr<TlsContext> client(const TlsClientOptions& options, std::string& error);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // Adds a trusted CA directory or PEM file. On a server this also makes a client certificate
  // from those CAs required.
  bool set_ca_dir(const std::string& dir, std::string& error);
  bool add_ca_file(const std::string& file, std::string& error);

  bool is_server() const { return server_; }
  VerifyLevel verify_level() const { return verify_; }
  ssl_ctx_st* native() const { return ctx_; }

private:
  TlsContext(ssl_ctx_st* ctx, bool server, VerifyLevel verify);
  void require_client_certificate();
  ssl_ctx_st* ctx_;
  bool server_;
  VerifyLevel verify_;
};

// The text of the oldest OpenSSL error of this thread (the queue is cleared), or `fallback`.
std::string openssl_error_text(const std::string& fallback);

}  // namespace base
