/*
 * Runs TLS over loopback through the library's Io, TcpServer and TlsContext: echo across threads,
 * the verify levels, moving a connected io between loops, writes larger than the socket, a clean
 * close, and peers that break the handshake. One set of self-signed keys and certificates, with
 * hashed CA directories, is made per process in a temporary directory, and a global environment
 * removes it after the last test. TlsServer echoes on its own loop thread and counts events in
 * atomics. ClientLog records what a client io sees under a mutex. wait_for polls either from the
 * test thread.
 */
#include "base/certificate.h"
#include "base/tcp.h"
#include "base/thread.h"
#include "base/tls.h"
#include "base/tls_context.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string text_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// Key and certificate files made once for the suite, with a hashed CA directory that
// trusts them.
struct Certs {
  fs::path dir;
  std::string key, cert, ca_dir;
  // The set whose only name is the wildcard *.example.test, used by the fuzzy and full wildcard
  // cases.
  std::string wild_key, wild_cert, wild_ca_dir;
};

// Generates a key and a self-signed certificate, writes both as private files, and makes a CA
// directory holding the certificate under its subject-hash name. A failed ASSERT returns early and
// leaves the outputs partly set.
void write_cert_set(const fs::path& dir, const std::string& stem, const base::CertificateRequest& req,
                    std::string& key, std::string& cert, std::string& ca_dir) {
  base::GeneratedCertificate gen;
  std::string err;
  ASSERT_TRUE(base::generate_self_signed(req, gen, err)) << err;
  key = (dir / (stem + ".key")).string();
  cert = (dir / (stem + ".cert")).string();
  ASSERT_TRUE(base::write_private_file(key, gen.key_pem, err)) << err;
  ASSERT_TRUE(base::write_private_file(cert, gen.certificate_pem, err)) << err;
  // The directory layout OpenSSL looks certificates up in: <subject hash>.0
  ca_dir = (dir / (stem + "-ca")).string();
  ASSERT_TRUE(base::make_private_directories(ca_dir, err)) << err;
  FILE* f = std::fopen(cert.c_str(), "r");
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  char name[16];
  // The hash is printed as eight hex digits plus ".0"; with the terminator that is 11 bytes,
  // within the 16 of name.
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(x));
  X509_free(x);
  // The certificate is self-signed and so is its own issuer, which lets its copy serve as the
  // trust anchor.
  fs::copy_file(cert, fs::path(ca_dir) / name);
}

const Certs& certs() {
  // Built on the first call only. The process id in the directory name keeps test processes that
  // run at the same time apart.
  static Certs c = [] {
    Certs r;
    r.dir = fs::temp_directory_path() / ("base-tls-test-" + std::to_string(::getpid()));
    fs::create_directories(r.dir);
    base::CertificateRequest req;
    req.common_name = "localhost";
    req.organisation = "Vantrel";
    req.alt_names = {{base::SubjectAltName::Kind::dns, "localhost"},
                     {base::SubjectAltName::Kind::ip, "127.0.0.1"},
                     {base::SubjectAltName::Kind::ip, "::1"}};
    write_cert_set(r.dir, "server", req, r.key, r.cert, r.ca_dir);
    // The request is reused: the organisation stays, and only the common name and alt names change
    // for the wildcard set.
    req.common_name = "wild";
    req.alt_names = {{base::SubjectAltName::Kind::dns, "*.example.test"}};
    write_cert_set(r.dir, "wild", req, r.wild_key, r.wild_cert, r.wild_ca_dir);
    return r;
  }();
  return c;
}

