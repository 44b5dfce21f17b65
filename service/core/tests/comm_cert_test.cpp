// The listener's certificate: the file checks, the search, the INI rules and the generated pair.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/tests/temp_folder.h"
#include "base/paths.h"
#include "base/tls_context.h"
#include "service/core/comm_cert.h"

namespace {

using base::testing::TempFolder;
namespace fs = std::filesystem;

// A real pair, made once for the tests that only need files to exist.
class Pair : public ::testing::Environment {
public:
  // Runs once, before the first test. The generated certificate and key text are kept so that
  // Resolve can copy a real pair into its INI folder.
  void SetUp() override {
    comm_cert_files_t files;
    std::string error;
    ASSERT_TRUE(comm_cert_generate(folder.path(), "test.example", files, error)) << error;
    cert = folder.read("server.cert");
    key = folder.read("server.key");
  }
  // Static inline members belong to the class, not to an object. The folder therefore lives until
  // the program exits, and the generated files stay in place for every test.
  static inline TempFolder folder;
  static inline std::string cert;
  static inline std::string key;
};
// The pointer is kept in a namespace-scope constant so that registration happens during static
// initialisation, before the tests run. gtest owns the environment from then on.
const auto* const pair_env = ::testing::AddGlobalTestEnvironment(new Pair);

// "DNS:name" / "IP:address" entries, and the subject, of a PEM certificate.
struct CertText {
  std::string subject;
  std::vector<std::string> alt_names;
};

// Reads the first PEM certificate in the text. When parsing fails, the subject and names come back
// empty, so the caller's EXPECTs fail instead of crashing. IP entries are recorded by address
// length only: 4 bytes for IPv4, 16 for IPv6. The test thereby checks the address family, not the
// value.
CertText describe(const std::string& pem) {
  CertText out;
  // The memory BIO reads the string's bytes in place, read-only. `pem` outlives the BIO because
  // the BIO is freed when this function returns.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return out;
  char subject[256];
  // Produces the "/CN=.../O=..." form that the test compares against. Longer names are cut at 256
  // bytes.
  X509_NAME_oneline(X509_get_subject_name(cert.get()), subject, sizeof subject);
  out.subject = subject;
  // Null when the certificate has no subject-alt-name extension. The `names &&` test in the loop
  // covers that case.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      // A DNS entry is an ASN.1 IA5String, and its bytes are used as a C string here.
      out.alt_names.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName))));
    } else if (n->type == GEN_IPADD) {
      out.alt_names.push_back("IP:" + std::to_string(ASN1_STRING_length(n->d.iPAddress)) + " bytes");
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

TEST(CommCert, CheckSslFile) {
  TempFolder tmp;
  tmp.write("server.cert", "x");
  std::string error;

  // The one-argument form is expected to return the tidied path: "//sub/../" disappears, so the
  // result equals the plain file path. The two-argument form joins the folder and the file name.
  EXPECT_EQ(v_check_ssl_file(tmp.path() + "//sub/../server.cert", error), tmp.file("server.cert"));
  EXPECT_EQ(v_check_ssl_file(tmp.path(), "server.cert", error), tmp.file("server.cert"));

  // A row with `path` set calls the one-argument form. An empty string counts as set: "empty path"
  // calls v_check_ssl_file("", error). Only nullopt selects the (dir, file) form.
  const struct {
    const char* name;
    std::optional<std::string> path;  // the one-argument form; none: (dir, file)
    std::string dir, file;
    std::string error;
  } failures[] = {
      {"empty path", std::string(), "", "", "Internal misuse"},
      {"no file name", std::nullopt, tmp.path(), "", "Internal misuse"},
      {"no folder", std::nullopt, "", "server.cert", "Internal misuse"},
      {"missing", tmp.file("nope"), "", "", "SSL FILE: '" + tmp.file("nope") + "' does not exist"},
      {"missing, joined", std::nullopt, tmp.path(), "nope", "SSL FILE: '" + tmp.file("nope") + "' does not exist"},
      {"unknown user's home", std::string("~no_such_user_vt/server.cert"), "", "",
       "SSL FILE: Failed to get absolute path for '~no_such_user_vt/server.cert'"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    // Cleared before each call so that a row is judged on its own error text alone.
    error.clear();
    const auto found = f.path ? v_check_ssl_file(*f.path, error) : v_check_ssl_file(f.dir, f.file, error);
    EXPECT_FALSE(found);
    EXPECT_EQ(error, f.error);
  }

  // Mode 0 leaves the file present but unreadable. Root can still read it, so the check only runs
  // for other users.
  if (::geteuid() != 0) {  // root reads every file
    ::chmod(tmp.file("server.cert").c_str(), 0);
    EXPECT_FALSE(v_check_ssl_file(tmp.file("server.cert"), error));
    EXPECT_EQ(error, "SSL FILE: '" + tmp.file("server.cert") + "' cannot be read");
  }
}

TEST(CommCert, FindTakesTheFirstFolderWithARegularFile) {
  TempFolder a, b, c;
  // A folder named server.cert must be passed over. The search then reaches b, because only
  // regular files count.
  fs::create_directory(a.file("server.cert"));  // not a regular file
  b.write("server.cert", "b");
  c.write("server.cert", "c");
  c.write("server.key", "c");
  const std::vector<std::string> dirs = {a.path() + "/missing", a.path(), b.path(), c.path()};
  // Each name is searched for separately: the certificate comes from b, and the key from c, the
  // first folder that has one.
  EXPECT_EQ(v_find_ssl_file("server.cert", dirs), b.file("server.cert"));
  EXPECT_EQ(v_find_ssl_file("server.key", dirs), c.file("server.key"));
  EXPECT_EQ(v_find_ssl_file("other", dirs), std::nullopt);
  EXPECT_EQ(v_find_ssl_file("server.cert", {}), std::nullopt);
}

TEST(CommCert, Resolve) {
  TempFolder ini, user, system, program, gen;
  // A real pair is kept in the INI folder. Files placed in the search folders hold only "x", so
  // those rows check paths, not contents.
  ini.write("c.pem", Pair::cert);
  ini.write("k.pem", Pair::key);
  struct Case {
    const char* name;
    std::string ssl_cert, ssl_key;
    std::vector<std::pair<const TempFolder*, std::string>> files;  // written into the search folders
    std::string error;                                            // empty: success
    std::string cert, key;                                        // expected on success
  };
  // Both paths are taken from the INI when both are set, even when the search folders also hold a
  // pair. The certificate is checked before the key. In the search rows, a file found without its
  // partner in any folder is an error that names the folder where the lone file was found. A pair
  // split across two folders is accepted.
  const Case cases[] = {
      {"both from the INI", ini.file("c.pem"), ini.file("k.pem"), {{&user, "server.cert"}, {&user, "server.key"}}, "",
       ini.file("c.pem"), ini.file("k.pem")},
      {"INI certificate missing (checked first)", ini.file("none"), ini.file("none"), {},
       "ssl_cert specified in INI does not exist: SSL FILE: '" + ini.file("none") + "' does not exist"},
      {"INI key missing", ini.file("c.pem"), ini.file("none"), {},
       "ssl_key specified in INI does not exist: SSL FILE: '" + ini.file("none") + "' does not exist"},
      {"INI certificate alone", ini.file("c.pem"), "", {}, "Both ssl_cert and ssl_key must be specified in INI"},
      {"INI key alone", "", ini.file("k.pem"), {}, "Both ssl_cert and ssl_key must be specified in INI"},
      {"search: from different folders", "", "", {{&system, "server.cert"}, {&program, "server.key"}}, "",
       system.file("server.cert"), program.file("server.key")},
      {"search: the first folder wins", "", "",
       {{&user, "server.cert"}, {&user, "server.key"}, {&system, "server.cert"}, {&system, "server.key"}}, "",
       user.file("server.cert"), user.file("server.key")},
      {"search: key alone", "", "", {{&system, "server.key"}},
       "Both ssl cert and ssl key must exist in '" + system.path() + "'"},
      {"search: certificate alone", "", "", {{&program, "server.cert"}},
       "Both ssl cert and ssl key must exist in '" + program.path() + "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The search folders are shared by every row, so they are emptied first. The INI folder is
    // left as it is.
    for (const TempFolder* f : {&user, &system, &program}) {
      fs::remove(f->file("server.cert"));
      fs::remove(f->file("server.key"));
    }
    for (const auto& [folder, name] : c.files) folder->write(name, "x");
    comm_cert_settings_t s;
    s.ssl_cert = c.ssl_cert;
    s.ssl_key = c.ssl_key;
    s.search_dirs = {user.path(), system.path(), program.path()};
    // A generation folder is given, so a row that made a pair would leave files there for the
    // check below.
    s.generate_dir = gen.path();
    s.fqdn = "test.example";
    comm_cert_files_t files;
    std::string error;
    const bool ok = comm_cert_resolve(s, files, error);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(ok, c.error.empty());
    if (ok) {
      EXPECT_EQ(files.cert, c.cert);
      EXPECT_EQ(files.key, c.key);
    }
    // No row, successful or failing, makes a new pair. A half-found pair is reported as an error;
    // it does not trigger generation.
    EXPECT_TRUE(gen.names().empty());  // nothing generated
  }
}

TEST(CommCert, GeneratedOnceThenFound) {
  TempFolder home;
  // The folder does not exist yet. Generation must create both "cfg" and "cfg/Vantrel".
  const std::string dir = home.path() + "/cfg/Vantrel";
  comm_cert_settings_t s;
  // The generation folder is also the first search folder. The second resolve therefore finds what
  // the first one made.
  s.search_dirs = {dir, home.path() + "/etc"};
  s.generate_dir = dir;
  s.fqdn = "pos.example.com";

  comm_cert_files_t files;
  std::string error;
  ASSERT_TRUE(comm_cert_resolve(s, files, error)) << error;
  EXPECT_EQ(files.cert, dir + "/server.cert");
  EXPECT_EQ(files.key, dir + "/server.key");
  // Each folder level that generation creates is private to the owner, and so is each file, the
  // certificate included.
  EXPECT_EQ(home.mode(home.path() + "/cfg"), 0700);
  EXPECT_EQ(home.mode(dir), 0700);
  EXPECT_EQ(home.mode(files.key), 0600);
  EXPECT_EQ(home.mode(files.cert), 0600);

  std::string cert_pem, why;
  ASSERT_TRUE(base::read_file(files.cert, cert_pem));
  const CertText text = describe(cert_pem);
  EXPECT_EQ(text.subject, "/CN=pos.example.com/O=Vantrel");
  // The names are: the fully qualified domain name, two localhost names, one IPv4 address and one
  // IPv6 address (checked by length).
  EXPECT_EQ(text.alt_names, (std::vector<std::string>{"DNS:pos.example.com", "DNS:localhost",
                                                      "DNS:localhost.localdomain", "IP:4 bytes", "IP:16 bytes"}));
  // The generated key and certificate must load as a TLS server's pair.
  EXPECT_TRUE(base::TlsContext::server(files.key, files.cert, {}, why)) << why;

  // The next start finds the pair and leaves it as it is.
  comm_cert_files_t again;
  ASSERT_TRUE(comm_cert_resolve(s, again, error)) << error;
  EXPECT_EQ(again.cert, files.cert);
  std::string cert_after;
  ASSERT_TRUE(base::read_file(files.cert, cert_after));
  // Identical bytes show that the second start found the pair and did not write a new one.
  EXPECT_EQ(cert_after, cert_pem);
}

// A start stopped while it wrote the pair left temporary copies beside the files (the key's holds
// the secret key): they go when the pair is made.
TEST(CommCert, GenerationRemovesTemporaryCopiesLeftByAStoppedWrite) {
  TempFolder dir;
  // These names follow the pattern of the temporary copies: a dot, the file's name, a dot and a
  // random suffix.
  for (const char* name : {".server.key.Ab12Cd", ".server.cert.x9Y8z7"}) dir.write(name, "left by a crash");
  comm_cert_files_t files;
  std::string error;
  ASSERT_TRUE(comm_cert_generate(dir.path(), "h", files, error)) << error;
  // Only the finished pair is left, so both leftover copies, including the one holding a key, were
  // removed.
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"server.cert", "server.key"}));
}

