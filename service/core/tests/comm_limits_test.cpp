// The POS connection limits that only an abusive peer meets, over the real TLS listener on a
// manual clock: the handshake and request time limits, idle connections that stay, the cap on
// bytes held in unfinished requests over all connections, the cap on connections, and replies
// that their peer does not read.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/temp_folder.h"
#include "base/thread.h"
#include "service/core/comm_listener.h"
#include "service/core/logging.h"
#include "service/core/tests/comm_ping_dispatcher.h"
#include "service/core/tests/comm_test_client.h"

namespace {

using base::testing::TempFolder;
using comm_test::frame;
using namespace std::chrono_literals;

const std::string pong = frame("1", "verbiage=PONG\r\nv_errorcode=SUCCESS\r\ncode=AUTH\r\n");

// Pings as the service answers them, and requests of v_action "hold", whose sinks it keeps: a
// request in flight until the test answers it.
class HoldingDispatcher final : public comm_dispatcher_t {
public:
  void process(base::Dict request, const std::shared_ptr<comm_reply_sink_t>& sink) override {
    if (request.get_or("v_action") == "hold") {
      held.push_back(sink);
      return;
    }
    pings.process(std::move(request), sink);
  }
  // Answers every request held whose connection is still there; how many.
  std::size_t answer_held() {
    std::size_t n = 0;
    for (auto& weak : held) {
      if (auto sink = weak.lock(); sink && sink->open()) {
        sink->send_reply(base::Dict{{"code", "AUTH"}}, nullptr);
        ++n;
      }
    }
    held.clear();
    return n;
  }

  comm_test::PingDispatcher pings;
  std::vector<std::weak_ptr<comm_reply_sink_t>> held;
};

const std::string hold_request = frame("h", "v_action=hold\r\n");
const std::string held_answer = frame("h", "code=AUTH\r\n");

// The most a TLS record holds, with its own bytes.
constexpr std::size_t tls_record = 16 * 1024 + 256;

// A ping with a long identifier, and its reply: replies that fill buffers fast.
std::string large_ping(std::size_t id_size) { return frame(std::string(id_size, 'i'), "ping"); }
std::string large_pong(std::size_t id_size) {
  return frame(std::string(id_size, 'i'), "verbiage=PONG\r\nv_errorcode=SUCCESS\r\ncode=AUTH\r\n");
}
// More replies than the sockets' buffers take (the kernel grows them to some MiB).
std::string flood_of_pings() {
  std::string pings;
  for (int i = 0; i < 512; ++i) pings += large_ping(32768);
  return pings;
}

class CommLimitsTest : public ::testing::Test {
protected:
  void SetUp() override { start({}); }
  void TearDown() override { stop(); }

  void start(const comm_conn_options_t& options) {
    comm_listen_settings_t s = comm_test::listen_settings(user_.path(), "test.example");
    s.defer_accept_s = 0;  // clients that send nothing reach the layer at once
    std::string error;
    loop_.call([&] {
      layer_ = std::make_unique<comm_layer_t>(loop_.loop(), dispatcher_, options);
      listener_ = comm_listener_t::start(loop_.loop(), *layer_, s, error);
    });
    ASSERT_TRUE(listener_) << error;
  }
  void restart(const comm_conn_options_t& options) {
    stop();
    start(options);
  }
  void stop() {
    loop_.call([this] {
      listener_.reset();
      layer_.reset();
    });
  }

  std::unique_ptr<comm_test::Client> connect(bool tls = true) {
    auto c = std::make_unique<comm_test::Client>("127.0.0.1", listener_->port(), tls);
    EXPECT_TRUE(c->ok());
    return c;
  }
  // A client that has sent a ping and read its answer.
  std::unique_ptr<comm_test::Client> pinged() {
    auto c = connect();
    EXPECT_TRUE(c->send(frame("1", "ping")));
    EXPECT_EQ(c->reply(), pong);
    return c;
  }
  // `n` more clients that pinged, one a second.
  void ping_one_a_second(std::vector<std::unique_ptr<comm_test::Client>>& clients, int n) {
    for (int i = 0; i < n; ++i) {
      clients.push_back(pinged());
      advance(1s);
    }
  }
  // A client in its TLS handshake: the header of a ClientHello record has gone, its body not yet.
  std::unique_ptr<comm_test::Client> hello_begun() {
    auto c = connect(false);
    EXPECT_TRUE(c->send(std::string("\x16\x03\x01\x02\x00", 5)));
    return c;
  }

