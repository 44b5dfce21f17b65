// Test support: a small PKI for client-certificate checks, made once per process in a private
// temporary folder that goes away at exit.
//
//   ca_dir                      a hashed CA folder (<subject hash>.0, the layout OpenSSL looks CAs
//                               up in) holding the test CA
//   client_key, client_cert     a client certificate the test CA signed (clientAuth)
//   stranger_key, stranger_cert a client certificate of the same shape signed by another CA,
//                               which the folder does not hold
//
// EC P-256 keys, so that making them stays quick under the sanitizers.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "base/certificate.h"

namespace base::testing {

namespace pki_detail {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// The first step that failed, "" while all went well.
struct Steps {
  std::string failed;
  void check(bool ok, const char* what) {
    if (!ok && failed.empty()) failed = what;
  }
};

inline void add_extension(Steps& steps, X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  steps.check(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "extension");
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by `issuer_key` (itself when `issuer` is null).
inline Cert make_cert(Steps& steps, const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                      long serial) {
  Cert cert(X509_new());
  steps.check(cert != nullptr && key != nullptr && issuer_key != nullptr, "certificate");
  if (!steps.failed.empty()) return nullptr;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  X509* signer = issuer ? issuer : cert.get();
  if (ca) {
    add_extension(steps, cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(steps, cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(steps, cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    add_extension(steps, cert.get(), signer, NID_ext_key_usage, "clientAuth");
  }
  steps.check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signing");
  return cert;
}

inline Key make_key(Steps& steps) {
  Key key(EVP_EC_gen("P-256"));
  steps.check(key != nullptr, "key");
  return key;
}

inline std::string pem_of(Steps& steps, EVP_PKEY* key, X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  const bool ok = bio && (key ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1
                              : cert && PEM_write_bio_X509(bio.get(), cert) == 1);
  steps.check(ok, "PEM");
  if (!ok) return {};
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

inline void write(Steps& steps, const std::string& path, const std::string& data) {
  std::string error;
  steps.check(write_private_file(path, data, error), "writing a file");
}

}  // namespace pki_detail

struct TestPki {
  std::string dir, ca_dir;
  std::string client_key, client_cert;
  std::string stranger_key, stranger_cert;
  std::string error;  // the step that failed; "" when the files are there

  TestPki() {
    using namespace pki_detail;
    namespace fs = std::filesystem;
    dir = (fs::temp_directory_path() / ("vantrel-test-pki-" + std::to_string(::getpid()))).string();
    ca_dir = dir + "/ca";
    client_key = dir + "/client.key";
    client_cert = dir + "/client.cert";
    stranger_key = dir + "/stranger.key";
    stranger_cert = dir + "/stranger.cert";
    Steps steps;
    std::string why;
    steps.check(make_private_directories(ca_dir, why), "folders");

    const Key ca_key = make_key(steps), other_key = make_key(steps);
    const Key client = make_key(steps), stranger = make_key(steps);
    const Cert ca = make_cert(steps, "Vantrel Test CA", ca_key.get(), nullptr, ca_key.get(), true, 1);
    const Cert other = make_cert(steps, "Another CA", other_key.get(), nullptr, other_key.get(), true, 1);
    const Cert signed_client = make_cert(steps, "terminal-client", client.get(), ca.get(), ca_key.get(), false, 2);
    const Cert signed_stranger =
        make_cert(steps, "terminal-client", stranger.get(), other.get(), other_key.get(), false, 2);
    if (steps.failed.empty()) {
      char hashed[16];
      std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(ca.get()));
      write(steps, ca_dir + "/" + hashed, pem_of(steps, nullptr, ca.get()));
      write(steps, client_key, pem_of(steps, client.get(), nullptr));
      write(steps, client_cert, pem_of(steps, nullptr, signed_client.get()));
      write(steps, stranger_key, pem_of(steps, stranger.get(), nullptr));
      write(steps, stranger_cert, pem_of(steps, nullptr, signed_stranger.get()));
    }
    if (!steps.failed.empty()) error = "test PKI: " + steps.failed;
  }
  ~TestPki() { std::filesystem::remove_all(dir); }
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;
};

// The process's one set, made on first use.
inline const TestPki& test_pki() {
  static const TestPki pki;
  return pki;
}

}  // namespace base::testing
