/*
 * Generates an RSA key and a self-signed certificate with OpenSSL, and writes secrets to
 * owner-only files. generate_self_signed builds the certificate in checked steps, then signs it
 * and encodes both objects as PEM through memory BIOs. It sets the public key before adding
 * extensions, because the subject key identifier is hashed from that key. OpenSSL objects sit in
 * unique_ptr aliases, so every early return frees them. The key text ends up in
 * GeneratedCertificate, whose destructor wipes it.
 */
#include "base/certificate.h"

#include "base/paths.h"
#include "base/text.h"
#include "base/tls_context.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <memory>

namespace base {

namespace {

// Adapts an OpenSSL free function to unique_ptr's deleter interface, so each alias frees with its
// matching call.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// Copies what a memory BIO holds; a BIO with no data gives an empty string.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// An empty value adds no entry and counts as success, so optional fields can be passed
// unconditionally.
bool add_name(X509_NAME* name, const char* field, const std::string& value) {
  if (value.empty()) return true;
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                                    -1, -1, 0) == 1;
}

// The context names the certificate as both issuer and subject, which value texts such as "hash"
// are resolved against.
bool add_ext(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

}  // namespace

GeneratedCertificate::~GeneratedCertificate() { secure_wipe(key_pem); }

bool generate_self_signed(const CertificateRequest& request, GeneratedCertificate& out, std::string& error) {
  // Empties OpenSSL's error queue, so messages built below do not pick up errors left by earlier
  // calls.
  ERR_clear_error();
  KeyPtr key(EVP_RSA_gen(static_cast<unsigned>(request.key_bits)));
  if (!key) {
    error = "Cannot generate RSA key: " + openssl_error_text("unknown");
    return false;
  }
  CertPtr cert(X509_new());
  // Version value 2 means X.509 v3, which the extensions added later require.
  if (!cert || X509_set_version(cert.get(), 2) != 1) {
    error = "Cannot create certificate: " + openssl_error_text("unknown");
    return false;
  }
  // A random positive 63-bit serial: certificates made on two machines must not collide.
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the big-endian value below 2^63, so the serial is positive.
  serial[0] &= 0x7F;
  std::uint64_t serial_value = 0;
  for (unsigned char b : serial) serial_value = serial_value << 8 | b;
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial_value);
  // The certificate is valid from now until request.valid_seconds later.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(request.valid_seconds));
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The issuer is set to the subject name because the certificate signs itself.
  if (!add_name(name, "CN", request.common_name) || !add_name(name, "O", request.organisation) ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1) {
    error = "Cannot set certificate name: " + openssl_error_text("unknown");
    return false;
  }
  // Joins the alternative names into one comma-separated value such as "DNS:name,IP:addr".
  std::string san;
  for (const auto& alt : request.alt_names) {
    if (!san.empty()) san += ",";
    san += (alt.kind == SubjectAltName::Kind::dns ? "DNS:" : "IP:") + alt.value;
  }
  // No subject alternative name extension is added when the request lists none.
  if (!add_ext(cert.get(), NID_subject_key_identifier, "hash") ||
      (!san.empty() && !add_ext(cert.get(), NID_subject_alt_name, san))) {
    error = "Cannot add certificate extensions: " + openssl_error_text("unknown");
    return false;
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    error = "Cannot sign certificate: " + openssl_error_text("unknown");
    return false;
  }
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  // The key is written unencrypted, with no cipher and no passphrase.
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    error = "Cannot encode certificate: " + openssl_error_text("unknown");
    return false;
  }
  // out is filled only here, after every step has succeeded, so a failure leaves it untouched.
  out.certificate_pem = bio_text(cert_bio.get());
  out.key_pem = bio_text(key_bio.get());
  // The memory BIO held the key in clear.
  char* data = nullptr;
  const long n = BIO_get_mem_data(key_bio.get(), &data);
  if (n > 0) OPENSSL_cleanse(data, static_cast<std::size_t>(n));
  return true;
}

// FsStatus tests false on failure and carries the reason in its text.
bool make_private_directories(const std::string& path, std::string& error) {
  const FsStatus st = make_dirs(path, 0700);
  if (!st) error = st.text;
  return st.ok();
}

bool write_private_file(const std::string& path, const std::string& data, std::string& error) {
  // The one writer of files that hold secrets: a temporary file of its own (exclusive, unguessable
  // name) in the target's folder, synced, renamed over the target, and the folder synced. A writer
  // stopped before its rename left its copy of the secret behind: it goes now.
  remove_stale_temp_files(path);
  AtomicWriteOptions private_file;
  private_file.mode = 0600;
  private_file.keep_mode = false;  // a file it replaces may have been readable by others
  const FsStatus st = write_file_atomic(path, data, private_file);
  if (!st) error = "Cannot write '" + path + "': " + st.text;
  return st.ok();
}

}  // namespace base
