// No freed heap block keeps a password: the dictionary as it grows and is copied, the frame
// writer when values need quoting, the frame reader and body parser, and a whole send through
// the client library. A test allocator (base/testing/freed_scan.h) searches every block freed
// while a case runs.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/dict.h"
#include "base/event_loop.h"
#include "base/testing/freed_scan.h"
#include "base/text.h"
#include "libtrevala/kv_codec.h"
#include "libtrevala/lk_conn.h"
#include "libtrevala/lk_trans.h"
#include "tools/fake_trevala/fake_trevala_process.h"

namespace {

using namespace std::chrono_literals;

// Short enough to live inside a string object; one that needs quotes (a leading space); one
// that lives in a heap block of its own.
constexpr std::string_view short_password = "Zq8#pw";
constexpr std::string_view quoted_password = " Zq8#quotedPW";
constexpr std::string_view long_password = "Zq8#aPasswordLongEnoughForAHeapBlock";

// A value whose doubled quotes make its frame longer than its text.
constexpr std::string_view many_quotes = R"(say "a" "b" "c" "d" "e" "f" "g" "h")";

base::Dict request_with(std::string_view password) {
  base::Dict d(true);
  d.set("username", "u1:clerk");
  d.set("password", password);
  d.set("memo", many_quotes);
  return d;
}

// Grows the dictionary well past its first blocks, copies, merges, moves and shrinks it.
void grow_dictionary(std::string_view password) {
  base::Dict d = request_with(password);
  for (int i = 0; i < 100; ++i) d.set("key" + std::to_string(i), "value " + std::to_string(i));
  base::Dict copy = d;
  copy.merge(d);
  base::Dict moved = std::move(copy);
  moved.remove("key1");
  d.set("password", "changed");
  moved.clear();
}

// Frames the request into an empty string and after bytes already in a buffer, as the client
// library and the POS side do; callers wipe a frame once it is handed on.
void write_frames(std::string_view password) {
  const base::Dict body = request_with(password);
  std::string fresh;
  ASSERT_EQ(trevala::append_kv_frame(fresh, "1", body), "");
  std::string buffer = "earlier";
  ASSERT_EQ(trevala::append_kv_frame(buffer, "2", body), "");
  base::secure_wipe(fresh);
  base::secure_wipe(buffer);
}

// Reads a frame that arrives in pieces, with the password quoted and holding doubled quotes
// (the reader collapses them into a growing text).
void read_frame(std::string_view) {
  static constexpr std::string_view frame =
      "\x02" "7\x1c" "username=u1:clerk\r\npassword=\"Zq8#quotedPW and then \"\"more\"\" text, long enough to "
      "move the collapsed value to the heap twice over\"\r\nmemo=x\r\n\x03";
  trevala::FrameParser parser;
  base::Dict out(true);
  for (std::size_t at = 0; at < frame.size(); at += 9) {
    parser.feed(frame.substr(at, 9));
    for (trevala::ParseEvent ev = parser.next(); ev.status != trevala::ParseStatus::incomplete; ev = parser.next()) {
      if (ev.status == trevala::ParseStatus::frame) trevala::parse_kv_body(ev.body, out);
    }
  }
  ASSERT_TRUE(out.get_or("password").starts_with("Zq8#quotedPW"));
}

class FreedMemory : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<fake_trevala::FakeTrevala>();
    ASSERT_TRUE(server_->running()) << server_->error();
  }
  static void TearDownTestSuite() { server_.reset(); }

  // One request through the client library to the fake server over TLS, answered.
  void send(std::string_view password) {
    base::EventLoop loop;
    bool answered = false;
    auto conn = LK_conn_init(
        loop, [&](LK_conn&, LK_event e, LK_trans*) { answered = answered || e == LK_event::response; }, "127.0.0.1",
        server_->port());
    ASSERT_NE(conn, nullptr);
    LK_conn_set_tls_clientctx(*conn, {.verify = base::VerifyLevel::none});
    auto trans = LK_trans_new(*conn);
    for (const auto& e : request_with(password)) ASSERT_TRUE(LK_trans_set_param(*trans, e.key, e.value));
    ASSERT_TRUE(LK_trans_set_param(*trans, "action", "chkpwd"));
    ASSERT_TRUE(LK_trans_send(*trans));
    ASSERT_TRUE(loop.run_until([&] { return answered; }, 20s));
    LK_trans_delete(std::move(trans));
    LK_conn_destroy(std::move(conn));
  }

  static inline std::unique_ptr<fake_trevala::FakeTrevala> server_;
};

TEST_F(FreedMemory, NoFreedBlockHoldsAPassword) {
  struct Case {
    std::string_view name;
    std::string_view password;
    std::string_view needle;  // what must not be found: the password, or its part that survives quoting
    std::function<void(std::string_view)> run;
  };
  const auto through_library = [this](std::string_view password) { send(password); };
  const Case cases[] = {
      {"dictionary, short password", short_password, short_password, grow_dictionary},
      {"dictionary, long password", long_password, long_password, grow_dictionary},
      {"frames, short password", short_password, short_password, write_frames},
      {"frames, quoted password", quoted_password, quoted_password.substr(1), write_frames},
      {"frame reader, quoted password with doubled quotes", quoted_password, quoted_password.substr(1), read_frame},
      {"client library, short password", short_password, short_password, through_library},
      {"client library, quoted password", quoted_password, quoted_password.substr(1), through_library},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    freed_scan::arm(c.needle);
    c.run(c.password);
    EXPECT_EQ(freed_scan::disarm(), 0u);
  }
}

// The allocator does see what it is looking for: a plain string is freed as it is.
TEST(FreedScan, FindsAnUnwipedCopy) {
  freed_scan::arm(long_password);
  { std::string copy(long_password); }
  EXPECT_EQ(freed_scan::disarm(), 1u);
}

}  // namespace
