#include "base/io_layer.h"
#include "base/tcp.h"
#include "base/thread.h"
#include "base/timer.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::string text_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// A server on loopback that keeps every accepted connection and records what it gets.
struct Server {
  explicit Server(base::EventLoop& loop, std::vector<std::string> bind = {"127.0.0.1"}) {
    std::string err;
    listener = base::TcpServer::listen(0, bind, base::NetFamily::any, err);
    EXPECT_NE(listener, nullptr) << err;
    listener->attach(loop, [this, &loop](base::TcpServer& s, base::IoEvent ev) {
      if (ev != base::IoEvent::read) {
        events.push_back(ev);
        return;
      }
      while (auto io = s.accept()) {
        auto* raw = io.get();
        conns.push_back(std::move(io));
        raw->attach(loop, [this](base::Io& c, base::IoEvent e) { on_event(c, e); });
      }
    });
  }
  void on_event(base::Io& c, base::IoEvent e) {
    events.push_back(e);
    if (e == base::IoEvent::read) {
      received += text_of(c.read_data());
      if (echo) c.write(c.read_data());
      c.consume(c.read_data().size());
    }
    if (e == base::IoEvent::error || e == base::IoEvent::connect_error) errors.push_back(c.error());
  }
  bool saw(base::IoEvent e) const { return std::find(events.begin(), events.end(), e) != events.end(); }

  std::unique_ptr<base::TcpServer> listener;
  std::vector<std::unique_ptr<base::Io>> conns;
  std::vector<base::IoEvent> events;
  std::vector<std::string> errors;
  std::string received;
  bool echo = true;
};

// A client io with its events and bytes recorded.
struct Client {
  Client(base::Resolver& resolver, base::EventLoop& loop, const std::string& host, std::uint16_t port) {
    std::string err;
    io = base::tcp_connect(resolver, host, port, base::NetFamily::any, err);
    EXPECT_NE(io, nullptr) << err;
    io->attach(loop, [this](base::Io& c, base::IoEvent e) {
      events.push_back(e);
      if (e == base::IoEvent::read) {
        received += text_of(c.read_data());
        c.consume(c.read_data().size());
      }
    });
  }
  bool saw(base::IoEvent e) const { return std::find(events.begin(), events.end(), e) != events.end(); }
  std::unique_ptr<base::Io> io;
  std::vector<base::IoEvent> events;
  std::string received;
};

TEST(Tcp, EchoOverLoopbackByNameAndAddress) {
  base::EventLoop loop;
  base::Resolver resolver;
  Server server(loop, {"::1", "127.0.0.1"});
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    Client client(resolver, loop, host, server.listener->port());
    ASSERT_TRUE(loop.run_until([&] { return client.saw(base::IoEvent::connected); })) << host;
    EXPECT_TRUE(client.io->connected());
    EXPECT_EQ(client.io->write("hello "), base::IoResult::ok);
    EXPECT_EQ(client.io->write("world"), base::IoResult::ok);
    ASSERT_TRUE(loop.run_until([&] { return client.received == "hello world"; })) << host;
    EXPECT_FALSE(client.io->peer_address().empty());
    EXPECT_EQ(client.io->peer_port(), server.listener->port());
  }
}

TEST(Tcp, ConnectFailuresGiveConnectError) {
  base::EventLoop loop;
  base::Resolver resolver;
  // A port that was just free: nothing listens there.
  std::string err;
  auto probe = base::TcpServer::listen(0, {"127.0.0.1"}, base::NetFamily::ipv4, err);
  const std::uint16_t port = probe->port();
  probe.reset();
  struct Case {
    std::string host;
    std::string error_part;
  };
  for (const Case& c : {Case{"127.0.0.1", "refused"}, Case{"no-such-host.invalid", "resolve"}}) {
    Client client(resolver, loop, c.host, port);
    ASSERT_TRUE(loop.run_until([&] { return !client.events.empty(); })) << c.host;
    EXPECT_EQ(client.events, std::vector<base::IoEvent>{base::IoEvent::connect_error}) << c.host;
    EXPECT_NE(client.io->error().find(c.error_part), std::string::npos) << client.io->error();
    EXPECT_TRUE(client.io->closed());
    EXPECT_EQ(client.io->write("x"), base::IoResult::error);
  }
  EXPECT_EQ(base::tcp_connect(resolver, "", 1, base::NetFamily::any, err), nullptr);
}

