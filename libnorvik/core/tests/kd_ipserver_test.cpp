// The IP server against fake terminals that dial in over real TCP and TLS sockets on loopback.
// The server runs on its own loop and thread; the IPCLIENT devices and the terminals run on the
// test's loop (manual clock) on the test's thread.

#include "base/certificate.h"
#include "base/testing/descriptor_limit.h"
#include "kd_test_driver.h"
#include "libnorvik/core/kd_ipserver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

namespace {

using kdtest::Done;
constexpr KD_dev_type_t kRba = KD_DEV_TYPE_INGENICO_RBA;

// A self-signed certificate and its key in a temporary folder.
struct CertFiles {
  CertFiles() {
    base::CertificateRequest request;
    request.common_name = "localhost";
    request.alt_names = {{base::SubjectAltName::Kind::ip, "127.0.0.1"}, {base::SubjectAltName::Kind::ip, "::1"}};
    base::GeneratedCertificate generated;
    std::string error;
    EXPECT_TRUE(base::generate_self_signed(request, generated, error)) << error;
    EXPECT_TRUE(base::write_private_file(key, generated.key_pem, error)) << error;
    EXPECT_TRUE(base::write_private_file(cert, generated.certificate_pem, error)) << error;
  }
  ~CertFiles() { std::filesystem::remove_all(dir); }
  static std::string make_dir() {
    char tmpl[] = "/tmp/kd_ipserver_XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    EXPECT_NE(made, nullptr);
    return made != nullptr ? made : "";
  }
  // Members are made in this order: the folder before the paths in it.
  std::string dir = make_dir();
  std::string key = dir + "/server.key";
  std::string cert = dir + "/server.cert";
};

const CertFiles& cert_files() {
  static const CertFiles files;
  return files;
}

std::size_t count_of(const std::vector<std::string>& frames, const std::string& payload) {
  return static_cast<std::size_t>(std::count(frames.begin(), frames.end(), payload));
}

class IpServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    kdtest::config() = kdtest::DriverConfig{};
    kdtest::config().timeout_ms = 1000;  // identification of a silent terminal gives up soon
    kdtest::install_driver();
    KD_init();
    KD_ipserver_set_heartbeat_ms(0);  // tests run heartbeat rounds themselves
    std::string error;
    ASSERT_EQ(KD_ipserver_start(kRba, 0, 1, &error), 1) << error;
    port = KD_ipserver_ports(kRba).at(0);
  }

  void TearDown() override {
    for (auto& d : devices) KD_destroy(std::move(d), nullptr, nullptr);
    // The terminals hang up first, so that the server's connections go down at once.
    terminals.clear();
    KD_deinit();
    kdtest::remove_driver();
  }

  // A terminal with serial number `sn` that dials in.
  faketerm::FakeTerminal& dial(const std::string& sn, bool tls = false, std::uint16_t to = 0) {
    auto& t = *terminals.emplace_back(std::make_unique<faketerm::FakeTerminal>(loop));
    if (!sn.empty()) t.add_rule({"SERIAL", {"SERIAL " + sn}, 0, {}});
    t.add_rule({"OPEN", {"OPEN OK"}, 0, {}});
    t.add_rule({"PING", {"PONG"}, 0, {}});
    std::string error;
    EXPECT_TRUE(t.dial("127.0.0.1", to != 0 ? to : port, tls, tls ? cert_files().cert : "", error)) << error;
    return t;
  }

  bool wait_counts(const std::function<bool(const KD_ipserver_counts_t&)>& pred) {
    return loop.run_until([&] { return pred(KD_ipserver_counts()); }, std::chrono::seconds(20));
  }
  bool wait_identified(std::size_t serials, std::size_t clients) {
    return wait_counts([&](const auto& c) { return c.serials == serials && c.clients == clients && c.busy == 0; });
  }
  bool wait(const Done& done) { return loop.run_until([&] { return done.count > 0; }, std::chrono::seconds(20)); }

  KD_dev_t* device(const std::string& sn) {
    std::string error;
    auto d = KD_create(loop, KD_CONN_IPCLIENT, kRba, sn, nullptr, 0, &error);
    EXPECT_NE(d, nullptr) << error;
    devices.push_back(std::move(d));
    return devices.back().get();
  }
  KD_result_t open(KD_dev_t* dev) {
    Done done;
    const KD_result_t r = KD_open(dev, Done::cb, &done);
    if (r != KD_RESULT_SUCCESS) return r;
    EXPECT_TRUE(wait(done));
    return done.result;
  }
  KD_result_t close(KD_dev_t* dev) {
    Done done;
    EXPECT_EQ(KD_close(dev, Done::cb, &done), 1);
    EXPECT_TRUE(wait(done));
    return done.result;
  }
  // Runs a heartbeat round and waits until the terminal has seen one more PING.
  bool heartbeat_reaches(faketerm::FakeTerminal& t) {
    const std::size_t before = count_of(t.frames(), "PING");
    KD_ipserver_heartbeat_now();
    return loop.run_until([&] { return count_of(t.frames(), "PING") > before; }, std::chrono::seconds(20));
  }
  void settle(int ms = 200) { loop.run_for(std::chrono::milliseconds(ms)); }

  base::EventLoop loop{base::ClockMode::manual};
  std::uint16_t port = 0;
  std::vector<std::unique_ptr<faketerm::FakeTerminal>> terminals;
  std::vector<std::unique_ptr<KD_dev_t>> devices;
};

// ---- The main path, over TCP and over TLS ----

