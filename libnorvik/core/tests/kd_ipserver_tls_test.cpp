// The TLS device server as a stranger on the network meets it: which TLS it speaks, and whom it
// takes when a CA folder is configured. Real TLS sockets on loopback; a dial-in is taken when
// the server goes on to identify it (the test driver's "SERIAL" request comes back).

#include "base/testing/self_signed_files.h"
#include "base/testing/test_pki.h"
#include "base/testing/tls_probe.h"
#include "kd_test_driver.h"
#include "libnorvik/core/kd_ipserver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using base::testing::TlsProbe;
constexpr KD_dev_type_t kRba = KD_DEV_TYPE_INGENICO_RBA;

class IpServerTlsTest : public ::testing::Test {
protected:
  void SetUp() override {
    kdtest::config() = kdtest::DriverConfig{};
    kdtest::config().timeout_ms = 1000;  // identification of a probe that never answers ends soon
    kdtest::install_driver();
    KD_init();
    KD_ipserver_set_heartbeat_ms(0);
  }
  void TearDown() override {
    KD_deinit();
    kdtest::remove_driver();
  }

  // Starts the TLS listener; its port.
  std::uint16_t start(const std::string& ca_dir) {
    const auto& files = base::testing::self_signed_files();
    std::string error;
    EXPECT_EQ(KD_ipserver_tls_start(kRba, 0, 1, files.key, files.cert, ca_dir, &error), 1) << error;
    const auto ports = KD_ipserver_ports(kRba);
    return ports.empty() ? 0 : ports.back();
  }

  // Whether the registry lets go of every client; the server closes a refused dial-in at once
  // and an unidentified one when identification gives up.
  static bool no_clients_left() {
    for (int i = 0; i < 2000; ++i) {
      if (KD_ipserver_counts().clients == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

// With a CA folder only a terminal presenting a certificate from it is identified; one with no
// certificate is refused like one whose certificate another CA signed.
TEST_F(IpServerTlsTest, CaFolderRequiresAClientCertificateFromIt) {
  const auto& pki = base::testing::test_pki();
  ASSERT_EQ(pki.error, "");
  const std::uint16_t port = start(pki.ca_dir);
  ASSERT_NE(port, 0);
  const struct {
    const char* name;
    std::string key, cert;
    bool taken;
  } cases[] = {
      {"no certificate", "", "", false},
      {"certificate from the CA", pki.client_key, pki.client_cert, true},
      {"certificate from another CA", pki.stranger_key, pki.stranger_cert, false},
  };
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (version == TLS1_3_VERSION ? ", TLS 1.3" : ", TLS 1.2"));
      const auto r = base::testing::tls_probe(
          port, TlsProbe{.min_version = version, .max_version = version, .key_file = c.key, .cert_file = c.cert});
      EXPECT_EQ(r.answered, c.taken);
      if (c.taken) {
        EXPECT_NE(r.first.find("SERIAL"), std::string::npos) << r.first;
      }
      EXPECT_TRUE(no_clients_left());
    }
  }
}

// Without a CA folder no certificate is asked for.
TEST_F(IpServerTlsTest, WithoutACaFolderNoCertificateIsNeeded) {
  const std::uint16_t port = start("");
  ASSERT_NE(port, 0);
  const auto r = base::testing::tls_probe(port, TlsProbe{});
  EXPECT_TRUE(r.answered);
  EXPECT_NE(r.first.find("SERIAL"), std::string::npos) << r.first;
}

// The servers' TLS policy (see kTlsPolicyCases).
TEST_F(IpServerTlsTest, OnlyForwardSecretAeadSuites) {
  const std::uint16_t port = start("");
  ASSERT_NE(port, 0);
  for (const auto& c : base::testing::kTlsPolicyCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::testing::tls_probe(port, base::testing::policy_probe(c)).answered, c.taken);
  }
}

}  // namespace