class TlsEnv : public ::testing::Environment {
public:
  // Runs once after all tests. Calling certs() here creates the files if no test has done so yet.
  void TearDown() override { fs::remove_all(certs().dir); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new TlsEnv);

std::shared_ptr<base::TlsContext> server_ctx(bool wild = false) {
  std::string err;
  auto ctx = wild ? base::TlsContext::server(certs().wild_key, certs().wild_cert, "", err)
                  : base::TlsContext::server(certs().key, certs().cert, "", err);
  // EXPECT rather than ASSERT, so nullptr is returned and the caller fails when it uses it.
  EXPECT_NE(ctx, nullptr) << err;
  return ctx;
}

std::shared_ptr<base::TlsContext> client_ctx(base::VerifyLevel level, const std::string& ca_dir = {}) {
  base::TlsClientOptions opt;
  opt.verify = level;
  opt.ca_dir = ca_dir;
  std::string err;
  auto ctx = base::TlsContext::client(opt, err);
  EXPECT_NE(ctx, nullptr) << err;
  return ctx;
}

// A TLS echo server on its own loop thread. Its state is touched only on that thread,
// except through the atomics and the mutex-guarded texts.
struct TlsServer {
  explicit TlsServer(std::shared_ptr<base::TlsContext> ctx) : thread("tls-server") {
    thread.call([&] {
      std::string err;
      listener = base::TcpServer::listen(0, {"127.0.0.1"}, base::NetFamily::ipv4, err);
      ASSERT_NE(listener, nullptr) << err;
      listener->set_tls(ctx);
      listener->attach(thread.loop(), [this](base::TcpServer& s, base::IoEvent ev) {
        if (ev != base::IoEvent::read) return;
        // accept yields nothing once no connection is waiting, so one read event drains every
        // pending connection.
        while (auto io = s.accept()) {
          // The raw pointer is taken before the move; conns owns the connection from here on.
          auto* raw = io.get();
          conns.push_back(std::move(io));
          raw->attach(thread.loop(), [this](base::Io& c, base::IoEvent e) { on_event(c, e); });
        }
      });
    });
  }
  // The connections and the listener are destroyed on the loop thread they were attached to,
  // before that thread stops.
  ~TlsServer() {
    thread.call([&] {
      conns.clear();
      listener.reset();
    });
    thread.stop();
  }
  void on_event(base::Io& c, base::IoEvent e) {
    switch (e) {
      case base::IoEvent::connected:
        ++connected;
        break;
      case base::IoEvent::read:
        // The bytes are counted and written back before consume; after consume they are no longer
        // offered by read_data.
        received += c.read_data().size();
        c.write(c.read_data());
        c.consume(c.read_data().size());
        break;
      // A failed handshake and a later error both count as failures. The text is kept under the
      // mutex because the test thread reads errors.
      case base::IoEvent::connect_error:
      case base::IoEvent::error: {
        std::lock_guard lock(mutex);
        errors.push_back(c.error());
        ++failed;
        break;
      }
      case base::IoEvent::disconnected:
        ++disconnected;
        break;
      default:
        break;
    }
  }
  // Valid only after the constructor's call has created the listener.
  std::uint16_t port() const { return listener->port(); }

  base::LoopThread thread;
  std::unique_ptr<base::TcpServer> listener;
  std::vector<std::unique_ptr<base::Io>> conns;
  // Read from the test thread while the loop thread changes them.
  std::atomic<int> connected{0}, failed{0}, disconnected{0};
  std::atomic<std::size_t> received{0};
  std::mutex mutex;
  std::vector<std::string> errors;
};

// Client state shared between the test thread and the loop threads the io visits.
struct ClientLog {
  std::mutex mutex;
  std::vector<base::IoEvent> events;
  std::string received;
  std::string error;
  std::thread::id last_thread;
  // Every event is logged with the thread that delivered it, and read data is consumed at once, so
  // received holds the whole stream in order.
  base::IoHandler handler() {
    return [this](base::Io& c, base::IoEvent e) {
      std::lock_guard lock(mutex);
      events.push_back(e);
      last_thread = std::this_thread::get_id();
      if (e == base::IoEvent::read) {
        received += text_of(c.read_data());
        c.consume(c.read_data().size());
      }
      if (e == base::IoEvent::connect_error || e == base::IoEvent::error) error = c.error();
    };
  }
  int count(base::IoEvent e) {
    std::lock_guard lock(mutex);
    return static_cast<int>(std::count(events.begin(), events.end(), e));
  }
  std::string got() {
    std::lock_guard lock(mutex);
    return received;
  }
};

// Limits are generous: handshakes under sanitizers on a loaded machine take their time.
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // pred is checked before the clock, so a condition that already holds returns true even with a
  // zero limit; otherwise the loop polls every 2 ms.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    base::sleep_us(2000);
  }
  return true;
}