TEST(CommCert, GenerationFailures) {
  TempFolder tmp;
  tmp.write("file", "x");
  // A folder standing where server.cert would go makes writing the certificate fail. In keydir the
  // certificate can be written and only the key fails.
  fs::create_directories(tmp.file("certdir/server.cert/x"));
  fs::create_directories(tmp.file("keydir/server.key/x"));
  const struct {
    const char* name;
    // No folder given stands for a per-user configuration folder that could not be found.
    std::optional<std::string> dir;
    std::string error;
  } cases[] = {
      {"no per-user folder", std::nullopt, "SSL INIT: Failed to get absolute path for '$XDG_CONFIG_HOME/Vantrel'."},
      {"folder under a file", tmp.file("file/Vantrel"), "SSL INIT: Failed to create directory '" + tmp.file("file/Vantrel") + "'"},
      {"certificate cannot be written", tmp.file("certdir"),
       "SSL INIT: Failed to write server.cert at '" + tmp.file("certdir") + "'"},
      {"key cannot be written", tmp.file("keydir"), "SSL INIT: Failed to write server.key at '" + tmp.file("keydir") + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    comm_cert_files_t files;
    std::string error;
    EXPECT_FALSE(comm_cert_generate(c.dir, "h", files, error));
    EXPECT_EQ(error, c.error);
  }
  // The certificate written before the key failed is removed again.
  EXPECT_FALSE(fs::exists(tmp.file("keydir/server.cert")));
}

}  // namespace
