// The POS listener: the local-only rule, binding, TLS with a found or generated certificate,
// start-up failures, and the dispatcher's stand-in answering over TLS.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/resolver.h"
#include "base/tcp.h"
#include "base/testing/test_pki.h"
#include "base/testing/tls_probe.h"
#include "base/tests/temp_folder.h"
#include "base/thread.h"
#include "service/core/comm_listener.h"
#include "service/core/tests/comm_ping_dispatcher.h"
#include "service/core/tests/comm_test_client.h"
#include "service/core/xml_framing.h"

namespace {

using base::testing::TempFolder;
using comm_test::frame;
namespace fs = std::filesystem;

TEST(CommListener, LocalOnlyRule) {
  const std::string yes = "yes", no = "false", off = "0", secret = "s3cret", empty, banana = "banana";
  const struct {
    const std::string* localonly;
    const std::string* secret;
    bool local;
  } cases[] = {
      {nullptr, nullptr, true},  {nullptr, &secret, true}, {&yes, &secret, true}, {&no, nullptr, true},
      {&no, &empty, true},       {&no, &secret, false},    {&off, &secret, false},
      // Only a recognised false word opens the other interfaces.
      {&empty, &secret, true},   {&banana, &secret, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.localonly ? *c.localonly : "(none)") + " / " + (c.secret ? *c.secret : "(none)"));
    EXPECT_EQ(comm_local_only(c.localonly, c.secret), c.local);
  }
}

class CommListenerTest : public ::testing::Test {
protected:
  void TearDown() override {
    loop_.call([this] {
      listener_.reset();
      layer_.reset();
    });
    loop_.stop();
  }

  comm_listen_settings_t settings() const { return comm_test::listen_settings(user_.path(), "test.example"); }

  // Starts on the loop thread; the text of the failure, or "" when it listens.
  std::string start(const comm_listen_settings_t& s) {
    std::string error;
    loop_.call([&] {
      layer_ = std::make_unique<comm_layer_t>(loop_.loop(), dispatcher_);
      listener_ = comm_listener_t::start(loop_.loop(), *layer_, s, error);
    });
    return listener_ ? std::string() : error;
  }

  TempFolder user_;
  base::LoopThread loop_{"comm-listen"};
  comm_test::PingDispatcher dispatcher_;
  std::unique_ptr<comm_layer_t> layer_;
  std::unique_ptr<comm_listener_t> listener_;
};

TEST_F(CommListenerTest, AnswersOverTlsWithAGeneratedCertificate) {
  ASSERT_EQ(start(settings()), "");
  EXPECT_EQ(listener_->cert_files().key, user_.file("server.key"));
  EXPECT_EQ(user_.mode(user_.file("server.key")), 0600);
  ASSERT_TRUE(listener_->listening_ipv4());

  const std::string pong = frame("1", "verbiage=PONG\r\nv_errorcode=SUCCESS\r\ncode=AUTH\r\n");
  std::vector<std::string> hosts = {"127.0.0.1"};
  if (listener_->listening_ipv6()) hosts.push_back("::1");
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host);
    comm_test::Client client(host, listener_->port(), true);
    ASSERT_TRUE(client.ok());
    EXPECT_FALSE(client.tls_version().empty());
    ASSERT_TRUE(client.send(frame("1", "ping")));
    EXPECT_EQ(client.reply(), pong);
    ASSERT_TRUE(client.send(frame("1", "V_ACTION=Ping\r\n")));
    EXPECT_EQ(client.reply(), pong);
    ASSERT_TRUE(client.send(frame("2", "v_action=version\r\n")));
    EXPECT_EQ(client.reply(),
              frame("2", "v_errorcode=INVALID_USE\r\ncode=DENY\r\nverbiage=Cannot process action\r\n"));
    ASSERT_TRUE(client.send(comm_test::xml_post("3", "<v_action>ping</v_action>")));
    base::Buffer xml;
    comm_write_io_xml_kvs(xml, "3", base::Dict{{"verbiage", "PONG"}, {"v_errorcode", "SUCCESS"}, {"code", "AUTH"}});
    EXPECT_EQ(client.reply(), xml.view());
  }

  // Plain TCP gets no answer: the handshake never completes.
  comm_test::Client plain("127.0.0.1", listener_->port(), false);
  ASSERT_TRUE(plain.ok());
  ASSERT_TRUE(plain.send(frame("1", "ping")));
  EXPECT_TRUE(plain.reply(std::chrono::milliseconds(300)).empty());
}

