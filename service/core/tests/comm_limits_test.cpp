// The POS connection limits that only an abusive peer meets, over the real TLS listener on a
// manual clock: the handshake and request time limits, idle connections that stay, and the cap
// on bytes held in unfinished requests over all connections.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/tests/temp_folder.h"
#include "base/thread.h"
#include "service/core/comm_listener.h"
#include "service/core/tests/comm_ping_dispatcher.h"
#include "service/core/tests/comm_test_client.h"

namespace {

using base::testing::TempFolder;
using comm_test::frame;
using namespace std::chrono_literals;

const std::string pong = frame("1", "verbiage=PONG\r\nv_errorcode=SUCCESS\r\ncode=AUTH\r\n");

class CommLimitsTest : public ::testing::Test {
protected:
  void SetUp() override { start({}); }
  void TearDown() override { stop(); }

  void start(const comm_conn_options_t& options) {
    const comm_listen_settings_t s = comm_test::listen_settings(user_.path(), "test.example");
    std::string error;
    loop_.call([&] {
      layer_ = std::make_unique<comm_layer_t>(loop_.loop(), dispatcher_, options);
      listener_ = comm_listener_t::start(loop_.loop(), *layer_, s, error);
    });
    ASSERT_TRUE(listener_) << error;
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

  TempFolder user_;
  base::LoopThread loop_{"comm-limits", base::ClockMode::manual};
  comm_test::PingDispatcher dispatcher_;
  std::unique_ptr<comm_layer_t> layer_;
  std::unique_ptr<comm_listener_t> listener_;
};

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
  stop();
  comm_conn_options_t options;
  options.max_held_total = 10000;
  start(options);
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

}  // namespace