TEST(Tcp, ListenRefusesBadBindList) {
  std::string err;
  EXPECT_EQ(base::TcpServer::listen(0, {"not-an-address"}, base::NetFamily::any, err), nullptr);
  EXPECT_FALSE(err.empty());
  // One good address of two is enough.
  auto s = base::TcpServer::listen(0, {"not-an-address", "127.0.0.1"}, base::NetFamily::any, err);
  ASSERT_NE(s, nullptr);
  EXPECT_NE(s->port(), 0);
}

TEST(Tcp, LargeWriteIsDeliveredWholeAndWriteReadyFollows) {
  base::EventLoop loop;
  base::Resolver resolver;
  Server server(loop);
  server.echo = false;
  Client client(resolver, loop, "127.0.0.1", server.listener->port());
  ASSERT_TRUE(loop.run_until([&] { return client.saw(base::IoEvent::connected); }));
  std::string big(8 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i / 4096 % 26);
  ASSERT_EQ(client.io->write(big), base::IoResult::ok);
  EXPECT_GT(client.io->write_pending(), 0u);  // more than a socket buffer takes at once
  ASSERT_TRUE(loop.run_until([&] { return server.received.size() == big.size(); }, 20s));
  EXPECT_EQ(server.received, big);
  ASSERT_TRUE(loop.run_until([&] { return client.saw(base::IoEvent::write_ready); }));
  EXPECT_EQ(client.io->write_pending(), 0u);
}

// A plain socket as the far end, for closes and resets that an io would not do.
int raw_connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

void raw_reset(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

TEST(Tcp, PeerHalfCloseAndResetAreReported) {
  base::EventLoop loop;
  Server server(loop);
  server.echo = false;
  struct Case {
    const char* name;
    bool reset;
    base::IoEvent expected;
  };
  for (const Case& c : {Case{"half-close", false, base::IoEvent::disconnected},
                        Case{"reset", true, base::IoEvent::error}}) {
    server.events.clear();
    server.received.clear();
    const int fd = raw_connect(server.listener->port());
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    ASSERT_TRUE(loop.run_until([&] { return server.received == "abc"; })) << c.name;
    if (c.reset) {
      raw_reset(fd);
    } else {
      ::shutdown(fd, SHUT_WR);
    }
    ASSERT_TRUE(loop.run_until([&] { return server.saw(c.expected); })) << c.name;
    EXPECT_TRUE(server.conns.back()->closed()) << c.name;
    if (!c.reset) ::close(fd);
  }
}

TEST(Tcp, DestroyInsideOwnHandlerAndNoCallbackAfterDestroy) {
  base::EventLoop loop;
  base::Resolver resolver;
  Server server(loop);
  std::string err;
  auto io = base::tcp_connect(resolver, "127.0.0.1", server.listener->port(), base::NetFamily::any, err);
  int calls = 0;
  io->attach(loop, [&](base::Io&, base::IoEvent) {
    ++calls;
    io.reset();  // destroyed from inside its own callback
  });
  ASSERT_TRUE(loop.run_until([&] { return io == nullptr; }));
  loop.run_for(20ms);
  EXPECT_EQ(calls, 1);

  // Destroyed while the look-up and connect are still under way: nothing comes later.
  auto io2 = base::tcp_connect(resolver, "localhost", server.listener->port(), base::NetFamily::any, err);
  int calls2 = 0;
  io2->attach(loop, [&](base::Io&, base::IoEvent) { ++calls2; });
  io2.reset();
  loop.run_for(50ms);
  EXPECT_EQ(calls2, 0);
}

TEST(Tcp, FinishWithDisconnectDeliversPendingWriteThenCloses) {
  base::Resolver resolver;
  base::EventLoop server_loop;
  Server server(server_loop);
  server.echo = false;

  auto client_loop = std::make_unique<base::EventLoop>();
  Client client(resolver, *client_loop, "127.0.0.1", server.listener->port());
  // Both loops on this thread, in turns, until connected.
  for (int i = 0; i < 200 && !(client.saw(base::IoEvent::connected) && !server.conns.empty()); ++i) {
    client_loop->run_for(5ms);
    server_loop.run_for(5ms);
  }
  ASSERT_TRUE(client.saw(base::IoEvent::connected));
  const std::string payload(32 << 20, 'p');  // more than the socket takes at once
  ASSERT_EQ(client.io->write(payload), base::IoResult::ok);
  ASSERT_GT(client.io->write_pending(), 0u);

  std::thread reader([&] { server_loop.run_until([&] { return server.saw(base::IoEvent::disconnected); }, 10s); });
  const auto start = std::chrono::steady_clock::now();
  client_loop->finish_with_disconnect(5000);
  client_loop->run();
  const auto took = std::chrono::steady_clock::now() - start;
  reader.join();
  EXPECT_LT(took, 5s);
  EXPECT_EQ(server.received.size(), payload.size());
  EXPECT_TRUE(client.saw(base::IoEvent::disconnected));
  EXPECT_TRUE(server.saw(base::IoEvent::disconnected));
}

TEST(Tcp, FinishWithDisconnectEndsWithinGraceWhenPeerDoesNotRead) {
  base::Resolver resolver;
  base::EventLoop loop;
  // A listener nobody accepts from: the kernel completes the connection, nobody reads.
  std::string err;
  auto listener = base::TcpServer::listen(0, {"127.0.0.1"}, base::NetFamily::ipv4, err);
  Client client(resolver, loop, "127.0.0.1", listener->port());
  ASSERT_TRUE(loop.run_until([&] { return client.saw(base::IoEvent::connected); }));
  client.io->write(std::string(32 << 20, 'z'));
  const auto start = std::chrono::steady_clock::now();
  loop.finish_with_disconnect(200);
  loop.run();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 3s);
}