// The servers' TLS policy (see kTlsPolicyCases): a client is taken when its ping is answered.
// A connection that sends nothing stays with the kernel and takes no place among the POS
// connections; one that begins its TLS handshake is taken and served at once.
// The kernel keeps the deferral in whole SYN-ACK retransmissions and reads back what it keeps:
// the listener's value must be one it keeps as it is, so that what is said of it holds.
TEST_F(CommListenerTest, AConnectionIsTakenOnceItsFirstBytesCame) {
  ASSERT_EQ(start(settings()), "");
  std::vector<int> deferrals;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    int listening = 0, deferral = 0;
    socklen_t len = sizeof listening;
    base::Endpoint bound;
    bound.len = sizeof bound.addr;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening == 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound.addr), &bound.len) != 0 ||
        bound.port() != listener_->port()) {
      continue;
    }
    len = sizeof deferral;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferral, &len), 0);
    deferrals.push_back(deferral);
  }
  EXPECT_EQ(deferrals.size(), listener_->listening_ipv6() ? 2u : 1u);
  for (int d : deferrals) EXPECT_EQ(d, comm_defer_accept_s);

  comm_test::Client bare("127.0.0.1", listener_->port(), false);
  ASSERT_TRUE(bare.ok());
  base::sleep_us(300000);
  std::size_t count = 0;
  loop_.call([&] { count = layer_->connection_count(); });
  EXPECT_EQ(count, 0u);

  comm_test::Client pos("127.0.0.1", listener_->port(), true);
  ASSERT_TRUE(pos.ok());
  ASSERT_TRUE(pos.send(frame("1", "ping")));
  EXPECT_EQ(pos.reply(), frame("1", "verbiage=PONG\r\nv_errorcode=SUCCESS\r\ncode=AUTH\r\n"));
  loop_.call([&] { count = layer_->connection_count(); });
  EXPECT_EQ(count, 1u);
}

TEST_F(CommListenerTest, OnlyForwardSecretAeadSuitesOnTls12) {
  ASSERT_EQ(start(settings()), "");
  for (const auto& c : base::testing::kTlsPolicyCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::testing::tls_probe(listener_->port(), base::testing::policy_probe(c, frame("1", "ping"))).answered,
              c.taken);
  }
}

// With a CA folder the POS port takes only clients presenting a certificate from it, on either
// TLS version; one with no certificate is refused like one whose certificate another CA signed.
// A session of a client it took resumes.
TEST_F(CommListenerTest, CaFolderRequiresAClientCertificateFromIt) {
  const auto& pki = base::testing::test_pki();
  ASSERT_EQ(pki.error, "");
  comm_listen_settings_t s = settings();
  s.ssl_cadir = pki.ca_dir;
  ASSERT_EQ(start(s), "");
  const std::string pong = frame("1", "verbiage=PONG\r\nv_errorcode=SUCCESS\r\ncode=AUTH\r\n");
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
      base::testing::TlsProbe probe{.min_version = version, .max_version = version, .key_file = c.key,
                                    .cert_file = c.cert, .send = frame("1", "ping")};
      const auto first = base::testing::tls_probe(listener_->port(), probe);
      EXPECT_EQ(first.answered, c.taken);
      if (!c.taken) continue;
      EXPECT_EQ(first.first, pong);
      probe.resume = first.session.get();
      const auto again = base::testing::tls_probe(listener_->port(), probe);
      EXPECT_TRUE(again.answered);
      EXPECT_TRUE(again.reused);
    }
  }
}

TEST_F(CommListenerTest, BoundPortFailsToBind) {
  // The kernel's port on 127.0.0.1 may be another test's on ::1: a new port is taken then.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string error;
    auto taken = base::TcpServer::listen(0, {"127.0.0.1"}, base::NetFamily::ipv4, error);
    ASSERT_TRUE(taken) << error;
    bool no_ipv6 = false;
    auto taken6 = base::TcpServer::listen(taken->port(), {"::1"}, base::NetFamily::ipv6, error, &no_ipv6);
    if (!taken6 && !no_ipv6 && attempt < 2) continue;
    comm_listen_settings_t s = settings();
    s.port = taken->port();
    // The message names each address and port with the reason it could not be bound.
    const std::string port = std::to_string(taken->port());
    const std::string v4 = "127.0.0.1:" + port + ": Address already in use";
    const std::string result = start(s);
    if (taken6) {
      EXPECT_EQ(result, "Failed to bind to network: [::1]:" + port + ": Address already in use; " + v4);
      EXPECT_FALSE(fs::exists(user_.file("server.cert")));  // binding comes first
    } else {
      // Without IPv6 on this machine only the IPv4 address could not be bound.
      EXPECT_EQ(result, "Failed to bind to network: " + v4);
    }
    break;
  }
}

