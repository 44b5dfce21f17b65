// Self-signed certificates for the TLS server, and the private files they are kept in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace base {

struct SubjectAltName {
  enum class Kind { dns, ip };
  Kind kind;
  std::string value;
};

struct CertificateRequest {
  std::string common_name;
  std::string organisation;
  std::vector<SubjectAltName> alt_names;
  std::int64_t valid_seconds = 315360000;  // ten years of 365 days
  int key_bits = 2048;
};

// PEM texts; the key is wiped when the object goes.
struct GeneratedCertificate {
  std::string certificate_pem;
  std::string key_pem;
  GeneratedCertificate() = default;
  GeneratedCertificate(const GeneratedCertificate&) = delete;
  GeneratedCertificate& operator=(const GeneratedCertificate&) = delete;
  ~GeneratedCertificate();
};

// An RSA key and a self-signed X.509 v3 certificate for it. False with `error` on failure.
bool generate_self_signed(const CertificateRequest& request, GeneratedCertificate& out, std::string& error);

// Creates `path` and its missing parents with mode 0700 (make_dirs).
bool make_private_directories(const std::string& path, std::string& error);

// Writes `data` to `path` with mode 0600, whatever mode a file it replaces had, through
// write_file_atomic: a reader never sees half a file, and a crash leaves the old file or the new.
// The temporary copies that such a crash left beside `path` are removed first
// (remove_stale_temp_files). A short write is an error.
bool write_private_file(const std::string& path, const std::string& data, std::string& error);

}  // namespace base