TEST(Tcp, FinishWithDisconnectClosesListener) {
  base::EventLoop loop;
  Server server(loop);
  loop.finish_with_disconnect(1000);
  loop.run();
  EXPECT_TRUE(server.listener->closed());
  loop.run_for(10ms);
  EXPECT_TRUE(server.saw(base::IoEvent::disconnected));
}

TEST(Tcp, DetachAndAttachKeepsBufferedBytes) {
  base::EventLoop loop_a;
  base::EventLoop loop_b;
  base::Resolver resolver;
  Server server(loop_a);
  Client client(resolver, loop_a, "127.0.0.1", server.listener->port());
  ASSERT_TRUE(loop_a.run_until([&] { return client.saw(base::IoEvent::connected) && !server.conns.empty(); }));
  client.io->detach();
  // Written while detached: queued, sent once attached again.
  client.io->write("while detached");
  loop_a.run_for(30ms);
  EXPECT_EQ(server.received, "");
  client.events.clear();
  client.io->attach(loop_b, [&](base::Io& c, base::IoEvent e) {
    client.events.push_back(e);
    if (e == base::IoEvent::read) {
      client.received += text_of(c.read_data());
      c.consume(c.read_data().size());
    }
  });
  for (int i = 0; i < 400 && client.received != "while detached"; ++i) {
    loop_b.run_for(2ms);
    loop_a.run_for(2ms);
  }
  EXPECT_EQ(client.received, "while detached");
  ASSERT_FALSE(client.events.empty());
  EXPECT_EQ(client.events.front(), base::IoEvent::connected);
}

TEST(Tcp, TraceSeesReadsWritesAndNotes) {
  base::EventLoop loop;
  base::Resolver resolver;
  Server server(loop);
  Client client(resolver, loop, "127.0.0.1", server.listener->port());
  std::vector<std::pair<base::TraceKind, std::string>> trace;
  client.io->set_trace([&](base::TraceKind k, std::span<const std::uint8_t> b) { trace.emplace_back(k, text_of(b)); });
  ASSERT_TRUE(loop.run_until([&] { return client.saw(base::IoEvent::connected); }));
  client.io->write("ping");
  ASSERT_TRUE(loop.run_until([&] { return client.received == "ping"; }));
  std::vector<std::pair<base::TraceKind, std::string>> data;
  for (auto& t : trace) {
    if (t.first != base::TraceKind::note) data.push_back(t);
  }
  EXPECT_EQ(data, (std::vector<std::pair<base::TraceKind, std::string>>{{base::TraceKind::write, "ping"},
                                                                         {base::TraceKind::read, "ping"}}));
}

}  // namespace
