/*
 * Tests making a self-signed certificate and storing it privately. make_private_directories
 * creates each missing level with mode 0700. generate_self_signed returns PEM certificate and key,
 * write_private_file stores each with mode 0600, and TlsContext::server must load the pair. The
 * certificate is then parsed with OpenSSL to check the subject, alternative names, key size and
 * validity. Each test works under a temporary directory named with the process id and removes it
 * at the end.
 */
#include "base/certificate.h"
#include "base/tls_context.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;

// Keeps only the permission bits, dropping the file type, so a regular file of mode 0100600 gives
// 0600. A failed stat fails the test and returns 0.
unsigned mode_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(Certificate, GeneratedCertificateHasSubjectSansAndLoadsBack) {
  // The process id keeps test runs that happen at the same time apart.
  const fs::path root = fs::temp_directory_path() / ("base-cert-test-" + std::to_string(::getpid()));
  const std::string dir = (root / "a" / "b").string();
  std::string err;
  ASSERT_TRUE(base::make_private_directories(dir, err)) << err;
  // The intermediate level is made private too, not only the last one.
  EXPECT_EQ(mode_of((root / "a").string()), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);

  base::CertificateRequest req;
  req.common_name = "host.example.test";
  req.organisation = "Vantrel";
  req.alt_names = {{base::SubjectAltName::Kind::dns, "host.example.test"},
                   {base::SubjectAltName::Kind::dns, "localhost"},
                   {base::SubjectAltName::Kind::ip, "127.0.0.1"},
                   {base::SubjectAltName::Kind::ip, "::1"}};
  base::GeneratedCertificate gen;
  ASSERT_TRUE(base::generate_self_signed(req, gen, err)) << err;
  const std::string key = dir + "/server.key";
  const std::string cert = dir + "/server.cert";
  ASSERT_TRUE(base::write_private_file(cert, gen.certificate_pem, err)) << err;
  ASSERT_TRUE(base::write_private_file(key, gen.key_pem, err)) << err;
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(cert), 0600u);

  std::shared_ptr<base::TlsContext> ctx = base::TlsContext::server(key, cert, "", err);
  EXPECT_NE(ctx, nullptr) << err;

  // The BIO reads the PEM text in memory. The X509 it yields is freed further down.
  BIO* bio = BIO_new_mem_buf(gen.certificate_pem.data(), static_cast<int>(gen.certificate_pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(x, nullptr);
  char subject[256];
  X509_NAME_oneline(X509_get_subject_name(x), subject, sizeof subject);
  // X509_NAME_oneline lists the fields in order, here CN then O.
  EXPECT_EQ(std::string(subject), "/CN=host.example.test/O=Vantrel");
  // These checks return 1 on a match. "other.example.test" is not among the names, so it must not
  // match.
  EXPECT_EQ(X509_check_host(x, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(x, "::1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(x, "127.0.0.1", 0), 1);
  EXPECT_NE(X509_check_host(x, "other.example.test", 0, 0, nullptr), 1);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(x)), 2048);
  // Ten years of 365 days.
  int days = 0, secs = 0;
  // ASN1_TIME_diff splits the validity into whole days plus leftover seconds; only the days are
  // checked.
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x));
  EXPECT_EQ(days, 3650);
  X509_free(x);
  fs::remove_all(root);
}

// A key file is written through a temporary file no one can guess or plant beforehand, and ends
// readable by its owner alone even where it replaces a file others could read.
TEST(Certificate, PrivateFilesCannotBeRedirectedAndEndPrivate) {
  const fs::path root = fs::temp_directory_path() / ("base-cert-write-" + std::to_string(::getpid()));
  fs::create_directories(root);
  const std::string key = (root / "server.key").string();
  const std::string elsewhere = (root / "elsewhere").string();
  // Links where a writer with a name of its own choosing (the target's plus the process id)
  // would put its temporary file, pointing at a file another program would then read.
  for (const std::string& name : {key + ".tmp" + std::to_string(::getpid()), key + ".tmp"}) {
    fs::create_symlink(elsewhere, name);
  }
  {
    std::ofstream readable(key);
    readable << "old";
  }
  // The old file starts as 0644, so the test shows that the mode is tightened, not just kept.
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  std::string err;
  ASSERT_TRUE(base::write_private_file(key, "secret", err)) << err;
  // If either link had been followed, "elsewhere" would now exist.
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_EQ(mode_of(key), 0600u);
  std::ifstream written(key);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "secret");
  fs::remove_all(root);
}

// The error text must name the path. An empty path and a path under /proc are both refused.
TEST(Certificate, WriteFailuresAreReported) {
  std::string err;
  EXPECT_FALSE(base::write_private_file("/nonexistent-dir/x.key", "k", err));
  EXPECT_NE(err.find("/nonexistent-dir/x.key"), std::string::npos);
  EXPECT_FALSE(base::make_private_directories("", err));
  EXPECT_FALSE(base::make_private_directories("/proc/self/no/such", err));
}

}  // namespace
