// The connection layer over real sockets (plain TCP: TLS is the listener's): requests cut out
// of the byte stream in both framings, error answers, the size cap, and reply sinks that
// outlive their connection.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/tcp.h"
#include "base/thread.h"
#include "service/core/comm_conn.h"
#include "service/core/comm_kv.h"
#include "service/core/tests/comm_test_client.h"
#include "service/core/xml_framing.h"

namespace {

using comm_test::frame;
using comm_test::xml_post;
using namespace std::chrono_literals;

// Joins the entries in the Dict's own order, as "key=value" separated by ';'. For example, a=b and
// c=d give "a=b;c=d". Replies and `seen` are compared in this form.
std::string pairs(const base::Dict& d) {
  std::string s;
  for (const auto& e : d) s += (s.empty() ? "" : ";") + e.key + "=" + e.value;
  return s;
}

// Answers each request with one key, "echo", holding the request's keys; or keeps its sink.
class Dispatcher : public comm_dispatcher_t {
public:
  // Keeps only a weak_ptr to a held sink. The layer stays its owner, so tests can see a sink
  // expire once it is answered or its connection goes.
  void process(base::Dict request, const std::shared_ptr<comm_reply_sink_t>& sink) override {
    seen.push_back(pairs(request));
    if (hold) {
      held.push_back(sink);
      return;
    }
    base::Dict reply(true);
    reply.set("echo", pairs(request));
    if (pad > 0) reply.set("pad", std::string(pad, 'p'));
    sink->send_reply(reply, nullptr);
  }
  // Records the identifier of each connection the layer has dropped.
  void connection_gone(std::uint64_t id) override { gone.push_back(id); }