TEST(Tls, EchoBetweenLoopsOnTwoThreads) {
  TlsServer server(server_ctx());
  base::LoopThread client_thread("tls-client");
  base::Resolver resolver;
  ClientLog log;
  std::unique_ptr<base::Io> io;
  // The io is created, attached, written to and destroyed only inside calls on the client thread.
  client_thread.call([&] {
    std::string err;
    io = base::tcp_connect(resolver, "127.0.0.1", server.port(), base::NetFamily::any, err);
    // VerifyLevel::none lets the self-signed server certificate through without a CA directory.
    ASSERT_EQ(io->start_tls(client_ctx(base::VerifyLevel::none), "localhost"), base::IoResult::ok);
    io->attach(client_thread.loop(), log.handler());
  });
  ASSERT_TRUE(wait_for([&] { return log.count(base::IoEvent::connected) == 1; })) << log.error;
  std::string expected;
  // Twenty separate writes, "message 0;" through "message 19;"; comparing against their
  // concatenation checks that nothing is lost or reordered across records.
  for (int i = 0; i < 20; ++i) {
    const std::string msg = "message " + std::to_string(i) + ";";
    expected += msg;
    client_thread.call([&] { io->write(msg); });
  }
  ASSERT_TRUE(wait_for([&] { return log.got() == expected; }));
  client_thread.call([&] {
    const auto info = io->tls_info();
    EXPECT_FALSE(info.protocol.empty());
    EXPECT_FALSE(info.cipher.empty());
    io.reset();
  });
}

TEST(Tls, VerifyLevelsAcceptAndRefuse) {
  struct Case {
    const char* name;
    bool wild_server;
    base::VerifyLevel level;
    bool trust;
    std::string host;
    bool accepted;
  };
  // Read from the rows: none accepts anything; cert checks only the chain, so a trusted
  // certificate passes for a wrong host; full also checks the host, including an IP alt name, and
  // refuses the wildcard; fuzzy takes one label under the wildcard but not another domain.
  const std::vector<Case> cases = {
      {"none, wrong host", false, base::VerifyLevel::none, false, "wrong.example", true},
      {"cert, untrusted", false, base::VerifyLevel::cert, false, "localhost", false},
      {"cert, trusted, wrong host", false, base::VerifyLevel::cert, true, "wrong.example", true},
      {"full, trusted, right host", false, base::VerifyLevel::full, true, "localhost", true},
      {"full, trusted, ip", false, base::VerifyLevel::full, true, "127.0.0.1", true},
      {"full, trusted, wrong host", false, base::VerifyLevel::full, true, "wrong.example", false},
      {"fuzzy, wildcard", true, base::VerifyLevel::fuzzy, true, "a.example.test", true},
      {"full, wildcard", true, base::VerifyLevel::full, true, "a.example.test", false},
      {"fuzzy, wildcard, wrong domain", true, base::VerifyLevel::fuzzy, true, "a.other.test", false},
  };
  TlsServer plain(server_ctx());
  TlsServer wild(server_ctx(true));
  base::EventLoop loop;
  base::Resolver resolver;
  for (const auto& c : cases) {
    TlsServer& server = c.wild_server ? wild : plain;
    // Trust means pointing the client at the CA directory of the server's own set; an empty string
    // gives no CA directory.
    const std::string ca = c.trust ? (c.wild_server ? certs().wild_ca_dir : certs().ca_dir) : "";
    std::string err;
    auto io = base::tcp_connect(resolver, "127.0.0.1", server.port(), base::NetFamily::any, err);
    io->start_tls(client_ctx(c.level, ca), c.host);
    ClientLog log;
    io->attach(loop, log.handler());
    // The loop runs on this thread, so the handler and this check never run at once and events is
    // read without the lock. Only the first event decides the case.
    ASSERT_TRUE(loop.run_until([&] { return !log.events.empty(); }, 30s)) << c.name;
    if (c.accepted) {
      EXPECT_EQ(log.events.front(), base::IoEvent::connected) << c.name << ": " << log.error;
    } else {
      EXPECT_EQ(log.events.front(), base::IoEvent::connect_error) << c.name;
      // A refusal must be a connect_error whose text mentions verify, which tells a verify failure
      // apart from other handshake failures.
      EXPECT_NE(log.error.find("verify"), std::string::npos) << c.name << ": " << log.error;
    }
  }
}

