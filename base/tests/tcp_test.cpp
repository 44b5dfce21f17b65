#include "base/io_layer.h"
#include "base/tcp.h"
#include "base/testing/descriptor_limit.h"
#include "base/testing/held_port.h"
#include "base/thread.h"
#include "base/timer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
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
  const base::testing::HeldPort closed;
  const std::uint16_t port = closed.port();
  ASSERT_NE(port, 0);
  std::string err;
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

// A port that another socket holds on one of the addresses is not half taken: listening on
// the others would let that socket answer the clients of this one there.
TEST(Tcp, APortTakenOnOneAddressIsNotListenedOnAtAll) {
  const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(::bind(other, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(other, 1), 0);
  socklen_t len = sizeof any;
  ::getsockname(other, reinterpret_cast<sockaddr*>(&any), &len);
  const std::uint16_t port = ntohs(any.sin_port);

  std::string err;
  EXPECT_EQ(base::TcpServer::listen(port, {}, base::NetFamily::any, err), nullptr);
  EXPECT_NE(err.find("0.0.0.0:" + std::to_string(port)), std::string::npos) << err;
  EXPECT_EQ(base::TcpServer::listen(port, {"::1", "127.0.0.1"}, base::NetFamily::any, err), nullptr);
  ::close(other);

  // A port of the kernel's choosing is one that every address has free.
  for (int i = 0; i < 50; ++i) {
    auto s = base::TcpServer::listen(0, {}, base::NetFamily::any, err);
    ASSERT_NE(s, nullptr) << err;
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in on{};
    on.sin_family = AF_INET;
    on.sin_port = htons(s->port());
    EXPECT_NE(::bind(probe, reinterpret_cast<const sockaddr*>(&on), sizeof on), 0) << s->port();
    ::close(probe);
  }
}

// Only an address the machine lacks is left out (192.0.2.1, a documentation address, is on no
// interface here); the failure names each address that failed with the port, and says whether
// the machine merely lacks every address asked for. The server says which families it has.
TEST(Tcp, AnAddressTheMachineLacksIsLeftOutAndNothingElse) {
  std::string err;
  auto held = base::TcpServer::listen(0, {"127.0.0.1"}, base::NetFamily::ipv4, err);
  ASSERT_NE(held, nullptr) << err;
  const std::string port = std::to_string(held->port());
  const struct {
    const char* name;
    std::vector<std::string> bind;
    std::uint16_t port;
    bool listens;
    bool lacking;
    std::string error;
  } cases[] = {
      {"one address lacking", {"192.0.2.1", "127.0.0.1"}, 0, true, false, ""},
      {"every address lacking", {"192.0.2.1"}, 0, false, true, "192.0.2.1:0: Cannot assign requested address"},
      {"taken, after one lacking", {"192.0.2.1", "127.0.0.1"}, held->port(), false, false,
       "127.0.0.1:" + port + ": Address already in use"},
      // The wildcard covers the address held.
      {"taken on two, one lacking between", {"127.0.0.1", "192.0.2.1", "0.0.0.0"}, held->port(), false, false,
       "127.0.0.1:" + port + ": Address already in use; 0.0.0.0:" + port + ": Address already in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    err.clear();
    bool lacking = !c.lacking;
    auto s = base::TcpServer::listen(c.port, c.bind, base::NetFamily::any, err, &lacking);
    EXPECT_EQ(s != nullptr, c.listens);
    if (c.listens) {
      EXPECT_TRUE(s->listens_on(base::NetFamily::ipv4));
      EXPECT_TRUE(s->listens_on(base::NetFamily::any));
      EXPECT_FALSE(s->listens_on(base::NetFamily::ipv6));
      continue;
    }
    EXPECT_EQ(lacking, c.lacking);
    EXPECT_EQ(err, c.error);
  }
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
  ASSERT_TRUE(loop.run_until([&] { return server.received.size() == big.size(); }, 60s));
  EXPECT_EQ(server.received, big);
  ASSERT_TRUE(loop.run_until([&] { return client.saw(base::IoEvent::write_ready); }));
  EXPECT_EQ(client.io->write_pending(), 0u);
}

// Runs two loops of this thread in turns until pred() holds or `limit` passes.
bool run_both_until(base::EventLoop& a, base::EventLoop& b, const std::function<bool()>& pred,
                    std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    a.run_for(2ms);
    b.run_for(2ms);
  }
  return true;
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

// A plain listening socket on loopback, for far ends that an io would not play.
struct RawListener {
  RawListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~RawListener() { ::close(fd); }
  // A blocking socket whose reads give up after 30 s, so that a test that goes wrong ends;
  // -1 when nobody connected within that time.
  int accept() const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return -1;
    const int c = ::accept(fd, nullptr, nullptr);
    timeval limit{30, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return c;
  }
  int fd = -1;
  std::uint16_t port = 0;
};

// A far end that reads slowly and answers every chunk, until the end of the stream.
struct SlowEchoPeer {
  explicit SlowEchoPeer(const RawListener& listener)
      : thread([this, &listener] {
          const int fd = listener.accept();
          if (fd < 0) {
            end = ETIMEDOUT;
            done = true;
            return;
          }
          char buf[2048];
          for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) {
              end = n == 0 ? 0 : errno;
              break;
            }
            total += static_cast<std::size_t>(n);
            if (::send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) < 0) {
              end = errno;
              break;
            }
            base::sleep_us(100);
          }
          ::close(fd);
          done = true;
        }) {}
  ~SlowEchoPeer() { thread.join(); }
  std::atomic<std::size_t> total{0};
  std::atomic<int> end{-1};  // 0: clean end of stream, else the errno that ended it
  std::atomic<bool> done{false};
  std::thread thread;
};