// The port is served on both families or not at all: another program holding it on one of the
// addresses (loopback, or the wildcard when not local-only) would answer the POS there. The
// failure names the address that could not be bound, and nothing else is started.
TEST_F(CommListenerTest, APortTakenOnEitherAddressFailsTheStart) {
  const struct {
    const char* taken;   // where another program listens
    bool local_only;
    const char* named;   // the address the failure names
  } cases[] = {
      {"127.0.0.1", true, "127.0.0.1"},
      {"::1", true, "[::1]"},
      {"0.0.0.0", false, "0.0.0.0"},
      {"::", false, "[::]"},
      // The wildcard of a family covers its loopback address.
      {"127.0.0.1", false, "0.0.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.taken) + (c.local_only ? ", local only" : ", every address"));
    const bool v6 = std::string_view(c.taken).find(':') != std::string_view::npos;
    // A port of the kernel's choosing on one address may be another test's on the other one:
    // the failure then names both, and the case is tried again on a new port.
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::string error;
      auto holder =
          base::TcpServer::listen(0, {c.taken}, v6 ? base::NetFamily::ipv6 : base::NetFamily::ipv4, error);
      if (!holder && v6) break;  // no IPv6 on this machine
      ASSERT_TRUE(holder) << error;
      comm_listen_settings_t s = settings();
      s.port = holder->port();
      s.local_only = c.local_only;
      const std::string port = std::to_string(holder->port());
      const std::string failure = start(s);
      if (failure.find("; ") != std::string::npos && attempt < 2) continue;
      EXPECT_EQ(failure, "Failed to bind to network: " + std::string(c.named) + ":" + port + ": Address already in use");
      EXPECT_FALSE(fs::exists(user_.file("server.cert")));  // binding comes first
      break;
    }
  }
}

TEST_F(CommListenerTest, StartFailures) {
  TempFolder files;
  files.write("junk.pem", "not a certificate");
  comm_cert_files_t good;
  std::string error;
  ASSERT_TRUE(comm_cert_generate(files.path() + "/pair", "h", good, error)) << error;
  // Each text names the file or folder that failed; OpenSSL's own reason may follow.
  const std::string junk = files.file("junk.pem");
  const struct {
    const char* name;
    std::string cert, key, cadir;
    std::string error;
    bool openssl_reason_follows = false;
  } cases[] = {
      {"one INI key", good.cert, "", "", "Both ssl_cert and ssl_key must be specified in INI"},
      {"unusable files", junk, junk, "", "Could not load cert and key files: Cannot load certificate '" + junk + "': ",
       true},
      {"key of another certificate", good.cert, junk, "", "Could not load cert and key files: Cannot load key '" + junk + "': ",
       true},
      {"CA folder that does not exist", good.cert, good.key, files.file("none"),
       "Could not load ca files: '" + files.file("none") + "' is not a folder that can be read"},
      {"CA folder that is a file", good.cert, good.key, junk,
       "Could not load ca files: '" + junk + "' is not a folder that can be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    comm_listen_settings_t s = settings();
    s.cert.ssl_cert = c.cert;
    s.cert.ssl_key = c.key;
    s.ssl_cadir = c.cadir;
    const std::string result = start(s);
    if (c.openssl_reason_follows) {
      EXPECT_TRUE(result.starts_with(c.error) && result.size() > c.error.size()) << result;
    } else {
      EXPECT_EQ(result, c.error);
    }
  }
  // With a CA folder the listener starts.
  comm_listen_settings_t s = settings();
  s.cert.ssl_cert = good.cert;
  s.cert.ssl_key = good.key;
  s.ssl_cadir = files.path();
  EXPECT_EQ(start(s), "");
}

TEST_F(CommListenerTest, ConnectionsGoWhenTheLoopFinishesWithDisconnect) {
  ASSERT_EQ(start(settings()), "");
  comm_test::Client client("127.0.0.1", listener_->port(), true);
  ASSERT_TRUE(client.send(frame("1", "ping")));
  EXPECT_FALSE(client.reply().empty());
  loop_.loop().finish_with_disconnect(5000);
  EXPECT_TRUE(client.closed_by_peer());
  client.close();
  loop_.stop();
  // The loop has ended: what it did not close goes with the fixture, off the loop.
}

}  // namespace
