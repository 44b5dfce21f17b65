// Test and benchmark support: a self-signed key and certificate for "localhost" / 127.0.0.1,
// written once per process into a private temporary folder that goes away at exit.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/certificate.h"

namespace base::testing {

struct SelfSignedFiles {
  std::string key, cert;

  SelfSignedFiles() {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("vantrel-selfsigned-" + std::to_string(::getpid()));
    std::string err;
    make_private_directories(dir.string(), err);
    CertificateRequest req;
    req.common_name = "localhost";
    req.alt_names = {{SubjectAltName::Kind::ip, "127.0.0.1"}};
    GeneratedCertificate gen;
    generate_self_signed(req, gen, err);
    key = (dir / "k.pem").string();
    cert = (dir / "c.pem").string();
    write_private_file(key, gen.key_pem, err);
    write_private_file(cert, gen.certificate_pem, err);
  }
  ~SelfSignedFiles() { std::filesystem::remove_all(std::filesystem::path(key).parent_path()); }
};

// The process's one set, made on first use.
inline const SelfSignedFiles& self_signed_files() {
  static SelfSignedFiles files;
  return files;
}

}  // namespace base::testing