// Closing a socket that still has unread bytes, or that gets bytes after the close, makes
// the kernel reset the connection and drop what it had not sent yet. A disconnect, and
// the destruction of a connected io, must let the bytes already written reach the peer
// even when the peer keeps sending (the io reads and discards until the peer closes).
TEST(Tcp, CloseDoesNotResetWhilePeerStillSends) {
  struct Case {
    const char* name;
    std::size_t size;
    bool destroy;
  };
  for (const Case& c : {Case{"disconnect", 1 << 20, false}, Case{"destroy", 48 << 10, true}}) {
    base::EventLoop loop;
    base::Resolver resolver;
    RawListener listener;
    Client client(resolver, loop, "127.0.0.1", listener.port);
    SlowEchoPeer peer(listener);
    ASSERT_TRUE(loop.run_until([&] { return client.saw(base::IoEvent::connected); })) << c.name;
    ASSERT_EQ(client.io->write(std::string(c.size, 'w')), base::IoResult::ok);
    if (c.destroy) {
      // Only bytes the kernel took are at stake once the io is gone.
      ASSERT_EQ(client.io->write_pending(), 0u) << c.name;
      client.io.reset();
    } else {
      client.io->disconnect();
    }
    EXPECT_TRUE(loop.run_until([&] { return peer.done.load(); }, 30s)) << c.name;
    EXPECT_EQ(peer.total.load(), c.size) << c.name;
    EXPECT_EQ(peer.end.load(), 0) << c.name << ": " << std::strerror(peer.end.load());
    if (!c.destroy) {
      EXPECT_EQ(std::count(client.events.begin(), client.events.end(), base::IoEvent::disconnected), 1);
      EXPECT_EQ(client.events.back(), base::IoEvent::disconnected);
    }
  }
}