  bool hold = false;
  std::size_t pad = 0;  // bytes of padding in each reply
  std::vector<std::string> seen;
  std::vector<std::weak_ptr<comm_reply_sink_t>> held;
  std::vector<std::uint64_t> gone;
};

// The expected answer in the STX/FS/ETX framing: one "echo" line under the request's identifier.
std::string echo_std(std::string_view id, std::string_view keys) {
  return frame(id, "echo=" + std::string(keys) + "\r\n");
}

std::string echo_xml(std::string_view id, std::string_view keys) {
  base::Buffer out;
  comm_write_io_xml_kvs(out, id, base::Dict{{"echo", keys}});
  return std::string(out.view());
}

// The INVALID_USE answer in the STX/FS/ETX framing. It has a verbiage line only when the text is
// not empty. An empty `id` stands for answers to bytes that formed no frame.
std::string invalid_std(std::string_view id, std::string_view text) {
  return frame(id, "v_errorcode=INVALID_USE\r\ncode=DENY\r\n" +
                       (text.empty() ? std::string() : "verbiage=" + std::string(text) + "\r\n"));
}

// XML error answers built here always carry an empty identifier.
std::string invalid_xml(std::string_view text) {
  base::Buffer out;
  comm_write_io_xml_kvs(out, "", comm_errcode_reply(v_errcode_t::INVALID_USE, text));
  return std::string(out.view());
}

// `head` is the request line without its CR LF. The Content-Length value is the body's real
// length.
std::string http(std::string_view head, std::string_view body) {
  return std::string(head) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// A POST whose body goes in chunks of `size` bytes.
std::string chunked_post(std::string_view body, std::size_t size) {
  std::string out = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each chunk's size is written in hex with no leading zeros, so a full 26-byte chunk is
  // announced as "1a". The stream ends with the zero-size chunk and an empty trailer.
  for (std::size_t at = 0; at < body.size(); at += size) {
    const std::string_view chunk = body.substr(at, size);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%zx", chunk.size());
    out += std::string(hex) + "\r\n" + std::string(chunk) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// The identifier "x" is the one the echo of a parsed request comes back under.
constexpr std::string_view ping_doc = "<TrevalaTrans><Trans identifier=\"x\"><v_action>ping</v_action></Trans></TrevalaTrans>";

class CommConnTest : public ::testing::Test {
protected:
  void SetUp() override { start({}); }
  // The server and layer are attached to the loop, so they are destroyed on its thread, the server
  // first so that nothing more is adopted. The loop is stopped only after that.
  void TearDown() override {
    loop_.call([this] {
      server_.reset();
      layer_.reset();
    });
    loop_.stop();
  }

  // Port 0 lets the system pick a free port on 127.0.0.1. Each read event accepts every waiting
  // connection. `port_` is set inside the call, and connect() reads it afterwards.
  void start(comm_conn_options_t options) {
    loop_.call([this, options] {
      layer_ = std::make_unique<comm_layer_t>(loop_.loop(), dispatcher_, options);
      std::string error;
      server_ = base::TcpServer::listen(0, {"127.0.0.1"}, base::NetFamily::ipv4, error);
      // A failed ASSERT here leaves only the lambda, not the test. The null check that follows
      // still protects the rest of the setup.
      ASSERT_TRUE(server_) << error;
      server_->attach(loop_.loop(), [this](base::TcpServer& s, base::IoEvent ev) {
        if (ev != base::IoEvent::read) return;
        while (auto io = s.accept()) layer_->adopt(std::move(io));
      });
      port_ = server_->port();
    });
  }
  // Drops the old layer before a new one takes the new options. The dispatcher, with its lists, is
  // kept across the restart.
  void restart(comm_conn_options_t options) {
    loop_.call([this] {
      server_.reset();
      layer_.reset();
    });
    start(options);
  }

  std::unique_ptr<comm_test::Client> connect() {
    auto c = std::make_unique<comm_test::Client>("127.0.0.1", port_, false);
    EXPECT_TRUE(c->ok());
    return c;
  }

  void wait_on_loop(const std::function<bool()>& fn) { EXPECT_TRUE(comm_test::wait_on_loop(loop_, fn)); }

  // Declared first, so the loop thread outlives the other members. TearDown has already released
  // what runs on it.
  base::LoopThread loop_{"comm-test"};
  Dispatcher dispatcher_;
  std::unique_ptr<comm_layer_t> layer_;
  std::unique_ptr<base::TcpServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(CommConnTest, RequestsInTheByteStream) {
  const std::string chunked = chunked_post(ping_doc, 26);
  const struct {
    const char* name;
    std::string bytes;
    bool bytewise;
    std::vector<std::string> replies;
  } cases[] = {
      {"two frames in one segment", frame("1", "ping") + frame("2", "a=b"), false,
       {echo_std("1", "v_action=ping"), echo_std("2", "a=b")}},
      {"a frame split byte by byte", frame("1", "a=b\r\nc=d"), true, {echo_std("1", "a=b;c=d")}},
      {"garbage run: one answer, then the frame behind it", "hello world\r\n" + frame("3", "ping"), false,
       {invalid_std("", "Missing STX"), echo_std("3", "v_action=ping")}},
      {"garbage sent byte by byte is one run", "garbage" + frame("3", "ping"), true,
       {invalid_std("", "Missing STX"), echo_std("3", "v_action=ping")}},
      {"blank bytes are skipped silently", "\r\n \t\r\n" + frame("4", "ping") + "\r\n" + frame("5", "ping"), false,
       {echo_std("4", "v_action=ping"), echo_std("5", "v_action=ping")}},
      {"Missing ETX", "\x02" "1\x1c" "ab" + frame("2", "ping"), false,
       {invalid_std("", "Missing ETX"), echo_std("2", "v_action=ping")}},
      {"Missing FS", "\x02" "abc\x03" + frame("2", "ping"), false,
       {invalid_std("", "Missing FS"), echo_std("2", "v_action=ping")}},
      {"empty identifier", frame("", "ping") + frame("2", "ping"), false,
       {invalid_std("", "Missing FS"), echo_std("2", "v_action=ping")}},
      {"PING with a line end: no keys", frame("1", "PING\r\n"), false, {invalid_std("1", "")}},
      {"empty body: no keys", frame("1", "") + frame("2", "xyz"), false, {invalid_std("1", ""), invalid_std("2", "")}},
      {"framings mixed", frame("1", "ping") + xml_post("2", "<v_action>ping</v_action>") + frame("3", "a=b"), false,
       {echo_std("1", "v_action=ping"), echo_xml("2", "v_action=ping"), echo_std("3", "a=b")}},
      {"framings mixed, byte by byte", xml_post("2", "<a>1</a>") + frame("3", "a=b") + xml_post("4", "<b>2</b>"), true,
       {echo_xml("2", "a=1"), echo_std("3", "a=b"), echo_xml("4", "b=2")}},
      {"two HTTP requests back to back", xml_post("1", "<a>1</a>") + xml_post("2", "<b>2</b>"), false,
       {echo_xml("1", "a=1"), echo_xml("2", "b=2")}},
      {"CR LF after a POST body", xml_post("1", "<a>1</a>") + "\r\n" + frame("2", "ping"), false,
       {echo_xml("1", "a=1"), echo_std("2", "v_action=ping")}},
      {"get in lower case", http("get / HTTP/1.0", ping_doc), false, {echo_xml("x", "v_action=ping")}},
      {"chunked POST", chunked, false, {echo_xml("x", "v_action=ping")}},
      {"nested and blank-padded elements",
       xml_post("7", "<a>  1 </a><n><m>2</m></n><e></e><b>\r\n2\r\n</b>"), false, {echo_xml("7", "a=1;b=2")}},
      {"no keys over XML", xml_post("7", "<n><m>2</m></n>"), false,
       {[] {
         // Unlike invalid_xml, this answer keeps the request's identifier "7". The "nested" row
         // shows that only top-level elements with text become keys, blanks trimmed. Nested and
         // empty elements are dropped, so this body yields no keys.
         base::Buffer out;
         comm_write_io_xml_kvs(out, "7", comm_errcode_reply(v_errcode_t::INVALID_USE, ""));
         return std::string(out.view());
       }()}},
      {"no content", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n" + frame("2", "ping"), false,
       {invalid_xml("No content returned"), echo_std("2", "v_action=ping")}},
      {"not XML", http("POST / HTTP/1.1", "<TrevalaTrans>"), false, {invalid_xml("Could not parse XML data")}},
      {"two Trans", http("POST / HTTP/1.1", "<TrevalaTrans><Trans identifier=\"1\"/><Trans identifier=\"2\"/></TrevalaTrans>"),
       false, {invalid_xml("Multiple XML transactions detected! Only one XML transaction is allowed")}},
      {"no Trans", http("POST / HTTP/1.1", "<TrevalaTrans/>"), false,
       {invalid_xml("Multiple XML transactions detected! Only one XML transaction is allowed")}},
      {"no identifier", http("POST / HTTP/1.1", "<TrevalaTrans><Trans><a>1</a></Trans></TrevalaTrans>"), false,
       {invalid_xml("XML transaction missing identifier")}},
      {"empty identifier", http("POST / HTTP/1.1", "<TrevalaTrans><Trans identifier=\"\"><a>1</a></Trans></TrevalaTrans>"),
       false, {invalid_xml("XML transaction missing identifier")}},
      {"invalid HTTP head is answered", "POST /\r\n\r\n", false, {invalid_xml("unsupported HTTP version")}},
      {"negative Content-Length is answered", "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", false,
       {invalid_xml("invalid content length")}},
  };
  // In these rows, bare "ping" is taken as v_action=ping, but "PING" with a line end, an empty
  // body or "xyz" has no key and gets INVALID_USE without verbiage. An empty identifier is
  // reported as "Missing FS". Bytes before an STX form one run with one answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect();
    // Sending byte by byte makes the layer resume a half-parsed request on each read.
    ASSERT_TRUE(c.bytewise ? client->send_bytewise(c.bytes) : client->send(c.bytes));
    EXPECT_EQ(client->replies(c.replies.size()), c.replies);
    // The connection stays open and answers the next request.
    ASSERT_TRUE(client->send(frame("z", "ping")));
    EXPECT_EQ(client->reply(), echo_std("z", "v_action=ping"));
  }
}

TEST_F(CommConnTest, JunkRunSplitAcrossReadsIsAnsweredOnce) {
  auto client = connect();
  // Seven bytes are more than five, so the framing is decided at once and the run is answered
  // before any frame follows.
  ASSERT_TRUE(client->send("garbage"));
  EXPECT_EQ(client->reply(), invalid_std("", "Missing STX"));
  // The run goes on after its answer went out: no second answer, the frame behind it is read.
  ASSERT_TRUE(client->send("more garbage\r\n" + frame("3", "ping")));
  EXPECT_EQ(client->reply(), echo_std("3", "v_action=ping"));
  ASSERT_TRUE(client->send(xml_post("4", "<a>1</a>")));
  EXPECT_EQ(client->reply(), echo_xml("4", "a=1"));
}

TEST_F(CommConnTest, FramingIsChosenOnceMoreThanFiveBytesWait) {
  auto client = connect();
  // Five bytes alone are not enough to choose a framing, so nothing is answered. The sixth byte
  // makes the layer decide, and the run is junk.
  ASSERT_TRUE(client->send("hello"));
  EXPECT_TRUE(client->silent_for(200ms));
  ASSERT_TRUE(client->send("!"));
  EXPECT_EQ(client->reply(), invalid_std("", "Missing STX"));
}

TEST_F(CommConnTest, FrameWaitsUntilItIsComplete) {
  auto client = connect();
  const std::string f = frame("1", "a=b");
  // The frame without its final ETX is held, unanswered, until the last byte comes.
  ASSERT_TRUE(client->send(f.substr(0, f.size() - 1)));
  EXPECT_TRUE(client->silent_for(200ms));
  ASSERT_TRUE(client->send(f.substr(f.size() - 1)));
  EXPECT_EQ(client->reply(), echo_std("1", "a=b"));

  // An HTTP body shorter than its Content-Length waits for the rest.
  const std::string post = xml_post("2", "<a>1</a>");
  ASSERT_TRUE(client->send(post.substr(0, post.size() - 10)));
  EXPECT_TRUE(client->silent_for(200ms));
  ASSERT_TRUE(client->send(post.substr(post.size() - 10)));
  EXPECT_EQ(client->reply(), echo_xml("2", "a=1"));
}

TEST_F(CommConnTest, OversizedRequestIsAnsweredAndTheConnectionClosed) {
  // Restarts with a request cap of 1024 bytes.
  restart(comm_conn_options_t{1024});
  {
    auto client = connect();
    // A frame with no ETX that grows past the cap is answered under its identifier "12". The
    // connection is then closed.
    ASSERT_TRUE(client->send("\x02" "12\x1c" + std::string(2000, 'a')));
    EXPECT_EQ(client->reply(), invalid_std("12", "Frame too large"));
    EXPECT_TRUE(client->closed_by_peer());
  }
  {
    auto client = connect();
    // The declared Content-Length alone is over the cap, so the answer comes before the body has
    // arrived.
    ASSERT_TRUE(client->send("POST / HTTP/1.1\r\nContent-Length: 5000\r\n\r\n<TrevalaTrans>"));
    EXPECT_EQ(client->reply(), invalid_xml("message too large (more than 1024 bytes)"));
    EXPECT_TRUE(client->closed_by_peer());
  }
  {
    // A request just under the cap is taken.
    auto client = connect();
    const std::string body = "a=" + std::string(1000, 'x');
    ASSERT_TRUE(client->send(frame("3", body)));
    EXPECT_EQ(client->reply(), echo_std("3", body));
  }
  // Only the request under the cap reached the dispatcher; neither oversized request was
  // dispatched.
  loop_.call([this] { EXPECT_EQ(dispatcher_.seen.size(), 1u); });
}

TEST_F(CommConnTest, LateRepliesGoOutByIdentifierInAnyOrder) {
  loop_.call([this] { dispatcher_.hold = true; });
  auto client = connect();
  // Three pipelined requests in two framings are all held before any is answered.
  ASSERT_TRUE(client->send(frame("1", "a=1") + xml_post("2", "<a>2</a>") + frame("3", "a=3")));
  wait_on_loop([this] { return dispatcher_.held.size() == 3; });
  EXPECT_TRUE(client->silent_for(100ms));

  loop_.call([this] {
    auto answer = [](const std::weak_ptr<comm_reply_sink_t>& weak, std::string_view text) {
      auto sink = weak.lock();
      ASSERT_TRUE(sink);
      sink->send_reply(base::Dict{{"echo", text}}, nullptr);
    };
    // Answered in reverse order. Each answer goes out as soon as it is given, in its request's
    // framing.
    answer(dispatcher_.held[2], "third");
    answer(dispatcher_.held[1], "second");
    // A CSV reply.
    auto sink = dispatcher_.held[0].lock();
    const std::string csv = "name,path\r\nA,/dev/x\r\n";
    // With CSV text given, the reply is that text framed under the request's identifier, with no
    // key lines.
    sink->send_reply(base::Dict{}, &csv);
    // Answered sinks are released; a second answer is not written.
    sink->send_reply(base::Dict{{"echo", "again"}}, nullptr);
    EXPECT_FALSE(sink->open());
    sink.reset();
    // Once answered, a sink is no longer held by the layer, and the last strong reference was just
    // dropped.
    for (const auto& weak : dispatcher_.held) EXPECT_TRUE(weak.expired());
  });
  EXPECT_EQ(client->replies(3), (std::vector<std::string>{echo_std("3", "third"), echo_xml("2", "second"),
                                                          frame("1", "name,path\r\nA,/dev/x\r\n")}));
  EXPECT_TRUE(client->silent_for(100ms));
}

TEST_F(CommConnTest, ReplyToAClosedConnectionIsSkipped) {
  loop_.call([this] { dispatcher_.hold = true; });
  std::shared_ptr<comm_reply_sink_t> kept;  // as a holder that forgot to hold it weakly would
  {
    auto client = connect();
    ASSERT_TRUE(client->send(frame("1", "a=1") + frame("2", "a=2")));
    wait_on_loop([this] { return dispatcher_.held.size() == 2; });
    loop_.call([&] { kept = dispatcher_.held[1].lock(); });
  }
  // Leaving the block destroyed the client, so its connection closes and the layer drops it.
  wait_on_loop([this] { return layer_->connection_count() == 0; });
  loop_.call([&] {
    EXPECT_EQ(dispatcher_.gone.size(), 1u);
    EXPECT_EQ(dispatcher_.gone.front(), kept->conn_id());
    // The layer let go of the unanswered sink with its connection. Only `kept` keeps the other one
    // alive.
    EXPECT_TRUE(dispatcher_.held[0].expired());
    EXPECT_FALSE(kept->open());
    kept->send_reply(base::Dict{{"echo", "late"}}, nullptr);  // skipped, no crash
    kept.reset();
  });
}

TEST_F(CommConnTest, SeveralConnectionsAreIndependent) {
  auto a = connect();
  auto b = connect();
  // Connection a's frame stops after "a=", with no ETX. Connection b's complete frame is still
  // answered in the meantime.
  ASSERT_TRUE(a->send("\x02" "1\x1c" "a="));
  ASSERT_TRUE(b->send(frame("1", "b=2")));
  EXPECT_EQ(b->reply(), echo_std("1", "b=2"));
  // Completes a's frame, whose body is now "a=1".
  ASSERT_TRUE(a->send("1\x03"));
  EXPECT_EQ(a->reply(), echo_std("1", "a=1"));
}

// Pings "0", "1", ... as one byte stream.
std::string numbered_pings(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += frame(std::to_string(i), "ping");
  return out;
}

// The identifiers of STX/FS/ETX replies, in the order they came.
std::vector<std::string> identifiers(const std::vector<std::string>& replies) {
  std::vector<std::string> ids;
  // Takes the text between the leading STX and the first FS. For example, "\x02" "12\x1c..." gives
  // "12".
  for (const std::string& r : replies) ids.push_back(r.substr(1, r.find('\x1c') - 1));
  return ids;
}

std::vector<std::string> numbers(std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(std::to_string(i));
  return out;
}

TEST_F(CommConnTest, PipelinedRequestsWaitUnreadWhileSixtyFourAreInFlight) {
  loop_.call([this] { dispatcher_.hold = true; });
  auto client = connect();
  // More than one read pass takes, so that a connection read to the end would show.
  constexpr std::size_t count = 100000;
  const std::string stream = numbered_pings(count);
  // Sent from another thread: once the layer stops reading, the socket buffers fill and send
  // blocks until replies let reading resume.
  std::thread sender([&] { EXPECT_TRUE(client->send(stream)); });

  wait_on_loop([this] { return dispatcher_.held.size() == 64; });
  // At most 64 requests of a connection are in flight at once. The 65th is not taken while the 64
  // are held.
  EXPECT_TRUE(client->silent_for(200ms));
  loop_.call([&] {
    EXPECT_EQ(dispatcher_.held.size(), 64u);
    // Less than half the stream is buffered in the layer; the rest waits unread.
    EXPECT_LT(layer_->held_bytes(), stream.size() / 2);
  });

  // Answering them lets the next ones in, still in order.
  auto answer = [this](std::size_t from, std::size_t to) {
    loop_.call([&] {
      for (std::size_t i = from; i < to; ++i) {
        if (auto sink = dispatcher_.held[i].lock()) sink->send_reply(base::Dict{{"echo", "held"}}, nullptr);
      }
    });
  };
  // Answering the first 64 frees room for exactly the next 64 requests.
  answer(0, 64);
  wait_on_loop([this] { return dispatcher_.held.size() == 128; });
  // From here on every request is answered at once, so the rest of the stream flows through.
  loop_.call([this] { dispatcher_.hold = false; });
  answer(64, 128);

  const std::vector<std::string> replies = client->replies(count, 60s);
  sender.join();
  // Every identifier comes back once and in request order.
  EXPECT_EQ(identifiers(replies), numbers(count));
  loop_.call([&] {
    EXPECT_EQ(dispatcher_.seen.size(), count);
    // Nothing is left buffered once all requests have been taken.
    EXPECT_EQ(layer_->held_bytes(), 0u);
  });
}

TEST_F(CommConnTest, RequestsWaitUnreadWhileRepliesAreNotTaken) {
  comm_conn_options_t options;
  // Unsent reply bytes are capped at 64 KiB. Each 64 KiB reply reaches that cap on its own.
  options.max_unsent = 64 * 1024;
  restart(options);
  constexpr std::size_t count = 400;
  constexpr std::size_t pad = 64 * 1024;  // 25 MiB in all: more than the sockets hold
  loop_.call([this] { dispatcher_.pad = pad; });
  auto client = connect();
  ASSERT_TRUE(client->send(numbered_pings(count)));

  // The peer reads nothing: once the sockets are full, no further request is taken. (Nothing
  // happening has no event to wait for: the count is watched until it stays put.)
  std::size_t taken = 0;
  // Starts at count + 1 so that the first pass can never look settled.
  std::size_t before = count + 1;
  // Checks every 200 ms, for at most 10 s, until two checks in a row see the same nonzero count.
  for (int i = 0; i < 50 && (taken != before || taken == 0); ++i) {
    before = taken;
    base::sleep_us(200000);
    loop_.call([&] { taken = dispatcher_.seen.size(); });
  }
  EXPECT_LT(taken, count);

  // Once the client reads, the backed-up replies drain, and all 400 requests are taken and
  // answered in order.
  const std::vector<std::string> replies = client->replies(count, 60s);
  EXPECT_EQ(identifiers(replies), numbers(count));
  loop_.call([&] { EXPECT_EQ(dispatcher_.seen.size(), count); });
}

}  // namespace