TEST(Tls, ConnectedIoMovesBetweenLoopThreadsWithoutNewHandshake) {
  TlsServer server(server_ctx());
  base::LoopThread a("loop-a");
  base::LoopThread b("loop-b");
  base::Resolver resolver;
  ClientLog log;
  std::unique_ptr<base::Io> io;
  a.call([&] {
    std::string err;
    io = base::tcp_connect(resolver, "127.0.0.1", server.port(), base::NetFamily::any, err);
    io->start_tls(client_ctx(base::VerifyLevel::full, certs().ca_dir), "localhost");
    io->attach(a.loop(), log.handler());
  });
  ASSERT_TRUE(wait_for([&] { return log.count(base::IoEvent::connected) == 1; })) << log.error;
  std::thread::id thread_a, thread_b;
  a.call([&] { thread_a = std::this_thread::get_id(); });
  b.call([&] { thread_b = std::this_thread::get_id(); });

  struct Hop {
    base::LoopThread* from;
    base::LoopThread* to;
    std::thread::id to_thread;
  };
  std::string expected;
  int hop_no = 0;
  // Two hops, a to b and then back to a, so each loop thread both gives up and takes over the io.
  for (const Hop& hop : {Hop{&a, &b, thread_b}, Hop{&b, &a, thread_a}}) {
    ++hop_no;
    // A reply the server sends while the io is between loops waits in the socket.
    hop.from->call([&] {
      io->write("before-" + std::to_string(hop_no) + ";");
      io->detach();
    });
    expected += "before-" + std::to_string(hop_no) + ";";
    // 20 ms leaves the echo time to reach the socket while no loop is watching it.
    base::sleep_us(20000);
    hop.to->call([&] { EXPECT_EQ(io->attach(hop.to->loop(), log.handler()), base::IoResult::ok); });
    // Each attach of an already connected io reports connected again, so after hop n the count is
    // n + 1, counting the first handshake.
    ASSERT_TRUE(wait_for([&] { return log.count(base::IoEvent::connected) == hop_no + 1; }));
    const std::string msg = "after-" + std::to_string(hop_no) + ";";
    expected += msg;
    hop.to->call([&] { io->write(msg); });
    // expected holds the before and after texts, so the reply that waited in the socket must come
    // through after the new attach.
    ASSERT_TRUE(wait_for([&] { return log.got() == expected; })) << log.got();
    std::lock_guard lock(log.mutex);
    EXPECT_EQ(log.last_thread, hop.to_thread);
  }
  EXPECT_EQ(server.connected.load(), 1);  // one handshake for the whole journey
  EXPECT_EQ(server.failed.load(), 0);
  a.call([&] { io.reset(); });
}