// The handler hears of a close from the loop, never from inside the caller's own call: a write
// that drains a closing connection, and an immediate close, both report later.
TEST(Tcp, ClosesReportFromTheLoopNotFromInsideTheCall) {
  base::Resolver resolver;
  RawListener listener;
  base::EventLoop loop;
  for (const bool graceful : {true, false}) {
    Client client(resolver, loop, "127.0.0.1", listener.port);
    bool inside = false;
    bool reported_inside = false;
    client.io->set_handler([&](base::Io& c, base::IoEvent e) {
      client.events.push_back(e);
      if (e == base::IoEvent::read) c.consume(c.read_data().size());
      if (inside) reported_inside = true;
    });
    ASSERT_TRUE(loop.run_until([&] { return client.saw(base::IoEvent::connected); }));
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);
    inside = true;
    if (graceful) {
      client.io->disconnect();
      client.io->write("late words");  // still taken while closing: flushed, then the close ends
    } else {
      client.io->write("dropped or not");
      client.io->close_now();
    }
    inside = false;
    EXPECT_FALSE(client.saw(base::IoEvent::disconnected)) << graceful;
    ASSERT_TRUE(loop.run_until([&] { return client.saw(base::IoEvent::disconnected); })) << graceful;
    EXPECT_FALSE(reported_inside) << graceful;
    EXPECT_TRUE(client.io->closed());
    // The peer sees the end of the stream.
    char buf[64];
    ssize_t n;
    std::string got;
    while ((n = ::read(peer, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(n, 0) << graceful;
    if (graceful) {
      EXPECT_EQ(got, "late words");
    }
    ::close(peer);
  }
}

// After its FIN the io goes on reading what the peer sends, so the peer sees no reset, for
// at most the grace of a finish-with-disconnect; the loop's destruction closes it for good.
TEST(Tcp, LingeringCloseEndsWithGraceAndLoopDestruction) {
  base::Resolver resolver;
  RawListener listener;
  int peer = -1;
  {
    base::EventLoop loop;
    Client client(resolver, loop, "127.0.0.1", listener.port);
    ASSERT_TRUE(loop.run_until([&] { return client.saw(base::IoEvent::connected); }));
    peer = listener.accept();
    client.io->write("last words");
    const auto start = std::chrono::steady_clock::now();
    loop.finish_with_disconnect(300);
    loop.run();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 250ms);  // the peer never closes: the whole grace is used
    EXPECT_LT(took, 10s);
    EXPECT_EQ(client.events.back(), base::IoEvent::disconnected);
    char buf[64];
    ASSERT_EQ(::read(peer, buf, sizeof buf), 10);
    EXPECT_EQ(::read(peer, buf, sizeof buf), 0);  // our FIN
    // Still read on our side: no reset comes back.
    ASSERT_EQ(::send(peer, "more", 4, MSG_NOSIGNAL), 4);
    loop.run_for(50ms);
    pollfd p{peer, 0, 0};  // only errors and hang-ups
    EXPECT_EQ(::poll(&p, 1, 0), 0);
  }
  // The loop is gone and the socket with it: bytes now draw a reset.
  ASSERT_EQ(::send(peer, "more", 4, MSG_NOSIGNAL), 4);
  pollfd p{peer, 0, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(peer, SOL_SOCKET, SO_ERROR, &err, &len);
  EXPECT_TRUE(err == ECONNRESET || err == EPIPE) << std::strerror(err);  // EPIPE: reset after our FIN
  ::close(peer);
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

TEST(Tcp, PausedReadingHoldsThePeerBackUntilResumed) {
  base::EventLoop loop;
  Server server(loop);
  server.echo = false;
  const int fd = raw_connect(server.listener->port());
  ASSERT_TRUE(loop.run_until([&] { return server.conns.size() == 1 && server.saw(base::IoEvent::connected); }));
  base::Io& conn = *server.conns.front();
  conn.pause_reading(true);
  EXPECT_TRUE(conn.reading_paused());

  // Far more than a read pass takes: while paused, nothing is read, and a full kernel buffer
  // holds the sender back.
  const std::string block(1 << 20, 'x');
  std::size_t sent = 0;
  for (int i = 0; i < 64; ++i) {
    const ssize_t n = ::send(fd, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  loop.run_for(200ms);
  EXPECT_LT(sent, 64u * block.size());
  EXPECT_TRUE(server.received.empty());
  EXPECT_FALSE(server.saw(base::IoEvent::disconnected));  // the close waits behind the bytes

  // Writes go on while reading is paused.
  conn.write("still writing");
  std::string got(13, '\0');
  ASSERT_EQ(::recv(fd, got.data(), got.size(), MSG_WAITALL), 13);
  EXPECT_EQ(got, "still writing");

  conn.pause_reading(false);
  ASSERT_TRUE(loop.run_until([&] { return server.saw(base::IoEvent::disconnected); }));
  EXPECT_EQ(server.received.size(), sent);
  ::close(fd);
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
  ASSERT_TRUE(run_both_until(*client_loop, server_loop, [&] {
    return client.saw(base::IoEvent::connected) && !server.conns.empty();
  }));
  // More than the socket takes at once, and little enough that a starved reader on a busy machine
  // still takes some of it every kDisconnectStallMs (a close gives up after that long without progress).
  const std::string payload(8 << 20, 'p');
  ASSERT_EQ(client.io->write(payload), base::IoResult::ok);
  ASSERT_GT(client.io->write_pending(), 0u);

  std::thread reader([&] { server_loop.run_until([&] { return server.saw(base::IoEvent::disconnected); }, 60s); });
  const auto start = std::chrono::steady_clock::now();
  // A grace far longer than the transfer needs, even on a loaded machine: run() must end
  // because everything closed, well before it.
  client_loop->finish_with_disconnect(60000);
  client_loop->run();
  const auto took = std::chrono::steady_clock::now() - start;
  reader.join();
  EXPECT_LT(took, 50s);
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
  EXPECT_LT(took, 10s);
}

TEST(Tcp, FinishWithDisconnectClosesListener) {
  base::EventLoop loop;
  Server server(loop);
  loop.finish_with_disconnect(1000);
  loop.run();
  EXPECT_TRUE(server.listener->closed());
  EXPECT_TRUE(loop.run_until([&] { return server.saw(base::IoEvent::disconnected); }));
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
  run_both_until(loop_b, loop_a, [&] { return client.received == "while detached"; });
  EXPECT_EQ(client.received, "while detached");
  ASSERT_FALSE(client.events.empty());
  EXPECT_EQ(client.events.front(), base::IoEvent::connected);
}

using base::testing::DescriptorLimit;
using base::testing::lowest_free_descriptor;

// Out of descriptors, a listener takes the oldest waiting connection with the descriptor it
// keeps in reserve and closes it at once, so that this client learns now rather than at its
// time-out, and pauses between tries instead of spinning on a queue it cannot take from. Once
// descriptors are free, it accepts the others.
TEST(Tcp, OutOfDescriptorsTheListenerRefusesOneAtATimeAndDoesNotSpin) {
  base::EventLoop loop;
  std::string err;
  auto listener = base::TcpServer::listen(0, {"127.0.0.1"}, base::NetFamily::ipv4, err);
  ASSERT_NE(listener, nullptr) << err;
  std::vector<std::unique_ptr<base::Io>> accepted;
  int handler_calls = 0;
  std::vector<std::string> errors;
  listener->attach(loop, [&](base::TcpServer& s, base::IoEvent ev) {
    if (ev != base::IoEvent::read) return;
    ++handler_calls;
    while (auto io = s.accept()) accepted.push_back(std::move(io));
    if (!s.error().empty()) errors.push_back(s.error());
  });
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(listener->port());
  // The clients' sockets are made first: connecting takes no further descriptor.
  std::vector<int> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto refused = [&] {
    int n = 0;
    for (int fd : clients) {
      pollfd p{fd, POLLIN, 0};
      char c;
      n += ::poll(&p, 1, 0) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
    }
    return n;
  };
  loop.run_for(10ms);  // the loop's own descriptors are made on its first run
  {
    DescriptorLimit limit(static_cast<rlim_t>(lowest_free_descriptor()));
    for (int fd : clients) {
      ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    }
    loop.run_for(250ms);
    EXPECT_TRUE(accepted.empty());
    EXPECT_GE(refused(), 1);
    EXPECT_LE(refused(), 4);
    EXPECT_LE(handler_calls, 6);
    EXPECT_EQ(errors.size(), 1u);  // told once for the whole time
  }
  const int gone = refused();
  ASSERT_TRUE(loop.run_until([&] { return static_cast<int>(accepted.size()) == 8 - gone; }));
  for (int fd : clients) ::close(fd);
}

// A flood of connects does not hold the loop in the accept handler: the handler takes at most
// kAcceptsPerTurn connections per announcement, and a connection already open is read between
// the batches.
TEST(Tcp, AFloodOfConnectsIsTakenInBatchesWithOtherConnectionsServedBetween) {
  base::EventLoop loop;
  std::string err;
  auto listener = base::TcpServer::listen(0, {"127.0.0.1"}, base::NetFamily::ipv4, err);
  ASSERT_NE(listener, nullptr) << err;
  std::unique_ptr<base::Io> kept;
  std::vector<std::unique_ptr<base::Io>> accepted;
  std::vector<std::string> log;  // "batch <n>" for each announcement, "read" for the kept one
  listener->attach(loop, [&](base::TcpServer& s, base::IoEvent ev) {
    if (ev != base::IoEvent::read) return;
    std::size_t n = 0;
    while (auto io = s.accept()) {
      ++n;
      if (!kept) {
        kept = std::move(io);
        kept->attach(loop, [&](base::Io& c, base::IoEvent e) {
          if (e != base::IoEvent::read) return;
          log.push_back("read");
          c.consume(c.read_data().size());
        });
      } else {
        accepted.push_back(std::move(io));
      }
    }
    log.push_back("batch " + std::to_string(n));
  });
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(listener->port());
  auto connect_one = [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    return fd;
  };
  const int kept_peer = connect_one();
  ASSERT_TRUE(loop.run_until([&] { return kept && kept->connected(); }));
  log.clear();

  // The flood waits in the kernel's queue, and the kept connection's byte with it.
  constexpr std::size_t flood = 6 * base::kAcceptsPerTurn + 5;
  std::vector<int> clients;
  for (std::size_t i = 0; i < flood; ++i) clients.push_back(connect_one());
  ASSERT_EQ(::send(kept_peer, "x", 1, MSG_NOSIGNAL), 1);
  ASSERT_TRUE(loop.run_until([&] { return accepted.size() == flood; }));

  std::size_t batches = 0;
  std::size_t read_at = log.size();
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i] == "read") {
      read_at = std::min(read_at, i);
    } else if (log[i] != "batch 0") {
      ++batches;
      EXPECT_LE(std::stoul(log[i].substr(6)), base::kAcceptsPerTurn) << i;
    }
  }
  EXPECT_GE(batches, 7u);
  // Read while most of the flood still waited (the kernel's readiness reports decide in which
  // turn exactly).
  EXPECT_LT(read_at, 4u) << ::testing::PrintToString(log);
  for (int fd : clients) ::close(fd);
  ::close(kept_peer);
}

// A listener on two addresses takes from both in one batch, whichever of them has more waiting:
// a flood on one address does not keep the other's connections in the kernel's queue.
TEST(Tcp, OneBatchTakesFromEveryAddressWhereConnectionsWait) {
  struct Case {
    const char* flooded;
    const char* other;
  };
  for (const Case c : {Case{"::1", "127.0.0.1"}, Case{"127.0.0.1", "::1"}}) {
    SCOPED_TRACE(c.flooded);
    base::EventLoop loop;
    std::string err;
    auto listener = base::TcpServer::listen(0, {"::1", "127.0.0.1"}, base::NetFamily::any, err);
    ASSERT_NE(listener, nullptr) << err;
    ASSERT_TRUE(listener->listens_on(base::NetFamily::ipv6) && listener->listens_on(base::NetFamily::ipv4));
    std::vector<std::vector<std::string>> batches;  // the peers' addresses, batch by batch
    std::vector<std::unique_ptr<base::Io>> accepted;
    listener->attach(loop, [&](base::TcpServer& s, base::IoEvent ev) {
      if (ev != base::IoEvent::read) return;
      std::vector<std::string> batch;
      while (auto io = s.accept()) {
        batch.push_back(io->peer_address());
        accepted.push_back(std::move(io));
      }
      if (!batch.empty()) batches.push_back(std::move(batch));
    });
    auto connect_to = [&](const std::string& address) {
      base::Endpoint to;
      EXPECT_TRUE(base::parse_numeric_address(address, listener->port(), to)) << address;
      const int fd = ::socket(to.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
      EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to.addr), to.len), 0) << address;
      return fd;
    };
    // Every connection waits in the kernel's queues before the loop first runs.
    constexpr std::size_t flood = 3 * base::kAcceptsPerTurn;
    constexpr std::size_t others = 3;
    std::vector<int> clients;
    for (std::size_t i = 0; i < flood; ++i) clients.push_back(connect_to(c.flooded));
    for (std::size_t i = 0; i < others; ++i) clients.push_back(connect_to(c.other));
    ASSERT_TRUE(loop.run_until([&] { return accepted.size() == flood + others; }));

    ASSERT_FALSE(batches.empty());
    const auto& first = batches.front();
    EXPECT_EQ(static_cast<std::size_t>(std::count(first.begin(), first.end(), c.other)), others)
        << ::testing::PrintToString(first);
    EXPECT_EQ(first.size(), base::kAcceptsPerTurn);
    for (int fd : clients) ::close(fd);
  }
}

