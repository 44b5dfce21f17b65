#include "base/tls_context.h"

#include "base/text.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>

namespace base {

namespace {

struct LevelName {
  VerifyLevel level;
  std::string_view text;
};

constexpr std::array<LevelName, 4> kLevels{{
    {VerifyLevel::none, "none"},    // nothing checked
    {VerifyLevel::cert, "cert"},    // chain only
    {VerifyLevel::fuzzy, "fuzzy"},  // chain and host name, wildcards allowed
    {VerifyLevel::full, "full"},    // chain and exact host name
}};

}  // namespace

std::optional<VerifyLevel> verify_level_from_text(std::string_view text) {
  for (const auto& row : kLevels) {
    if (iequals(text, row.text)) return row.level;
    if (text.size() == 1 && text[0] - '0' == static_cast<int>(row.level)) return row.level;
  }
  return std::nullopt;
}

std::string_view verify_level_text(VerifyLevel level) {
  for (const auto& row : kLevels) {
    if (row.level == level) return row.text;
  }
  return "unknown";
}

std::string openssl_error_text(const std::string& fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

TlsContext::TlsContext(ssl_ctx_st* ctx, bool server, VerifyLevel verify)
    : ctx_(ctx), server_(server), verify_(verify) {}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

namespace {

// The one policy of every server of ours (the POS port and the device servers): TLS 1.2 or
// newer (new_ctx), and on TLS 1.2 only forward-secret AEAD suites, ECDHE with AES-GCM or
// ChaCha20-Poly1305: no RSA key exchange, no CBC, no SHA-1 MAC. The TLS 1.3 suites are all of
// that kind and stay as they are.
constexpr const char* kServerTls12Suites = "ECDHE+AESGCM:ECDHE+CHACHA20";

SSL_CTX* new_ctx(bool server, std::string& error) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (ctx == nullptr) {
    error = openssl_error_text("Cannot create TLS context");
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Writes go out in pieces as the socket takes them, from a buffer that may move.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Many terminals close without close_notify; that is an ordinary end, not an attack on
  // a length-delimited protocol.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  return ctx;
}

}  // namespace

std::shared_ptr<TlsContext> TlsContext::server(const std::string& key_file, const std::string& cert_file,
                                               const std::string& ca_dir, std::string& error) {
  ERR_clear_error();
  SSL_CTX* ctx = new_ctx(true, error);
  if (ctx == nullptr) return nullptr;
  std::shared_ptr<TlsContext> result(new TlsContext(ctx, true, VerifyLevel::none));
  if (SSL_CTX_set_cipher_list(ctx, kServerTls12Suites) != 1) {
    error = "Cannot choose the TLS 1.2 cipher suites: " + openssl_error_text("none available");
    return nullptr;
  }
  // Resuming a session whose client certificate was checked needs a context to file the
  // session under; without one OpenSSL fails the resumption once client checks are on.
  static constexpr unsigned char kSessionContext[] = "vantrel-server";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
    error = "Cannot load certificate '" + cert_file + "': " + openssl_error_text("unreadable");
    return nullptr;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    error = "Cannot load key '" + key_file + "': " + openssl_error_text("unreadable");
    return nullptr;
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    error = "Key '" + key_file + "' does not match certificate '" + cert_file + "'";
    ERR_clear_error();
    return nullptr;
  }
  if (!ca_dir.empty() && !result->set_ca_dir(ca_dir, error)) return nullptr;
  return result;
}

std::shared_ptr<TlsContext> TlsContext::client(const TlsClientOptions& options, std::string& error) {
  ERR_clear_error();
  SSL_CTX* ctx = new_ctx(false, error);
  if (ctx == nullptr) return nullptr;
  std::shared_ptr<TlsContext> result(new TlsContext(ctx, false, options.verify));
  if (options.default_trust && SSL_CTX_set_default_verify_paths(ctx) != 1) {
    error = "Cannot load the system's trusted certificates: " + openssl_error_text("unknown");
    return nullptr;
  }
  if (!options.ca_dir.empty() && !result->set_ca_dir(options.ca_dir, error)) return nullptr;
  if (!options.ca_file.empty() && !result->add_ca_file(options.ca_file, error)) return nullptr;
  if (options.key_file.empty() != options.cert_file.empty()) {
    error = "Client key and certificate must be given together";
    return nullptr;
  }
  if (!options.cert_file.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx, options.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, options.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
      error = "Cannot load client key and certificate: " + openssl_error_text("unreadable");
      return nullptr;
    }
  }
  SSL_CTX_set_verify(ctx, options.verify == VerifyLevel::none ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  return result;
}

bool TlsContext::set_ca_dir(const std::string& dir, std::string& error) {
  ERR_clear_error();
  if (SSL_CTX_load_verify_locations(ctx_, nullptr, dir.c_str()) != 1) {
    error = "Cannot use CA directory '" + dir + "': " + openssl_error_text("unreadable");
    return false;
  }
  require_client_certificate();
  return true;
}

bool TlsContext::add_ca_file(const std::string& file, std::string& error) {
  ERR_clear_error();
  if (SSL_CTX_load_verify_locations(ctx_, file.c_str(), nullptr) != 1) {
    error = "Cannot use CA file '" + file + "': " + openssl_error_text("unreadable");
    return false;
  }
  require_client_certificate();
  return true;
}

void TlsContext::require_client_certificate() {
  // A server given trusted CAs takes only clients with a certificate from them: a client that
  // offers none is refused like one with a wrong one. A client's checks are its verify level's.
  if (server_) SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
}

}  // namespace base