TEST(Tls, WritesLargerThanTheSocketTakesArriveWholeAndInOrder) {
  // Server and client on one loop: while the client writes, nobody reads, so the socket fills.
  base::EventLoop loop;
  std::string err;
  auto listener = base::TcpServer::listen(0, {"127.0.0.1"}, base::NetFamily::ipv4, err);
  ASSERT_NE(listener, nullptr) << err;
  listener->set_tls(server_ctx());
  std::vector<std::unique_ptr<base::Io>> accepted;
  std::string echoed;  // what the server received, in order
  listener->attach(loop, [&](base::TcpServer& l, base::IoEvent ev) {
    if (ev != base::IoEvent::read) return;
    while (auto c = l.accept()) {
      c->attach(loop, [&](base::Io& io, base::IoEvent e) {
        if (e != base::IoEvent::read) return;
        echoed += text_of(io.read_data());
        io.consume(io.read_data().size());
      });
      accepted.push_back(std::move(c));
    }
  });
  base::Resolver resolver;
  auto io = base::tcp_connect(resolver, "127.0.0.1", listener->port(), base::NetFamily::any, err);
  io->start_tls(client_ctx(base::VerifyLevel::none), "localhost");
  ClientLog log;
  io->attach(loop, log.handler());
  ASSERT_TRUE(loop.run_until([&] { return log.count(base::IoEvent::connected) == 1; }, 30s));
  // The first write fills the socket and leaves its rest to wait; the next ones queue behind it.
  std::string expected;
  // 12 MiB, then 1 MiB, then 17 bytes: the first already exceeds what the socket takes, so the
  // later writes must queue behind its rest.
  for (const std::size_t size : {std::size_t{12} << 20, std::size_t{1} << 20, std::size_t{17}}) {
    std::string part(size, '\0');
    // The letter depends on the byte's offset in the whole stream and changes every 1000 bytes,
    // cycling through 26 letters. Offset 1500 is 'b' and offset 26000 is 'a' again, so any
    // reordering across writes shows.
    for (std::size_t i = 0; i < size; ++i) part[i] = static_cast<char>('a' + (expected.size() + i) / 1000 % 26);
    ASSERT_EQ(io->write(part), base::IoResult::ok);
    expected += part;
  }
  // Nothing has run the loop since the writes, so part of the data must still be queued.
  EXPECT_GT(io->write_pending(), 0u);
  ASSERT_TRUE(loop.run_until([&] { return echoed.size() >= expected.size(); }, 60s));
  // EXPECT_EQ would print both multi-megabyte strings if they differed.
  EXPECT_TRUE(echoed == expected);
  // write_ready comes once the queue has drained, and only then must write_pending read zero.
  ASSERT_TRUE(loop.run_until([&] { return log.count(base::IoEvent::write_ready) > 0; }));
  EXPECT_EQ(io->write_pending(), 0u);
  // The client goes before the accepted connections, and both go before the loop they are attached
  // to.
  io.reset();
  accepted.clear();
}

TEST(Tls, FinishWithDisconnectFlushesTlsWrite) {
  TlsServer server(server_ctx());
  base::EventLoop loop;
  base::Resolver resolver;
  std::string err;
  auto io = base::tcp_connect(resolver, "127.0.0.1", server.port(), base::NetFamily::any, err);
  io->start_tls(client_ctx(base::VerifyLevel::none), "localhost");
  ClientLog log;
  io->attach(loop, log.handler());
  ASSERT_TRUE(loop.run_until([&] { return log.count(base::IoEvent::connected) == 1; }, 30s));
  // 1 MiB is still being sent, and echoed back, when the loop is told to finish.
  io->write(std::string(1 << 20, 'q'));
  loop.finish_with_disconnect(30000);
  loop.run();
  EXPECT_EQ(log.count(base::IoEvent::disconnected), 1);
  // Every byte arrived, then close_notify: a clean end, although the echo was still coming
  // back when the client closed (a reset would have cut the stream short).
  ASSERT_TRUE(wait_for([&] { return server.disconnected.load() + server.failed.load() == 1; }));
  // All 1048576 bytes must have reached the server before the close.
  EXPECT_EQ(server.received.load(), std::size_t{1} << 20);
  EXPECT_EQ(server.disconnected.load(), 1);
}

// Raw peers that misbehave during the handshake.
int raw_connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