// With the accept deferred, a connection that has sent nothing stays with the kernel: the
// listener hands it over once its first bytes came.
TEST(Tcp, ADeferredAcceptHandsOverAConnectionOnceItsFirstBytesCame) {
  base::EventLoop loop;
  Server server(loop);
  server.listener->set_defer_accept(30);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(server.listener->port());
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  loop.run_for(300ms);
  EXPECT_TRUE(server.conns.empty());
  ASSERT_EQ(::send(fd, "x", 1, MSG_NOSIGNAL), 1);
  ASSERT_TRUE(loop.run_until([&] { return server.received == "x"; }));
  EXPECT_EQ(server.conns.size(), 1u);
  ::close(fd);
}

TEST(Tcp, ConsumedBytesAreWipedAtOnce) {
  // A request with a password and the start of the next one: once the first is consumed, its
  // bytes are gone from the connection's buffer, although the buffer still holds the rest.
  base::EventLoop loop;
  base::Resolver resolver;
  Server server(loop);
  server.echo = false;
  const std::string first = "password=Zq8#ioSecret;";
  const std::string rest = "next=";
  std::string left_behind;
  std::string still_there;
  std::string err;
  auto io = base::tcp_connect(resolver, "127.0.0.1", server.listener->port(), base::NetFamily::any, err);
  ASSERT_NE(io, nullptr) << err;
  io->attach(loop, [](base::Io&, base::IoEvent) {});
  ASSERT_TRUE(loop.run_until([&] { return io->connected() && !server.conns.empty(); }));
  server.conns.front()->set_handler([&](base::Io& c, base::IoEvent e) {
    if (e != base::IoEvent::read || c.read_data().size() < first.size() + rest.size()) return;
    const std::uint8_t* at = c.read_data().data();
    c.consume(first.size());
    left_behind.assign(reinterpret_cast<const char*>(at), first.size());
    still_there = text_of(c.read_data());
  });
  io->write(first + rest);
  ASSERT_TRUE(loop.run_until([&] { return !still_there.empty(); }));
  EXPECT_EQ(still_there, rest);
  EXPECT_EQ(left_behind, std::string(first.size(), '\0'));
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