class IpServerTransportTest : public IpServerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(IpServerTransportTest, DialInIsIdentifiedLentUsedAndGivenBack) {
  const bool tls = GetParam();
  std::uint16_t to = 0;
  if (tls) {
    std::string error;
    ASSERT_EQ(KD_ipserver_tls_start(kRba, 0, 1, cert_files().key, cert_files().cert, "", &error), 1) << error;
    to = KD_ipserver_ports(kRba).at(1);
  }
  auto& t = dial("SN100", tls, to);
  ASSERT_TRUE(wait_identified(1, 1));
  EXPECT_EQ(t.frames().at(0), "SERIAL");

  KD_dev_t* dev = device("SN100");
  ASSERT_EQ(open(dev), KD_RESULT_SUCCESS);
  EXPECT_EQ(KD_ipserver_counts().lent, 1u);
  EXPECT_EQ(KD_ipserver_get_io(kRba, "SN100"), nullptr);

  // An operation over the borrowed connection.
  Done ping;
  ASSERT_EQ(KD_dev_heartbeat(dev, Done::cb, &ping), KD_RESULT_SUCCESS);
  ASSERT_TRUE(wait(ping));
  EXPECT_EQ(ping.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(ping.kvs.get_or("reply", ""), "PONG");

  EXPECT_EQ(close(dev), KD_RESULT_SUCCESS);
  EXPECT_EQ(count_of(t.frames(), "CLOSE"), 1u);
  ASSERT_TRUE(wait_counts([](const auto& c) { return c.lent == 0 && c.clients == 1; }));
  // The server's heartbeat has the terminal again, and the device may borrow it once more.
  EXPECT_TRUE(heartbeat_reaches(t));
  ASSERT_TRUE(wait_counts([](const auto& c) { return c.serials == 1; }));
  EXPECT_EQ(open(dev), KD_RESULT_SUCCESS);
  EXPECT_EQ(close(dev), KD_RESULT_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Transports, IpServerTransportTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Tcp"; });

// ---- Listener texts ----

TEST_F(IpServerTest, ListenerFailuresGiveTheirTexts) {
  const CertFiles& files = cert_files();
  struct Case {
    const char* name;
    KD_dev_type_t type;
    int port;  // -1: the port already in use
    std::string key, cert, ca;
    bool tls;
    std::string text;
    bool openssl_reason_follows = false;
  };
  const Case cases[] = {
      {"XPI", KD_DEV_TYPE_VERIFONE_VX, 0, "", "", "", false, "verifone_vx does not support IP Client connections"},
      {"empty key", kRba, 0, "", files.cert, "", true, "Key cannot be empty"},
      {"empty key and cert", kRba, 0, "", "", "", true, "Key cannot be empty"},
      {"empty cert", kRba, 0, files.key, "", "", true, "Cert cannot be empty"},
      // Named with the file that failed; OpenSSL's own reason follows.
      {"unreadable files", kRba, 0, files.dir + "/none.key", files.dir + "/none.cert", "", true,
       "Could not load cert and key files: Cannot load certificate '" + files.dir + "/none.cert': ", true},
      {"key and cert swapped", kRba, 0, files.cert, files.key, "", true,
       "Could not load cert and key files: Cannot load certificate '" + files.key + "': ", true},
      // Named as the listener names it: where, and why.
      {"port in use", kRba, -1, "", "", "", false,
       "Failed to bind to network: [::]:" + std::to_string(port) + ": Address already in use; 0.0.0.0:" +
           std::to_string(port) + ": Address already in use"},
      {"missing CA folder", kRba, 0, files.key, files.cert, files.dir + "/no-such-folder", true,
       "Failed to set CA trust dir: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint16_t p = c.port < 0 ? port : static_cast<std::uint16_t>(c.port);
    std::string error;
    const int r = c.tls ? KD_ipserver_tls_start(c.type, p, 1, c.key, c.cert, c.ca, &error)
                        : KD_ipserver_start(c.type, p, 1, &error);
    EXPECT_EQ(r, 0);
    if (c.openssl_reason_follows) {
      EXPECT_TRUE(error.starts_with(c.text) && error.size() > c.text.size()) << error;
    } else {
      EXPECT_EQ(error, c.text);
    }
  }
  // A CA folder that exists is taken; no error buffer is fine.
  EXPECT_EQ(KD_ipserver_tls_start(kRba, 0, 1, files.key, files.cert, files.dir, nullptr), 1);
  EXPECT_EQ(KD_ipserver_ports(kRba).size(), 2u);
}

// ---- Registry edge cases ----

TEST_F(IpServerTest, TerminalClosingBeforeItsSerialLeavesNothing) {
  auto& t = dial("");  // never answers SERIAL
  ASSERT_TRUE(loop.run_until([&] { return count_of(t.frames(), "SERIAL") == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(KD_ipserver_counts().clients, 1u);
  t.hang_up();
  EXPECT_TRUE(wait_counts([](const auto& c) { return c.clients == 0 && c.serials == 0; }));
}

TEST_F(IpServerTest, JunkOrSilenceIsRemovedWhenIdentificationEnds) {
  auto& junk = dial("");
  junk.add_rule({"SERIAL", {"HELLO"}, 0, {}});
  auto& silent = dial("");
  silent.set_fault(faketerm::Fault::silence);
  ASSERT_TRUE(loop.run_until([&] { return junk.frames().size() == 1 && silent.frames().size() == 1; },
                             std::chrono::seconds(20)));
  // The junk fails at once; the silent one when the flow's timeout ends.
  EXPECT_TRUE(wait_counts([](const auto& c) { return c.clients == 0 && c.serials == 0; }));
  EXPECT_TRUE(loop.run_until([&] { return !junk.connected() && !silent.connected(); }, std::chrono::seconds(20)));
}

// A TLS dial-in that never says hello never reaches identification: the heartbeat ends it.
TEST_F(IpServerTest, StalledTlsHandshakeGoesAtTheSecondHeartbeat) {
  std::string error;
  ASSERT_EQ(KD_ipserver_tls_start(kRba, 0, 1, cert_files().key, cert_files().cert, "", &error), 1) << error;
  auto& t = dial("SN11", false, KD_ipserver_ports(kRba).at(1));  // plain TCP to the TLS port
  ASSERT_TRUE(wait_counts([](const auto& c) { return c.clients == 1; }));
  KD_ipserver_heartbeat_now();
  settle();
  EXPECT_EQ(KD_ipserver_counts().clients, 1u);
  KD_ipserver_heartbeat_now();
  EXPECT_TRUE(wait_counts([](const auto& c) { return c.clients == 0; }));
  EXPECT_TRUE(loop.run_until([&] { return !t.connected(); }, std::chrono::seconds(20)));
}

TEST_F(IpServerTest, RedialReplacesTheFirstWhoseLentConnectionIsClosedOnGiveBack) {
  auto& first = dial("SN1");
  ASSERT_TRUE(wait_identified(1, 1));
  KD_dev_t* dev = device("SN1");
  ASSERT_EQ(open(dev), KD_RESULT_SUCCESS);

  auto& second = dial("SN1");
  ASSERT_TRUE(wait_identified(1, 2));
  EXPECT_EQ(close(dev), KD_RESULT_SUCCESS);
  EXPECT_TRUE(wait_counts([](const auto& c) { return c.clients == 1 && c.serials == 1 && c.lent == 0; }));
  EXPECT_TRUE(loop.run_until([&] { return !first.connected(); }, std::chrono::seconds(20)));
  EXPECT_TRUE(heartbeat_reaches(second));
  EXPECT_EQ(count_of(first.frames(), "PING"), 0u);
}

TEST_F(IpServerTest, OpenDuringAHeartbeatWaitsAndCompletesAfterIt) {
  auto& t = dial("");
  t.clear_rules();
  t.add_rule({"SERIAL", {"SERIAL SN2"}, 0, {}});
  t.add_rule({"PING", {"PONG"}, 500, {}});  // answered once the test moves its clock
  t.add_rule({"OPEN", {"OPEN OK"}, 0, {}});
  ASSERT_TRUE(wait_identified(1, 1));
  ASSERT_TRUE(heartbeat_reaches(t));

  KD_dev_t* dev = device("SN2");
  Done done;
  std::string error;
  ASSERT_EQ(KD_open(dev, Done::cb, &done, &error), KD_RESULT_SUCCESS);
  EXPECT_EQ(KD_ipserver_counts().triggers, 1u);
  settle();
  EXPECT_EQ(done.count, 0);
  loop.advance(500);
  ASSERT_TRUE(wait(done));
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(KD_ipserver_counts().triggers, 0u);
  EXPECT_EQ(KD_ipserver_counts().lent, 1u);
}

TEST_F(IpServerTest, WhileLentTheHeartbeatSkipsTheClient) {
  auto& t = dial("SN3");
  ASSERT_TRUE(wait_identified(1, 1));
  KD_dev_t* dev = device("SN3");
  ASSERT_EQ(open(dev), KD_RESULT_SUCCESS);
  KD_ipserver_heartbeat_now();
  settle(300);
  EXPECT_EQ(count_of(t.frames(), "PING"), 0u);
  EXPECT_EQ(KD_ipserver_get_io(kRba, "SN3"), nullptr);
  EXPECT_EQ(KD_ipserver_counts().clients, 1u);
}

TEST_F(IpServerTest, TerminalDroppingAfterIdentificationGoesAtTheNextHeartbeat) {
  auto& t = dial("SN4");
  ASSERT_TRUE(wait_identified(1, 1));
  t.hang_up();
  settle();
  EXPECT_EQ(KD_ipserver_counts().clients, 1u);
  KD_ipserver_heartbeat_now();
  EXPECT_TRUE(wait_counts([](const auto& c) { return c.clients == 0 && c.serials == 0 && c.conns_by_serial == 0; }));
}

TEST_F(IpServerTest, DeinitWithALentConnectionReturnsAndTheBorrowerClosesItAlone) {
  auto& t = dial("SN5");
  ASSERT_TRUE(wait_identified(1, 1));
  KD_dev_t* dev = device("SN5");
  ASSERT_EQ(open(dev), KD_RESULT_SUCCESS);
  KD_deinit();
  EXPECT_EQ(KD_ipserver_loop(), nullptr);
  // The borrower still works the terminal, then gives the connection back to a server that is
  // gone: it is closed.
  Done ping;
  ASSERT_EQ(KD_dev_heartbeat(dev, Done::cb, &ping), KD_RESULT_SUCCESS);
  ASSERT_TRUE(wait(ping));
  EXPECT_EQ(ping.result, KD_RESULT_SUCCESS);
  KD_destroy(std::move(devices.back()), nullptr, nullptr);
  devices.pop_back();
  EXPECT_TRUE(loop.run_until([&] { return !t.connected(); }, std::chrono::seconds(20)));
}

// ---- Faults of the plain reading, mended ----

// A device waiting for its connection that closes or goes away is forgotten by the server, whose
// heartbeat then ends without signalling a freed trigger.
TEST_F(IpServerTest, WaitingDeviceThatClosesOrIsDestroyedIsForgotten) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroy" : "close");
    auto& t = dial("");
    const std::string sn = destroy ? "SN6B" : "SN6A";
    t.clear_rules();
    t.add_rule({"SERIAL", {"SERIAL " + sn}, 0, {}});
    t.add_rule({"PING", {"PONG"}, 500, {}});
    ASSERT_TRUE(wait_counts([&](const auto& c) { return c.serials == (destroy ? 2u : 1u); }));
    ASSERT_TRUE(heartbeat_reaches(t));

    KD_dev_t* dev = device(sn);
    Done opened;
    ASSERT_EQ(KD_open(dev, Done::cb, &opened), KD_RESULT_SUCCESS);
    ASSERT_EQ(KD_ipserver_counts().triggers, 1u);
    if (destroy) {
      KD_destroy(std::move(devices.back()), nullptr, nullptr);
      devices.pop_back();
    } else {
      EXPECT_EQ(close(dev), KD_RESULT_SUCCESS);
    }
    EXPECT_EQ(KD_ipserver_counts().triggers, 0u);
    loop.advance(500);
    // The heartbeat ends; the client is idle again and nobody is woken.
    ASSERT_TRUE(wait_counts([](const auto& c) { return c.busy == 0; }));
    EXPECT_TRUE(heartbeat_reaches(t));
    EXPECT_EQ(opened.count, 0);
  }
}

// Destroying an open IPCLIENT device without a callback hands the connection back.
TEST_F(IpServerTest, ImmediateDestroyOfAnOpenDeviceHandsTheConnectionBack) {
  auto& t = dial("SN7");
  ASSERT_TRUE(wait_identified(1, 1));
  KD_dev_t* dev = device("SN7");
  ASSERT_EQ(open(dev), KD_RESULT_SUCCESS);
  KD_destroy(std::move(devices.back()), nullptr, nullptr);
  devices.pop_back();
  ASSERT_TRUE(wait_counts([](const auto& c) { return c.lent == 0 && c.clients == 1; }));
  EXPECT_TRUE(heartbeat_reaches(t));
  EXPECT_TRUE(t.connected());
}

// A lent connection whose serial number lost its client (the terminal dialled in again and that
// newer connection went away) is closed on give-back, and its client with it.
TEST_F(IpServerTest, GiveBackWithoutAClientUnderTheSerialLeavesNoEntry) {
  auto& first = dial("SN8");
  ASSERT_TRUE(wait_identified(1, 1));
  KD_dev_t* dev = device("SN8");
  ASSERT_EQ(open(dev), KD_RESULT_SUCCESS);
  auto& second = dial("SN8");
  ASSERT_TRUE(wait_identified(1, 2));
  second.hang_up();
  settle();
  KD_ipserver_heartbeat_now();
  ASSERT_TRUE(wait_counts([](const auto& c) { return c.clients == 1 && c.serials == 0; }));

  EXPECT_EQ(close(dev), KD_RESULT_SUCCESS);
  EXPECT_TRUE(wait_counts([](const auto& c) { return c.clients == 0 && c.conns_by_serial == 0 && c.lent == 0; }));
  EXPECT_TRUE(loop.run_until([&] { return !first.connected(); }, std::chrono::seconds(20)));
}

// A dial-in for a device type whose driver cannot make a device is closed.
TEST_F(IpServerTest, DialInWithoutADriverIsClosed) {
  KD_driver_t unbuilt = *KD_driver_find(kRba);
  unbuilt.create = nullptr;
  KD_driver_set_for_test(kRba, &unbuilt);
  auto& t = dial("SN9");
  ASSERT_TRUE(loop.run_until([&] { return t.connections() == 1; }, std::chrono::seconds(20)));
  EXPECT_TRUE(loop.run_until([&] { return !t.connected(); }, std::chrono::seconds(20)));
  EXPECT_EQ(KD_ipserver_counts().clients, 0u);
  kdtest::install_driver();
}

// ---- Bounds on what a dial-in may cost ----

// The server's lines, as a service would get them.
struct ServerLog {
  static std::mutex mutex;
  static std::vector<std::pair<std::uint32_t, std::string>> lines;
  static void hook(std::uint32_t level, const char* line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(level, line);
  }
  static std::vector<std::string> at(std::uint32_t level) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [l, text] : lines) {
      if (l == level) out.push_back(text);
    }
    return out;
  }
  static void clear() {
    std::lock_guard lock(mutex);
    lines.clear();
  }
};
std::mutex ServerLog::mutex;
std::vector<std::pair<std::uint32_t, std::string>> ServerLog::lines;

// The server on a manual clock: nothing on it times out unless the test moves its clock, so the
// identification of a silent terminal waits as long as the test needs.
class IpServerBoundsTest : public IpServerTest {
protected:
  void SetUp() override {
    ServerLog::clear();
    KD_ipserver_set_log(ServerLog::hook);
    KD_ipserver_use_manual_clock(true);
    IpServerTest::SetUp();
    kdtest::config().timeout_ms = 10 * KD_IPSERVER_IDENTIFY_MS;  // the server's deadlines come first
    kdtest::install_driver();
  }
  void TearDown() override {
    IpServerTest::TearDown();
    KD_ipserver_use_manual_clock(false);
    KD_ipserver_set_log(nullptr);
  }
  std::uint16_t tls_port() {
    std::string error;
    EXPECT_EQ(KD_ipserver_tls_start(kRba, 0, 1, cert_files().key, cert_files().cert, "", &error), 1) << error;
    return KD_ipserver_ports(kRba).back();
  }
  // A terminal that never identifies; waits until the server asks it for its serial number.
  faketerm::FakeTerminal& silent(bool tls = false, std::uint16_t to = 0) {
    auto& t = dial("", tls, to);
    EXPECT_TRUE(loop.run_until([&] { return count_of(t.frames(), "SERIAL") == 1; }, std::chrono::seconds(20)));
    return t;
  }
  bool closed(faketerm::FakeTerminal& t) { return loop.run_until([&] { return !t.linked(); }, std::chrono::seconds(20)); }
};

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

class IpServerAckFloodTest : public IpServerBoundsTest, public ::testing::WithParamInterface<bool> {};

// 20 MiB of ACKs before identification: the server holds a counter, not an entry per byte. Each
// MiB is followed by a frame with a bad check byte, whose NAK tells that the server has read it all.
TEST_P(IpServerAckFloodTest, AcksBeforeIdentificationCostACounter) {
  const bool tls = GetParam();
  auto& t = silent(tls, tls ? tls_port() : 0);
  const std::size_t before = resident_bytes();
  const std::string mib(1 << 20, '\x06');
  const std::string bad_frame("\x02X\x03\x00", 4);
  std::size_t most_held = 0;
  for (std::size_t i = 1; i <= 20; ++i) {
    t.send_raw(mib);
    t.send_raw(bad_frame);
    ASSERT_TRUE(loop.run_until([&] { return t.naks() == i; }, std::chrono::seconds(60))) << i;
    most_held = std::max(most_held, KD_ipserver_held_bytes());
  }
  EXPECT_LE(most_held, KD_IPSERVER_PENDING_HOLD);
  // Resident memory, with room for the sanitizers' quarantine: an entry per ACK took 40 bytes
  // each, 800 MiB here.
  EXPECT_LT(resident_bytes(), before + 256 * 1024 * 1024);
  EXPECT_EQ(KD_ipserver_counts().pending, 1u);
  EXPECT_TRUE(t.connected());
  EXPECT_TRUE(ServerLog::at(KD_LOG_WARN).empty());
}

INSTANTIATE_TEST_SUITE_P(Transports, IpServerAckFloodTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Tcp"; });

// More than a connection may make the server hold closes it, logged at WARN without its bytes.
TEST_F(IpServerBoundsTest, AConnectionSendingMoreThanItMayHoldIsClosed) {
  std::string frames;
  while (frames.size() < 2 * KD_IPSERVER_PENDING_HOLD) frames += faketerm::frame("SECRET-0123456789");
  struct Case {
    const char* name;
    bool identified;  // after a heartbeat, the server watches the idle connection itself
    std::string bytes;
    std::string logged;
  };
  const Case cases[] = {
      {"frames before identification", false, frames, "before it was identified"},
      {"a frame that never ends", false, "\x02" + std::string(KD_IPSERVER_PENDING_HOLD, 'S'), "before it was identified"},
      {"bytes while idle", true, std::string(KD_IPSERVER_IDLE_HOLD + 1, 'S'), "while idle"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KD_ipserver_advance(60000);  // a line of the kind before is no longer held back
    ServerLog::clear();
    const std::string sn = "SN-HOLD" + std::to_string(++n);
    auto& t = c.identified ? dial(sn) : silent();
    if (c.identified) {
      ASSERT_TRUE(wait_counts([&](const auto& k) { return k.serials == 1 && k.busy == 0; }));
      ASSERT_TRUE(heartbeat_reaches(t));
      ASSERT_TRUE(wait_counts([](const auto& k) { return k.busy == 0; }));
    }
    t.send_raw(c.bytes);
    EXPECT_TRUE(closed(t));
    EXPECT_TRUE(wait_counts([](const auto& k) { return k.clients == 0 && k.serials == 0; }));
    const auto warns = ServerLog::at(KD_LOG_WARN);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_TRUE(warns[0].starts_with("Dial-in connection from 127.0.0.1:")) << warns[0];
    EXPECT_NE(warns[0].find(c.logged), std::string::npos) << warns[0];
    EXPECT_EQ(warns[0].find("SECRET"), std::string::npos) << warns[0];
  }
}

// A peer that repeats what makes a warning cannot bury the others: each kind is written once a
// minute at most, and the next one written tells how many were held back.
TEST_F(IpServerBoundsTest, AWarningOfOneKindIsWrittenOnceAMinuteWithTheCountHeldBack) {
  const std::string too_much = "\x02" + std::string(KD_IPSERVER_PENDING_HOLD, 'S');  // a frame that never ends
  const auto cut_off = [&] {
    auto& t = silent();
    t.send_raw(too_much);
    EXPECT_TRUE(closed(t));
  };
  for (int i = 0; i < 5; ++i) cut_off();
  ASSERT_EQ(ServerLog::at(KD_LOG_WARN).size(), 1u);

  // Another kind is written meanwhile: bytes an identified terminal sends while idle.
  auto& idle = dial("SN-KIND");
  ASSERT_TRUE(wait_counts([](const auto& k) { return k.serials == 1 && k.busy == 0; }));
  ASSERT_TRUE(heartbeat_reaches(idle));
  ASSERT_TRUE(wait_counts([](const auto& k) { return k.busy == 0; }));
  idle.send_raw(std::string(KD_IPSERVER_IDLE_HOLD + 1, 'S'));
  EXPECT_TRUE(closed(idle));
  ASSERT_TRUE(wait_counts([](const auto& k) { return k.clients == 0; }));
  auto warns = ServerLog::at(KD_LOG_WARN);
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_TRUE(warns[1].ends_with("may have held while idle")) << warns[1];

  KD_ipserver_advance(60000 - 1);
  cut_off();
  EXPECT_EQ(ServerLog::at(KD_LOG_WARN).size(), 2u);
  KD_ipserver_advance(1);
  cut_off();
  warns = ServerLog::at(KD_LOG_WARN);
  ASSERT_EQ(warns.size(), 3u);
  EXPECT_TRUE(warns[2].ends_with("before it was identified (5 more such lines held back)")) << warns[2];
}

// A live terminal replaced is written whatever else is held back, once a minute at most for
// each serial number, however often two peers take its place in turn.
TEST_F(IpServerBoundsTest, ALiveTerminalReplacedIsWrittenOnceAMinutePerSerial) {
  std::map<std::string, faketerm::FakeTerminal*> latest;
  // A dial-in of `sn` once it is identified and the one it replaced is closed.
  const auto redial = [&](const std::string& sn) {
    faketerm::FakeTerminal* before = latest[sn];
    latest[sn] = &dial(sn);
    if (before != nullptr) {
      EXPECT_TRUE(closed(*before));
    }
    EXPECT_TRUE(wait_counts([](const auto& k) { return k.busy == 0 && k.clients == k.serials; }));
  };
  // Three peers take SN-A's place in turn, and another terminal is replaced once meanwhile.
  redial("SN-A");
  redial("SN-B");
  for (int i = 0; i < 3; ++i) redial("SN-A");
  redial("SN-B");
  auto warns = ServerLog::at(KD_LOG_WARN);
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_TRUE(warns[0].starts_with("Terminal SN-A dialled in again from 127.0.0.1:")) << warns[0];
  EXPECT_TRUE(warns[0].ends_with(", which was alive")) << warns[0];
  EXPECT_TRUE(warns[1].starts_with("Terminal SN-B dialled in again from 127.0.0.1:")) << warns[1];

  // A minute on, SN-A's terminal (alive: it answered a heartbeat) is replaced once more.
  KD_ipserver_advance(60000);
  ASSERT_TRUE(heartbeat_reaches(*latest["SN-A"]));
  ASSERT_TRUE(wait_counts([](const auto& k) { return k.busy == 0; }));
  redial("SN-A");
  warns = ServerLog::at(KD_LOG_WARN);
  ASSERT_EQ(warns.size(), 3u);
  EXPECT_TRUE(warns[2].starts_with("Terminal SN-A dialled in again from 127.0.0.1:")) << warns[2];
  EXPECT_TRUE(warns[2].ends_with(", which was alive (2 more such lines held back)")) << warns[2];
}

// Every frame with a bad check byte is answered with a NAK: a peer that sends such frames and
// never reads makes the server keep those NAKs, which count against what it may hold.
TEST_F(IpServerBoundsTest, APeerThatNeverReadsItsNaksIsClosed) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  std::string bad;
  while (bad.size() < 64 * 1024) bad += std::string("\x02X\x03\x00", 4);
  std::size_t sent = 0;
  while (sent < (256u << 20)) {
    const ssize_t n = ::send(fd, bad.data(), bad.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // the server closed the connection
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd);
  EXPECT_LT(sent, 256u << 20);
  EXPECT_TRUE(wait_counts([](const auto& k) { return k.clients == 0; }));
  const auto warns = ServerLog::at(KD_LOG_WARN);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].find("before it was identified"), std::string::npos) << warns[0];
}

// A TLS handshake gets KD_IPSERVER_HANDSHAKE_MS; identification KD_IPSERVER_IDENTIFY_MS after it.
TEST_F(IpServerBoundsTest, StalledHandshakesAndIdentificationsEndAtTheirDeadlines) {
  const std::uint16_t tls = tls_port();
  struct Case {
    const char* name;
    bool tls_client;
    std::uint16_t to;
    std::uint64_t deadline;
    std::string logged;
  };
  const Case cases[] = {
      {"no TLS hello", false, tls, KD_IPSERVER_HANDSHAKE_MS, "no TLS handshake within 10000 ms"},
      {"silent over TLS", true, tls, KD_IPSERVER_IDENTIFY_MS, "not identified within 20000 ms"},
      {"silent over TCP", false, port, KD_IPSERVER_IDENTIFY_MS, "not identified within 20000 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerLog::clear();
    faketerm::FakeTerminal* t = nullptr;
    if (c.to == tls && !c.tls_client) {
      t = &dial("", false, c.to);
      ASSERT_TRUE(wait_counts([](const auto& k) { return k.clients == 1; }));
    } else {
      t = &silent(c.tls_client, c.to);
    }
    KD_ipserver_advance(c.deadline - 1);
    EXPECT_EQ(KD_ipserver_counts().clients, 1u);
    KD_ipserver_advance(1);
    EXPECT_EQ(KD_ipserver_counts().clients, 0u);
    EXPECT_TRUE(closed(*t));
    const auto infos = ServerLog::at(KD_LOG_INFO);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_NE(infos[0].find(c.logged), std::string::npos) << infos[0];
  }
  // An identified terminal has no deadline.
  dial("SN-DEADLINE");
  ASSERT_TRUE(wait_identified(1, 1));
  KD_ipserver_advance(10 * KD_IPSERVER_IDENTIFY_MS);
  EXPECT_EQ(KD_ipserver_counts().clients, 1u);
}

// A connection that never sends a byte, made from `from` (any 127.x address is the loopback's).
struct RawDialIn {
  RawDialIn(const char* from, std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0) << from;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0) << from;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  ~RawDialIn() { ::close(fd); }
  RawDialIn(const RawDialIn&) = delete;
  RawDialIn& operator=(const RawDialIn&) = delete;

  // Reads what has come; true once the server has closed the connection.
  bool closed() {
    char buf[512];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        received += static_cast<std::size_t>(n);
        continue;
      }
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }
  int fd = -1;
  std::size_t received = 0;  // bytes the server sent (the identification's request)
};

class IpServerShareTest : public IpServerBoundsTest, public ::testing::WithParamInterface<bool> {
protected:
  void SetUp() override {
    IpServerBoundsTest::SetUp();
    to = GetParam() ? tls_port() : port;
  }
  // `n` silent connections from `from`, all taken (each waits to be identified).
  void flood(const char* from, std::size_t n) {
    const std::size_t before = KD_ipserver_counts().pending;
    for (std::size_t i = 0; i < n; ++i) raw.push_back(std::make_unique<RawDialIn>(from, to));
    EXPECT_TRUE(wait_counts([&](const auto& k) { return k.pending == before + n; })) << from;
  }
  std::size_t closed_count() {
    std::size_t closed = 0;
    for (auto& r : raw) closed += r->closed() ? 1 : 0;
    return closed;
  }
  // A terminal dialling in from 127.0.0.1 (over TLS on the TLS port) whose serial number comes
  // only once the test moves its clock on by 500 ms.
  faketerm::FakeTerminal& slow_terminal(const std::string& sn) {
    auto& t = dial("", GetParam(), to);
    t.add_rule({"SERIAL", {"SERIAL " + sn}, 500, {}});
    EXPECT_TRUE(loop.run_until([&] { return count_of(t.frames(), "SERIAL") == 1; }, std::chrono::seconds(20)));
    return t;
  }

  std::uint16_t to = 0;
  std::vector<std::unique_ptr<RawDialIn>> raw;
};

// All places taken by one address: its next connections are closed at once, before a TLS
// handshake or an identification request, logged at WARN once a minute at most. A terminal
// dialling in from another address takes one of its places and identifies.
TEST_P(IpServerShareTest, AnAddressHoldingTheMostIsRefusedAtOnceWhenAllPlacesAreTaken) {
  flood("127.0.0.2", KD_IPSERVER_MAX_PENDING);
  for (int i = 0; i < 3; ++i) {
    auto& refused = *raw.emplace_back(std::make_unique<RawDialIn>("127.0.0.2", to));
    ASSERT_TRUE(loop.run_until([&] { return refused.closed(); }, std::chrono::seconds(20))) << i;
    EXPECT_EQ(refused.received, 0u);
  }
  EXPECT_EQ(KD_ipserver_counts().pending, KD_IPSERVER_MAX_PENDING);
  EXPECT_EQ(KD_ipserver_counts().clients, KD_IPSERVER_MAX_PENDING);
  EXPECT_EQ(closed_count(), 3u);
  auto warns = ServerLog::at(KD_LOG_WARN);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(warns[0].starts_with("Dial-in connection from 127.0.0.2:")) << warns[0];
  EXPECT_TRUE(warns[0].ends_with(" refused: 64 dial-in connections wait to be identified, 64 of them from its "
                                 "address, which no address has more of"))
      << warns[0];

  auto& t = dial("SN-SHARE", GetParam(), to);
  EXPECT_TRUE(wait_counts([](const auto& k) { return k.serials == 1 && k.busy == KD_IPSERVER_MAX_PENDING - 1; }));
  EXPECT_TRUE(t.linked());
  EXPECT_EQ(closed_count(), 4u);
  warns = ServerLog::at(KD_LOG_WARN);
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_TRUE(warns[1].starts_with("64 dial-in connections wait to be identified: closing one from 127.0.0.2:"))
      << warns[1];
  EXPECT_TRUE(warns[1].ends_with(", whose address has 64 of them")) << warns[1];
}

// All places taken by four addresses: a terminal from a fifth takes the place of one of theirs,
// and however many more they send, none of theirs ever closes the terminal's, which identifies.
TEST_P(IpServerShareTest, AFullHouseClosesAPlaceOfTheAddressHoldingTheMost) {
  const char* floods[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  for (const char* from : floods) flood(from, KD_IPSERVER_MAX_PENDING / 4);
  ASSERT_EQ(KD_ipserver_counts().pending, KD_IPSERVER_MAX_PENDING);
  EXPECT_TRUE(ServerLog::at(KD_LOG_WARN).empty());

  auto& t = slow_terminal("SN-FULL");
  EXPECT_TRUE(loop.run_until([&] { return closed_count() == 1; }, std::chrono::seconds(20)));
  auto warns = ServerLog::at(KD_LOG_WARN);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(warns[0].starts_with("64 dial-in connections wait to be identified: closing one from 127.0.0."))
      << warns[0];
  EXPECT_TRUE(warns[0].ends_with(", whose address has 16 of them")) << warns[0];
  EXPECT_EQ(warns[0].find("127.0.0.1:"), std::string::npos) << warns[0];

  // Each new one is refused (its address holds the most) or closes one of another flooder's.
  for (std::size_t i = 0; i < 40; ++i) {
    raw.push_back(std::make_unique<RawDialIn>(floods[i % 4], to));
    ASSERT_TRUE(loop.run_until([&] { return closed_count() == i + 2; }, std::chrono::seconds(20))) << i;
    ASSERT_TRUE(t.linked()) << i;
  }
  EXPECT_EQ(KD_ipserver_counts().pending, KD_IPSERVER_MAX_PENDING);
  loop.advance(500);
  EXPECT_TRUE(wait_counts([](const auto& k) { return k.serials == 1 && k.pending == KD_IPSERVER_MAX_PENDING - 1; }));
  EXPECT_TRUE(t.linked());
}

INSTANTIATE_TEST_SUITE_P(Transports, IpServerShareTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Tcp"; });

using base::testing::DescriptorLimit;
using base::testing::lowest_free_descriptor;

TEST_F(IpServerBoundsTest, DialInsAreRefusedWhileFewDescriptorsRemain) {
  {
    // The terminal's socket and the accepted one leave fewer than the reserve.
    DescriptorLimit limit(static_cast<rlim_t>(lowest_free_descriptor()) + KD_IPSERVER_FD_RESERVE);
    for (int i = 0; i < 2; ++i) {
      auto& t = dial("SN-FD");
      ASSERT_TRUE(loop.run_until([&] { return t.connections() == 1 && !t.linked(); }, std::chrono::seconds(20)));
    }
    EXPECT_EQ(KD_ipserver_counts().clients, 0u);
    const auto warns = ServerLog::at(KD_LOG_WARN);
    ASSERT_EQ(warns.size(), 1u);  // once a minute at most
    EXPECT_TRUE(warns[0].starts_with("Dial-in connection from 127.0.0.1:")) << warns[0];
    EXPECT_NE(warns[0].find("descriptors left, 64 are kept for other connections"), std::string::npos) << warns[0];
  }
  dial("SN-FD");
  EXPECT_TRUE(wait_identified(1, 1));
}

// A second dial-in with the same serial number replaces the first, which is closed unless a
// device has it; replacing one that was alive is logged at WARN with both peers' addresses.
TEST_F(IpServerBoundsTest, ARedialIsLoggedAtWarnWhenTheReplacedConnectionWasAlive) {
  enum class Before { nothing, silence, heartbeat, lent };
  struct Case {
    const char* name;
    Before before;
    std::uint32_t level;
    std::string state;
  };
  const Case cases[] = {
      {"just identified", Before::nothing, KD_LOG_WARN, "was alive"},
      {"silent for a minute", Before::silence, KD_LOG_INFO, "was silent"},
      {"answered a heartbeat", Before::heartbeat, KD_LOG_WARN, "was alive"},
      {"lent to a device", Before::lent, KD_LOG_WARN, "is lent to device IPCLIENT:SN-R4 (closed when given back)"},
  };
  // The ports of the peers at 127.0.0.1 a line names, in order.
  const auto ports = [](const std::string& text) {
    std::vector<std::string> out;
    const std::string at = "127.0.0.1:";
    for (auto i = text.find(at); i != std::string::npos; i = text.find(at, i + 1)) {
      const auto from = i + at.size();
      out.push_back(text.substr(from, text.find_first_not_of("0123456789", from) - from));
    }
    return out;
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sn = "SN-R" + std::to_string(++n);
    auto& first = dial(sn);
    ASSERT_TRUE(wait_counts([&](const auto& k) { return k.serials == 1 && k.busy == 0; }));
    KD_dev_t* dev = nullptr;
    if (c.before != Before::nothing) KD_ipserver_advance(KD_IPSERVER_ALIVE_MS);
    if (c.before == Before::heartbeat) {
      ASSERT_TRUE(heartbeat_reaches(first));
      ASSERT_TRUE(wait_counts([](const auto& k) { return k.busy == 0; }));
    }
    if (c.before == Before::lent) {
      dev = device(sn);
      ASSERT_EQ(open(dev), KD_RESULT_SUCCESS);
    }
    ServerLog::clear();
    auto& second = dial(sn);
    ASSERT_TRUE(loop.run_until([&] { return !ServerLog::at(c.level).empty(); }, std::chrono::seconds(20)));
    ASSERT_TRUE(wait_counts([&](const auto& k) { return k.serials == 1 && k.busy == 0 && k.clients == (dev ? 2u : 1u); }));
    const auto lines = ServerLog::at(c.level);
    ASSERT_EQ(lines.size(), 1u);
    const auto peers = ports(lines[0]);
    ASSERT_EQ(peers.size(), 2u) << lines[0];
    EXPECT_NE(peers[0], peers[1]);
    EXPECT_EQ(lines[0], "Terminal " + sn + " dialled in again from 127.0.0.1:" + peers[0] +
                            "; it replaces the terminal's connection from 127.0.0.1:" + peers[1] + ", which " + c.state);
    EXPECT_TRUE(ServerLog::at(c.level == KD_LOG_WARN ? KD_LOG_INFO : KD_LOG_WARN).empty());
    // The first connection goes (a lent one when it comes back); the second one is the terminal.
    if (dev != nullptr) {
      EXPECT_TRUE(first.connected());
      EXPECT_EQ(close(dev), KD_RESULT_SUCCESS);
    }
    EXPECT_TRUE(closed(first));
    EXPECT_TRUE(heartbeat_reaches(second));
    second.hang_up();
    ASSERT_TRUE(wait_counts([](const auto& k) { return k.clients == 0; }));
  }
}

// ---- Reboot through the IP server ----

TEST_F(IpServerTest, RebootOfAnIpclientDeviceReconnectsThroughTheServer) {
  kdtest::config().max_reconnect_attempts = 100;
  kdtest::config().retry_on_open_failure = true;
  kdtest::install_driver();
  auto& t = dial("SN10");
  t.add_rule({"REBOOT", {}, 0, 300});
  ASSERT_TRUE(wait_identified(1, 1));
  KD_dev_t* dev = device("SN10");
  ASSERT_EQ(open(dev), KD_RESULT_SUCCESS);

  Done rebooted;
  ASSERT_EQ(KD_dev_reboot(dev, Done::cb, &rebooted), KD_RESULT_SUCCESS);
  // The terminal closes; the device tries every 100 ms; the terminal dials again after 300 ms.
  for (int i = 0; i < 200 && rebooted.count == 0; ++i) {
    loop.advance(100);
    loop.run_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(rebooted.count, 1);
  EXPECT_EQ(rebooted.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(t.connections(), 2u);
  EXPECT_EQ(count_of(t.frames(), "SERIAL"), 2u);
  EXPECT_EQ(count_of(t.frames(), "OPEN"), 2u);
  auto counts = KD_ipserver_counts();
  EXPECT_EQ(counts.clients, 1u);
  EXPECT_EQ(counts.lent, 1u);
}

}  // namespace