TEST(Tls, BadPeersDuringHandshakeGiveErrorEvents) {
  TlsServer server(server_ctx());
  struct Case {
    const char* name;
    std::function<void(int&)> act;  // may close the fd (then sets it to -1)
  };
  const std::vector<Case> cases = {
      {"garbage", [](int& fd) { ASSERT_GT(::write(fd, "GET / HTTP/1.0\r\n\r\nxxxxxxxxxxxxxxxx", 34), 0); }},
      {"half-close", [](int& fd) { ::shutdown(fd, SHUT_WR); }},
      {"reset",
       [](int& fd) {
         // Half a ClientHello record header, then a reset.
         const unsigned char part[] = {0x16, 0x03, 0x01, 0x00};
         ASSERT_EQ(::write(fd, part, sizeof part), 4);
         // The pause lets the server read the partial header before the reset.
         base::sleep_us(20000);
         // Linger on with a zero timeout makes close send a reset instead of a normal end.
         linger l{1, 0};
         setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
         ::close(fd);
         fd = -1;
       }},
  };
  int expected_failures = 0;
  for (const auto& c : cases) {
    int fd = raw_connect(server.port());
    c.act(fd);
    ++expected_failures;
    // Failures add up across cases, so each case must add exactly one.
    ASSERT_TRUE(wait_for([&] { return server.failed.load() == expected_failures; })) << c.name;
    if (fd >= 0) ::close(fd);
    std::lock_guard lock(server.mutex);
    // Each handshake failure must be reported with a message that mentions TLS.
    EXPECT_NE(server.errors.back().find("TLS"), std::string::npos) << c.name << ": " << server.errors.back();
  }
  // Not one of the bad peers completed a handshake.
  EXPECT_EQ(server.connected.load(), 0);
}

TEST(Tls, ClientRefusesServerThatSpeaksGarbage) {
  // A plain TCP server that answers the ClientHello with text.
  base::EventLoop loop;
  base::Resolver resolver;
  std::string err;
  auto listener = base::TcpServer::listen(0, {"127.0.0.1"}, base::NetFamily::ipv4, err);
  std::vector<std::unique_ptr<base::Io>> conns;
  // The event kind is ignored; each event just drains the pending accepts.
  listener->attach(loop, [&](base::TcpServer& s, base::IoEvent) {
    while (auto c = s.accept()) {
      c->attach(loop, [](base::Io& io, base::IoEvent e) {
        if (e == base::IoEvent::read) {
          io.consume(io.read_data().size());
          io.write("HTTP/1.0 400 Bad Request\r\n\r\n");
        }
      });
      conns.push_back(std::move(c));
    }
  });
  auto io = base::tcp_connect(resolver, "127.0.0.1", listener->port(), base::NetFamily::any, err);
  io->start_tls(client_ctx(base::VerifyLevel::none), "localhost");
  ClientLog log;
  io->attach(loop, log.handler());
  ASSERT_TRUE(loop.run_until([&] { return !log.events.empty(); }, 30s));
  // Exactly one event, connect_error: no connected event first and no second error after it.
  EXPECT_EQ(log.events, std::vector<base::IoEvent>{base::IoEvent::connect_error});
  EXPECT_FALSE(log.error.empty());
}

TEST(Tls, ContextErrors) {
  std::string err;
  // The error for a missing key file names that path.
  EXPECT_EQ(base::TlsContext::server("/nonexistent.key", certs().cert, "", err), nullptr);
  EXPECT_NE(err.find("/nonexistent.key"), std::string::npos) << err;
  // A key that does not belong to the certificate.
  EXPECT_EQ(base::TlsContext::server(certs().wild_key, certs().cert, "", err), nullptr);
  // A key that does not match the certificate is refused, and the error names the key file.
  EXPECT_NE(err.find("wild.key"), std::string::npos) << err;
  base::TlsClientOptions opt;
  opt.cert_file = certs().cert;
  // A client given a certificate file but no key is refused.
  EXPECT_EQ(base::TlsContext::client(opt, err), nullptr);
  // Level names match in any case, a digit also names a level ("3" is full), and an unknown word
  // gives an empty optional.
  EXPECT_EQ(*base::verify_level_from_text("Fuzzy"), base::VerifyLevel::fuzzy);
  EXPECT_EQ(*base::verify_level_from_text("3"), base::VerifyLevel::full);
  EXPECT_FALSE(base::verify_level_from_text("strict").has_value());
}

}  // namespace