  void advance(std::chrono::milliseconds ms) {
    loop_.call([&] { loop_.loop().advance(ms); });
  }

  void wait_on_loop(const std::function<bool()>& fn) { EXPECT_TRUE(comm_test::wait_on_loop(loop_, fn)); }
  void wait_held(std::size_t bytes) {
    wait_on_loop([&] { return layer_->held_bytes() == bytes; });
  }
  std::size_t connections() {
    std::size_t n = 0;
    loop_.call([&] { n = layer_->connection_count(); });
    return n;
  }

  // True once the service has closed the client's connection, seen on the socket without reading
  // (reading would take what waits, and a TLS read may wait past `wait` for data that never comes).
  static bool closed_within(const comm_test::Client& c, std::chrono::milliseconds wait) {
    pollfd p{c.fd(), POLLRDHUP, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
  }

  // A client that sends `bytes` and never reads, from a thread of its own that ends once the
  // bytes are out or the connection is closed (by the service, or by the destructor).
  struct NonReader {
    std::unique_ptr<comm_test::Client> client;
    std::thread sender;
    // True once the service has closed the connection (the sender's thread owns the TLS session).
    bool closed_within(std::chrono::milliseconds wait) { return CommLimitsTest::closed_within(*client, wait); }
    ~NonReader() {
      ::shutdown(client->fd(), SHUT_RDWR);  // a sender still blocked fails now
      if (sender.joinable()) sender.join();
    }
  };
  std::unique_ptr<NonReader> non_reader() {
    auto n = std::make_unique<NonReader>();
    n->client = std::make_unique<comm_test::Client>("127.0.0.1", listener_->port(), true, 4096);
    EXPECT_TRUE(n->client->ok());
    n->sender = std::thread([c = n->client.get()] { c->send(flood_of_pings()); });
    return n;
  }
  // Waits until the layer's count of unsent replies stays put for a while (nothing happening
  // has no event to wait for); that count.
  std::size_t settled_unsent() {
    std::size_t now = 0;
    std::size_t before = SIZE_MAX;
    for (int i = 0; i < 100 && (now != before || now == 0); ++i) {
      before = now;
      base::sleep_us(100000);
      loop_.call([&] { now = layer_->unsent_bytes(); });
    }
    return now;
  }

  TempFolder user_;
  base::LoopThread loop_{"comm-limits", base::ClockMode::manual};
  HoldingDispatcher dispatcher_;
  std::unique_ptr<comm_layer_t> layer_;
  std::unique_ptr<comm_listener_t> listener_;
};

// A newcomer at the cap that has sent nothing at all, a flood of bare connects, goes before one
// whose TLS handshake is under way or done: the flood makes room with its own sockets however
// many come, and a POS connecting meanwhile keeps its place until it sends its request.
TEST_F(CommLimitsTest, AtTheCapNewcomersThatSentNothingGoBeforeAnyThatSentAByte) {
  const comm_conn_options_t options{.max_connections = 12};
  ASSERT_EQ(comm_newcomer_share(options.max_connections), 3u);
  restart(options);

  std::vector<std::unique_ptr<comm_test::Client>> spoken;
  ping_one_a_second(spoken, 6);
  auto handshaking = hello_begun();  // its first bytes came, the rest is on its way
  auto pos = connect();              // its handshake is done, its request not sent yet
  wait_on_loop([this] { return layer_->connection_count() == 8; });
  advance(1s);

  const auto lines = v_logging_operator_log().add_memory({.levels = base::kLogWarn});
  std::vector<std::unique_ptr<comm_test::Client>> bare;
  for (std::size_t i = 0; i < 20; ++i) {
    bare.push_back(connect(false));
    advance(1s);
    // The first four fill the cap; from then on each takes the place of the first bare one.
    if (i >= 4) {
      EXPECT_TRUE(bare[i - 4]->closed_by_peer()) << i;
    }
  }
  const std::string told = v_logging_operator_log().take(lines).value_or("");
  v_logging_operator_log().remove(lines);
  EXPECT_NE(told.find(", the first come of those that sent nothing"), std::string::npos) << told;
  EXPECT_EQ(connections(), 12u);
  EXPECT_FALSE(handshaking->closed_by_peer(100ms));
  for (auto* c : {pos.get(), spoken.front().get()}) {
    ASSERT_TRUE(c->send(frame("1", "ping")));
    EXPECT_EQ(c->reply(), pong);
  }
  for (std::size_t i = 16; i < bare.size(); ++i) EXPECT_FALSE(bare[i]->closed_by_peer(10ms)) << i;
}

TEST_F(CommLimitsTest, HandshakeMustFinishWithinThirtySeconds) {
  auto idle = connect();  // handshake done, then nothing
  auto silent = connect(false);
  wait_on_loop([this] { return layer_->connection_count() == 2; });

  advance(29999ms);
  EXPECT_EQ(connections(), 2u);
  advance(1ms);
  EXPECT_TRUE(silent->closed_by_peer());
  EXPECT_EQ(connections(), 1u);

  // The connection that finished its handshake stays however long it idles.
  advance(3600s);
  ASSERT_TRUE(idle->send(frame("1", "ping")));
  EXPECT_EQ(idle->reply(), pong);
}

TEST_F(CommLimitsTest, RequestMustCompleteWithinSixtySeconds) {
  const std::string half_frame = "\x02" "1\x1c" "v_act";
  const std::string post = comm_test::xml_post("1", "<v_action>ping</v_action>");
  const struct {
    const char* name;
    std::string first, rest;
  } cases[] = {
      {"STX frame", half_frame, "ion=ping\x03"},
      {"HTTP message", post.substr(0, 30), post.substr(30)},
      {"five bytes, before the framing is chosen", "\x02" "1\x1c" "pi", "ng\x03"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto slow = connect();
    auto held = connect();
    ASSERT_TRUE(slow->send(c.first));
    ASSERT_TRUE(held->send(c.first));
    wait_held(2 * c.first.size());

    // Completed just in time: answered, and the next request has a minute of its own.
    advance(59s);
    ASSERT_TRUE(slow->send(c.rest + c.first));
    EXPECT_FALSE(slow->reply().empty());
    wait_held(2 * c.first.size());
    advance(1s);
    EXPECT_TRUE(held->closed_by_peer());
    advance(58s);
    ASSERT_TRUE(slow->send(c.rest));
    EXPECT_FALSE(slow->reply().empty());
    wait_held(0);

    // Idle between requests: no limit.
    advance(3600s);
    EXPECT_EQ(connections(), 1u);
    ASSERT_TRUE(slow->send(frame("1", "ping")));
    EXPECT_EQ(slow->reply(), pong);
  }
}

TEST_F(CommLimitsTest, HeldBytesOverTheCapCloseTheLargestHolder) {
  const comm_conn_options_t options{.max_held_total = 10000};
  restart(options);
  auto partial = [](std::size_t size) { return "\x02" "1\x1c" "a=" + std::string(size - 5, 'x'); };

  auto large = connect();
  auto small = connect();
  ASSERT_TRUE(large->send(partial(6000)));
  ASSERT_TRUE(small->send(partial(3000)));
  wait_held(9000);
  EXPECT_EQ(connections(), 2u);

  // The third holder passes the cap: the largest goes, whoever caused it.
  auto third = connect();
  ASSERT_TRUE(third->send(partial(4000)));
  EXPECT_TRUE(large->closed_by_peer());
  wait_held(7000);

  // The others are whole and finish their requests.
  ASSERT_TRUE(small->send("\x03"));
  EXPECT_FALSE(small->reply().empty());
  ASSERT_TRUE(third->send("\x03" + frame("1", "ping")));
  EXPECT_EQ(third->replies(2).size(), 2u);
  wait_held(0);
  EXPECT_EQ(connections(), 2u);
}

TEST_F(CommLimitsTest, AtTheCapAConnectionThatNeverSentARequestGoesFirst) {
  const comm_conn_options_t options{.max_connections = 3};
  restart(options);

  // A POS that sent its request long ago, one with a request running, one that sent nothing.
  auto pos = connect();
  ASSERT_TRUE(pos->send(frame("1", "ping")));
  EXPECT_EQ(pos->reply(), pong);
  advance(3600s);
  auto busy = connect();
  ASSERT_TRUE(busy->send(hold_request));
  wait_on_loop([this] { return dispatcher_.held.size() == 1; });
  advance(10s);
  auto silent = connect();
  wait_on_loop([this] { return layer_->connection_count() == 3; });
  advance(10s);

  // Each connection beyond the cap takes the place of the newest silent one before it. The
  // operator is told once a minute, with the count of the closes not told.
  const auto lines = v_logging_operator_log().add_memory({.levels = base::kLogWarn});
  std::vector<std::unique_ptr<comm_test::Client>> flood;
  for (int i = 0; i < 5; ++i) {
    flood.push_back(connect());
    EXPECT_TRUE((i == 0 ? silent : flood[i - 1])->closed_by_peer()) << i;
    advance(15s);
  }
  EXPECT_EQ(connections(), 3u);
  const std::string told = v_logging_operator_log().take(lines).value_or("");
  v_logging_operator_log().remove(lines);
  EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 2) << told;
  EXPECT_NE(told.find("POS connections at their cap of 3: closed client 127.0.0.1:"), std::string::npos) << told;
  EXPECT_NE(told.find(", the first come of those that sent no request (and 3 more closed or refused at the cap "
                      "since the last such line)"),
            std::string::npos)
      << told;

  // The POS kept its connection: its next request, an hour on, is served, and so is the
  // request that was running.
  advance(3600s);
  ASSERT_TRUE(pos->send(frame("1", "ping")));
  EXPECT_EQ(pos->reply(), pong);
  std::size_t answered = 0;
  loop_.call([&] { answered = dispatcher_.answer_held(); });
  EXPECT_EQ(answered, 1u);
  EXPECT_EQ(busy->reply(), held_answer);
}

TEST_F(CommLimitsTest, AtTheCapTheLongestIdleGoesButNeverOneWithARequestInFlight) {
  const comm_conn_options_t options{.max_connections = 3};
  restart(options);

  std::vector<std::unique_ptr<comm_test::Client>> pos;
  for (int i = 0; i < 3; ++i) {
    pos.push_back(connect());
    advance(10s);
  }
  // Idle since: pos[1] at 10 s, pos[0] at 30 s (its request came later), pos[2] at 40 s.
  for (int i : {1, 0, 2}) {
    ASSERT_TRUE(pos[i]->send(frame("1", "ping")));
    EXPECT_EQ(pos[i]->reply(), pong);
    advance(10s);
  }

  const auto lines = v_logging_operator_log().add_memory({.levels = base::kLogWarn});
  auto newcomer = connect();
  EXPECT_TRUE(pos[1]->closed_by_peer());
  const std::string told = v_logging_operator_log().take(lines).value_or("");
  v_logging_operator_log().remove(lines);
  EXPECT_NE(told.find("POS connections at their cap of 3: closed client 127.0.0.1:"), std::string::npos) << told;
  EXPECT_TRUE(told.ends_with(", the longest idle\n")) << told;
  for (auto* c : {newcomer.get(), pos[0].get()}) {  // pos[2] is now the longest idle
    ASSERT_TRUE(c->send(frame("1", "ping")));
    EXPECT_EQ(c->reply(), pong);
    advance(10s);
  }
  auto second = connect();
  EXPECT_TRUE(pos[2]->closed_by_peer());

  // Every connection has a request in flight: a new one is refused, none of them goes.
  for (auto* c : {pos[0].get(), newcomer.get(), second.get()}) ASSERT_TRUE(c->send(hold_request));
  wait_on_loop([this] { return dispatcher_.held.size() == 3; });
  advance(3600s);
  comm_test::Client refused("127.0.0.1", listener_->port(), true);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(connections(), 3u);
  std::size_t answered = 0;
  loop_.call([&] { answered = dispatcher_.answer_held(); });
  EXPECT_EQ(answered, 3u);
  for (auto* c : {pos[0].get(), newcomer.get(), second.get()}) EXPECT_EQ(c->reply(), held_answer);
}

// A flood whose connections each send one request and stay: at the cap each of them makes room
// with the connection idle the longest, never with a newcomer that has yet to speak, in its TLS
// handshake or after it. Newcomers give way to each other, the first come first, only once they
// hold more than their quarter of the places.
TEST_F(CommLimitsTest, AtTheCapNewcomersKeepTheirPlacesWhileAFloodSpeaks) {
  const comm_conn_options_t options{.max_connections = 12};
  ASSERT_EQ(comm_newcomer_share(options.max_connections), 3u);
  restart(options);

  std::vector<std::unique_ptr<comm_test::Client>> flood;
  ping_one_a_second(flood, 10);
  auto handshaking = connect(false);  // never ends its handshake
  wait_on_loop([this] { return layer_->connection_count() == 11; });
  auto pos = connect();  // has not sent its request yet
  for (int i = 0; i < 10; ++i) {
    ping_one_a_second(flood, 1);
    // The flood's own connections make the room, the oldest first.
    EXPECT_TRUE(flood[static_cast<std::size_t>(i)]->closed_by_peer()) << i;
  }
  EXPECT_FALSE(handshaking->closed_by_peer(100ms));
  ASSERT_TRUE(pos->send(frame("1", "ping")));
  EXPECT_EQ(pos->reply(), pong);

  // Connections that never speak: the first two take the places of two that have spoken; from
  // the third on, the newcomers are past their share and the first of them goes.
  std::vector<std::unique_ptr<comm_test::Client>> silent;
  for (int i = 0; i < 4; ++i) {
    silent.push_back(connect());
    advance(1s);
  }
  EXPECT_TRUE(flood[10]->closed_by_peer());
  EXPECT_TRUE(flood[11]->closed_by_peer());
  EXPECT_TRUE(handshaking->closed_by_peer());
  EXPECT_TRUE(silent[0]->closed_by_peer());
  EXPECT_EQ(connections(), 12u);
  for (auto* c : {flood[12].get(), pos.get()}) {
    ASSERT_TRUE(c->send(frame("1", "ping")));
    EXPECT_EQ(c->reply(), pong);
  }
}

// Newcomers past their share that have sent something go in the order they came, whatever they
// send: blank bytes are no request and make no newcomer younger, so a share of them that keeps
// sending blank lines cannot push out a POS in its TLS handshake, or one about to send its
// request, before the newcomers that came ahead of it have gone.
TEST_F(CommLimitsTest, AtTheCapNewcomersGoInTheOrderTheyCameWhateverBlankBytesTheySend) {
  const comm_conn_options_t options{.max_connections = 12};
  ASSERT_EQ(comm_newcomer_share(options.max_connections), 3u);
  restart(options);

  std::vector<std::unique_ptr<comm_test::Client>> spoken;
  ping_one_a_second(spoken, 7);
  std::vector<std::unique_ptr<comm_test::Client>> blank;
  auto send_blank_lines = [&] {
    for (auto& c : blank) {
      if (c) {
        ASSERT_TRUE(c->send("\r\n"));
      }
    }
    // Time for the service to read them. Read later, they are only fresher still.
    base::sleep_us(200000);
  };
  for (int i = 0; i < 3; ++i) blank.push_back(connect());
  send_blank_lines();
  advance(1s);
  auto handshaking = hello_begun();  // never ends its handshake
  auto pos = connect();              // has not sent its request yet
  wait_on_loop([this] { return layer_->connection_count() == 12; });

  // Each newcomer beyond the cap takes the place of the first come of the newcomers: the
  // blank-line senders first, then the one in its handshake.
  for (std::size_t i = 0; i < 4; ++i) {
    advance(1s);
    send_blank_lines();
    blank.push_back(connect());
    if (i < 3) {
      EXPECT_TRUE(closed_within(*blank[i], 10s)) << i;
      blank[i].reset();
    } else {
      EXPECT_TRUE(handshaking->closed_by_peer());
    }
  }
  EXPECT_EQ(connections(), 12u);  // the 7 that spoke, the POS, the 4 new blank-line senders
  ASSERT_TRUE(pos->send(frame("1", "ping")));
  EXPECT_EQ(pos->reply(), pong);
}

// Bytes that make no request, blank bytes skipped silently or junk answered "Missing STX", are no
// activity: a connection that sends them between its requests is no less idle for it, and is
// the one closed at the cap if its last request is the oldest.
TEST_F(CommLimitsTest, AtTheCapBytesThatMakeNoRequestDoNotMakeAConnectionLessIdle) {
  const struct {
    const char* bytes;
    const char* answer;  // in the reply to them; none for nullptr
  } cases[] = {{"\r\n \t\n", nullptr}, {"junk bytes", "Missing STX"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const comm_conn_options_t options{.max_connections = 2};
    restart(options);

    auto first = connect();
    ASSERT_TRUE(first->send(frame("1", "ping")));
    EXPECT_EQ(first->reply(), pong);
    advance(10s);
    auto second = connect();
    ASSERT_TRUE(second->send(frame("1", "ping")));
    EXPECT_EQ(second->reply(), pong);
    advance(10s);
    ASSERT_TRUE(first->send(c.bytes));
    if (c.answer) {
      EXPECT_NE(first->reply().find(c.answer), std::string::npos);
    } else {
      base::sleep_us(200000);  // time for the service to read them
    }
    advance(10s);

    auto newcomer = connect();
    EXPECT_TRUE(first->closed_by_peer());
    for (auto* conn : {second.get(), newcomer.get()}) {
      ASSERT_TRUE(conn->send(frame("1", "ping")));
      EXPECT_EQ(conn->reply(), pong);
    }
  }
}

TEST_F(CommLimitsTest, RepliesNotReadForThirtySecondsCloseTheConnection) {
  const comm_conn_options_t options{.max_unsent = 64 * 1024};
  restart(options);
  auto stalled = non_reader();
  const std::size_t unsent = settled_unsent();
  EXPECT_GT(unsent, 0u);
  // The replies waiting count the kernel's share too, in which a TLS record half written counts
  // twice (its bytes also wait in ours).
  EXPECT_LE(unsent, options.max_unsent + large_pong(32768).size() + tls_record);

  // One that reads its replies late, but within the period, stays. It sends until its
  // replies wait too.
  comm_test::Client late("127.0.0.1", listener_->port(), true, 4096);
  std::size_t sent = 0;
  for (std::size_t now = unsent; now <= unsent && sent < 200; ++sent) {
    ASSERT_TRUE(late.send(large_ping(65536)));
    base::sleep_us(10000);
    loop_.call([&] { now = layer_->unsent_bytes(); });
  }
  ASSERT_LT(sent, 200u);
  advance(20s);
  EXPECT_EQ(late.replies(sent).size(), sent);

  // The one that reads nothing is closed once none of its replies has gone out for 30 s: the
  // looks come every 5 s, so the close comes 30 to 35 s after the last byte went.
  advance(9s);
  EXPECT_FALSE(stalled->closed_within(100ms));
  advance(31s);
  EXPECT_TRUE(stalled->closed_within(10s));
  EXPECT_EQ(connections(), 1u);
  ASSERT_TRUE(late.send(frame("1", "ping")));
  EXPECT_EQ(late.reply(), pong);
  wait_on_loop([this] { return layer_->unsent_bytes() == 0; });
}

// Replies the kernel took but the peer never read wait all the same: they count among the
// replies waiting, and the connection is closed 30 to 35 s after the last of them went, while a
// POS that read its replies stays.
TEST_F(CommLimitsTest, RepliesLeftInTheKernelCloseTheConnection) {
  comm_test::Client stalled("127.0.0.1", listener_->port(), true, 4096);
  // Replies of 20 KiB in all: the kernel takes them whole, and nothing waits in the layer's own
  // buffers.
  std::string pings;
  for (int i = 0; i < 5; ++i) pings += large_ping(4000);
  ASSERT_TRUE(stalled.send(pings));
  wait_on_loop([this] { return layer_->unsent_bytes() > 10 * 1024; });
  // What the peer's kernel takes into its small buffer, and acknowledges, it does in real time:
  // that is over before the clock moves.
  base::sleep_us(300000);
  auto pos = connect();
  ASSERT_TRUE(pos->send(frame("1", "ping")));
  EXPECT_EQ(pos->reply(), pong);

  advance(29s);
  EXPECT_FALSE(closed_within(stalled, 100ms));
  advance(11s);
  EXPECT_TRUE(closed_within(stalled, 10s));
  ASSERT_TRUE(pos->send(frame("1", "ping")));
  EXPECT_EQ(pos->reply(), pong);
  wait_on_loop([this] { return layer_->unsent_bytes() == 0 && layer_->connection_count() == 1; });
}

// A connection held back by replies that the kernel still holds for its peer is read again once
// the peer has taken them, not at the next look 5 s later: a POS that reads its replies is never
// paused for seconds. The clock moves in steps of 10 ms, less than one look's interval in all.
TEST_F(CommLimitsTest, AReaderHeldBackByTheKernelsShareGoesOnOnceItHasRead) {
  const comm_conn_options_t options{.max_unsent = 64 * 1024};  // about what the kernel holds for one connection
  restart(options);

  // A small receive buffer: what the service's kernel holds stays there until the client reads.
  comm_test::Client client("127.0.0.1", listener_->port(), true, 4096);
  ASSERT_TRUE(client.ok());
  constexpr std::size_t batch = 12;      // 96 KiB of requests: the sockets take them whole,
  constexpr std::size_t id_size = 8000;  // while their replies hold the connection back
  std::string pings;
  for (std::size_t i = 0; i < batch; ++i) pings += large_ping(id_size);
  int steps = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(client.send(pings));
    std::size_t got = 0;
    for (; got < batch && steps < 440; ++steps) {
      // A reply at a time: the kernel still holds the next ones when the layer's buffers drain.
      const std::vector<std::string> replies = client.replies(1, 20ms);
      for (const std::string& r : replies) EXPECT_EQ(r, large_pong(id_size));
      got += replies.size();
      advance(10ms);
    }
    ASSERT_EQ(got, batch) << "after " << steps * 10 << " ms";
  }
}

TEST_F(CommLimitsTest, UnsentRepliesOverAllConnectionsAreCapped) {
  const comm_conn_options_t options{.max_unsent_total = 256 * 1024};  // each connection alone could hold 1 MiB
  restart(options);

  // Each non-reader is seen with replies waiting before the next comes: a handshake slow
  // under load would otherwise begin its wait after the clock has moved on.
  std::vector<std::unique_ptr<NonReader>> flood;
  std::size_t unsent = 0;
  for (int i = 0; i < 2; ++i) {
    flood.push_back(non_reader());
    wait_on_loop([&] { return layer_->unsent_bytes() > unsent; });
    unsent = settled_unsent();
  }
  // Each connection may pass the cap by the one reply it was answering.
  EXPECT_GT(unsent, options.max_unsent_total / 2);
  EXPECT_LE(unsent, options.max_unsent_total + flood.size() * (large_pong(32768).size() + tls_record));

  // A new client is served at once, whatever waits for the others.
  auto fresh = connect();
  ASSERT_TRUE(fresh->send(frame("1", "ping")));
  EXPECT_EQ(fresh->reply(), pong);

  advance(60s);
  for (auto& n : flood) EXPECT_TRUE(n->closed_within(10s));
  wait_on_loop([this] { return layer_->unsent_bytes() == 0 && layer_->connection_count() == 1; });
}

}  // namespace
