// The service's payment-server connection against the fake payment server process, over
// TLS on loopback. The loop runs on the manual clock: io is real, deadlines and the idle
// time-out move only when a test advances the clock.
#include "libtrevala/lk_conn.h"
#include "libtrevala/lk_trans.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/testing/held_port.h"
#include "tools/fake_trevala/fake_trevala_process.h"

namespace {

using namespace std::chrono_literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// A folder of its own for a test's certificates, removed afterwards.
struct TempDir {
  // Empty when the directory could not be made; file() then yields "/name", and the destructor
  // removes nothing.
  std::string path;
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so the template must live in a writable
    // buffer such as this string's data().
    std::string templ = (std::filesystem::temp_directory_path() / "lk_conn_test_XXXXXX").string();
    if (mkdtemp(templ.data())) path = templ;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload of remove_all reports failure through ec instead of throwing, so a
    // destructor never throws during cleanup.
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
};

// JSON text of a string (the rules are JSON).
std::string json(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// One callback as the fixture saw it: the event, the transaction pointer (used only to compare
// identity, since it may be deleted later), and the connection's error text at that moment.
struct Seen {
  LK_event event;
  const LK_trans* trans;
  std::string error;
};

// A single fake server process serves the whole suite; each test resets its rules and notes how
// long its request log already is, so that logged() shows only this test's requests.
class LkConn : public ::testing::Test {
protected:
  // If the server process does not start, the ASSERT stops the suite setup and reports the
  // server's error text.
  static void SetUpTestSuite() {
    server_ = std::make_unique<fake_trevala::FakeTrevala>();
    ASSERT_TRUE(server_->running()) << server_->error();
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    // With no rules, a chkpwd request still gets a key/value answer, as ChkpwdRoundTrip shows.
    server_->set_rules(R"({"rules": []})");
    // Baseline for logged(): requests from earlier tests stay in the shared server's log and must
    // be skipped.
    log_base_ = server_->requests().size();
  }

  // A connection recording every event; verification off unless the test gives options.
  void open(std::uint16_t port, const base::TlsClientOptions& tls = {.verify = base::VerifyLevel::none},
            std::string_view host = "127.0.0.1") {
    // Assigning to conn destroys any earlier connection, so a test may call open() again to start
    // over with new TLS options or a new host.
    conn = LK_conn_init(
        loop, [this](LK_conn& c, LK_event e, LK_trans* t) { on_event(c, e, t); }, host, port);
    ASSERT_NE(conn, nullptr);
    LK_conn_set_tls_clientctx(*conn, tls);
  }

  // Virtual so that LkConnReentrant can act inside the callback after recording; the error is
  // copied at event time because later events may change it.
  virtual void on_event(LK_conn& c, LK_event e, LK_trans* t) { seen.push_back({e, t, LK_conn_error(c)}); }

  // Uses EXPECT rather than ASSERT so a refused parameter is reported while the test goes on; the
  // caller owns the returned transaction.
  std::unique_ptr<LK_trans> send(const Pairs& pairs) {
    auto t = LK_trans_new(*conn);
    EXPECT_NE(t, nullptr);
    for (const auto& [k, v] : pairs) EXPECT_TRUE(LK_trans_set_param(*t, k, v)) << k;
    EXPECT_TRUE(LK_trans_send(*t));
    return t;
  }

  // Returns only the first event for the transaction, so a late_response that follows trans_failed
  // is not seen here.
  const Seen* event_of(const LK_trans& t) const {
    for (const auto& s : seen) {
      if (s.trans == &t) return &s;
    }
    return nullptr;
  }
  std::size_t count(LK_event e) const {
    return static_cast<std::size_t>(
        std::count_if(seen.begin(), seen.end(), [e](const Seen& s) { return s.event == e; }));
  }
  std::vector<LK_event> events() const {
    std::vector<LK_event> out;
    for (const auto& s : seen) out.push_back(s.event);
    return out;
  }

  // Runs the loop until pred holds; returns false if it still fails once limit has passed.
  bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
    return loop.run_until(pred, limit);
  }
  bool wait_done(const LK_trans& t) {
    return wait_for([&] { return event_of(t) != nullptr; });
  }
  bool wait_event(LK_event e, std::size_t n = 1) {
    return wait_for([&] { return count(e) >= n; });
  }
  // The shared server's requests logged since this test began (logged as they arrive).
  std::vector<fake_trevala::LoggedRequest> logged() const {
    auto all = server_->requests();
    // The min keeps the erase in range if the log holds fewer entries than the baseline.
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(log_base_, all.size())));
    return all;
  }
  bool wait_logged(std::size_t n) {
    return wait_for([&] { return logged().size() >= n; });
  }

  // Manual clock: sockets work in real time, but timers such as deadlines and the idle time-out
  // fire only after loop.advance.
  base::EventLoop loop{base::ClockMode::manual};
  std::vector<Seen> seen;
  std::unique_ptr<LK_conn> conn;
  std::size_t log_base_ = 0;

  static std::unique_ptr<fake_trevala::FakeTrevala> server_;
};

// Out-of-class definition of the static member, created in SetUpTestSuite and released in
// TearDownTestSuite.
std::unique_ptr<fake_trevala::FakeTrevala> LkConn::server_;

TEST_F(LkConn, ChkpwdRoundTrip) {
  open(server_->port());
  // No connection exists until there is something to send; the send below starts the connect, so
  // the status is connecting right after it.
  EXPECT_EQ(LK_conn_status(*conn), LK_status::disconnected);
  auto t = send({{"username", "merchant:clerk"}, {"password", "s3cret"}, {"action", "chkpwd"}});
  EXPECT_EQ(LK_conn_status(*conn), LK_status::connecting);
  ASSERT_TRUE(wait_done(*t));

  // Exactly two events: connected, then the response. A successful transaction gets no separate
  // event.
  EXPECT_EQ(events(), (std::vector<LK_event>{LK_event::connected, LK_event::response}));
  EXPECT_EQ(LK_conn_status(*conn), LK_status::connected);
  EXPECT_EQ(LK_trans_response_type(*t), LK_response_type::kv);
  EXPECT_EQ(LK_trans_response_param(*t, "CODE"), "AUTH");
  // A key that is absent gives nullopt, not an empty string.
  EXPECT_EQ(LK_trans_response_param(*t, "no such key"), std::nullopt);
  EXPECT_EQ(LK_trans_response_dict(*t).get_or("verbiage"), "Password is valid");
  // A key/value answer leaves the raw text empty.
  EXPECT_EQ(LK_trans_response_raw(*t), "");

  const auto log = logged();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].request.get_or("username"), "merchant:clerk");
  // The password reached the server; only the server's log shows it masked.
  EXPECT_EQ(log[0].request.get_or("password"), "********");  // it arrived, and the log masks it
  EXPECT_EQ(log[0].request.get_or("action"), "chkpwd");
}

TEST_F(LkConn, CsvAnswerArrivesAsRawText) {
  // A rule with rows answers in CSV form, which the client does not split into keys; it keeps the
  // text raw, with rows joined by CRLF.
  server_->set_rules(R"({"rules": [{"match": {"action": "admin"},
                                     "rows": [["username", "trantypes"], ["u1", "sale|void"]]}]})");
  open(server_->port());
  auto t = send({{"action", "admin"}, {"admin", "getperms"}});
  ASSERT_TRUE(wait_done(*t));
  EXPECT_EQ(event_of(*t)->event, LK_event::response);
  EXPECT_EQ(LK_trans_response_type(*t), LK_response_type::raw);
  EXPECT_EQ(LK_trans_response_raw(*t), "username,trantypes\r\nu1,sale|void\r\n");
  EXPECT_TRUE(LK_trans_response_dict(*t).empty());
}

// Checks that answers are matched to requests by wire identifier and not by order, with all fifty
// on one connection.
TEST_F(LkConn, FiftyInFlightAnsweredInReverseOrder) {
  constexpr int kCount = 50;
  std::string rules = R"({"rules": [)";
  for (int n = 0; n < kCount; ++n) {
    // Held until all fifty are in; the first sent is answered last, 10 ms after the one sent
    // after it.
    rules += (n ? "," : "") + std::string(R"({"match": {"action": "sale", "n": ")") + std::to_string(n) +
             R"("}, "reply": {"code": "AUTH", "n": "${n}", "id": "${id}"}, "delay": )" +
             std::to_string(0.01 * (kCount - n)) + R"(, "gather": )" + std::to_string(kCount) + "}";
  }
  // Delay for request n is 0.01*(50-n) seconds of real server time: n=0 waits 0.5 s and n=49 waits
  // 0.01 s. Because gather holds each answer until all fifty arrive, 49 comes first and 0 last.
  server_->set_rules(rules + "]}");
  open(server_->port());

  std::vector<std::unique_ptr<LK_trans>> trans;
  std::map<const LK_trans*, int> number_of;
  for (int n = 0; n < kCount; ++n) {
    trans.push_back(send({{"action", "sale"}, {"n", std::to_string(n)}}));
    number_of[trans.back().get()] = n;
  }
  // The count in the message shows how many had arrived if the wait runs out.
  ASSERT_TRUE(wait_event(LK_event::response, kCount)) << count(LK_event::response);

  std::vector<int> arrival;
  for (const auto& s : seen) {
    if (s.event == LK_event::response) arrival.push_back(number_of.at(s.trans));
  }
  std::vector<int> reverse(kCount);
  // Expected arrival order, 49 down to 0: reverse[0] is 49.
  for (int n = 0; n < kCount; ++n) reverse[static_cast<std::size_t>(n)] = kCount - 1 - n;
  EXPECT_EQ(arrival, reverse);

  std::set<std::string> wire_ids;
  for (int n = 0; n < kCount; ++n) {
    const auto& t = *trans[static_cast<std::size_t>(n)];
    EXPECT_EQ(LK_trans_response_param(t, "n"), std::to_string(n));
    // A missing id would collapse into "" and lower the set's size, so the size check also catches
    // absent identifiers.
    wire_ids.insert(std::string(LK_trans_response_param(t, "id").value_or("")));
  }
  EXPECT_EQ(wire_ids.size(), static_cast<std::size_t>(kCount));  // one identifier each
  // A single connected event shows all fifty went over one connection.
  EXPECT_EQ(count(LK_event::connected), 1u);
}

TEST_F(LkConn, DroppedConnectionFailsEveryPendingTransactionThenReconnects) {
  // The two voids are never answered; 0.2 s after the return arrives, the server drops the
  // connection.
  server_->set_rules(R"({"rules": [
    {"match": {"action": "void"}, "no_answer": true},
    {"match": {"action": "return"}, "drop": true, "delay": 0.2}]})");
  open(server_->port());
  auto a = send({{"action", "void"}});
  auto b = send({{"action", "void"}});
  auto c = send({{"action", "return"}});
  // Each pending transaction gets trans_error in the order it was sent, and only then does
  // disconnected follow.
  ASSERT_TRUE(wait_event(LK_event::disconnected));

  EXPECT_EQ(events(), (std::vector<LK_event>{LK_event::connected, LK_event::trans_error, LK_event::trans_error,
                                             LK_event::trans_error, LK_event::disconnected}));
  EXPECT_EQ(seen[1].trans, a.get());
  EXPECT_EQ(seen[2].trans, b.get());
  EXPECT_EQ(seen[3].trans, c.get());
  // The failure text in each trans_error names the server closing the connection.
  EXPECT_NE(seen[1].error.find("closed by the server"), std::string::npos) << seen[1].error;
  EXPECT_EQ(LK_conn_status(*conn), LK_status::disconnected);
  // An ended transaction carries no response.
  EXPECT_EQ(LK_trans_response_type(*a), LK_response_type::none);
  // All three reached the server before it hung up: their outcome is unknown, not "not sent".
  for (const LK_trans* t : {a.get(), b.get(), c.get()}) EXPECT_TRUE(LK_trans_written(*t));

  // Sending after the drop makes a new connection, so connected is counted twice, and the server
  // numbers the second connection one higher than the first.
  auto d = send({{"action", "chkpwd"}});
  ASSERT_TRUE(wait_done(*d));
  EXPECT_EQ(event_of(*d)->event, LK_event::response);
  EXPECT_EQ(count(LK_event::connected), 2u);
  EXPECT_EQ(logged().back().conn, logged().front().conn + 1);
}

// The cases show how the deadline follows the timeout parameter: it is the timeout plus 90 s (5
// gives 95, 600 gives 690). Missing, zero or non-numeric timeouts give 120 s, and an overflowing
// value is capped at 86400 plus 90.
TEST_F(LkConn, DeadlineEndsUnansweredTransactions) {
  server_->set_rules(R"({"rules": [{"match": {"action": "void"}, "no_answer": true}]})");
  open(server_->port());
  struct Case {
    const char* timeout;  // nullptr: no "timeout" parameter
    std::uint64_t deadline_s;
  };
  const Case cases[] = {
      {"5", 95}, {nullptr, 120}, {"0", 120}, {"soon", 120}, {"600", 690}, {"99999999999999999999", 86490},
  };
  std::vector<std::unique_ptr<LK_trans>> trans;
  for (const auto& c : cases) {
    Pairs p{{"action", "void"}};
    if (c.timeout) p.emplace_back("timeout", c.timeout);
    trans.push_back(send(p));
  }
  // All six must have reached the server before the clock moves, so each one fails with written
  // set and none fails unsent.
  ASSERT_TRUE(wait_logged(std::size(cases)));

  std::uint64_t now_s = 0;
  std::vector<std::size_t> order(std::size(cases));
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // stable_sort keeps the three cases that share 120 s in table order; for them only the first
  // advances the clock, and the other two are already due.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return cases[x].deadline_s < cases[y].deadline_s; });
  for (const std::size_t i : order) {
    const auto& t = *trans[i];
    SCOPED_TRACE(std::string("timeout ") + (cases[i].timeout ? cases[i].timeout : "(none)"));
    if (cases[i].deadline_s > now_s) {
      // Stops 1 ms short of the deadline and checks that nothing fired, then moves the last
      // millisecond. For the 95 s case that is 94,999 ms and then 1.
      loop.advance((cases[i].deadline_s - now_s) * 1000 - 1);
      loop.poll();
      EXPECT_EQ(event_of(t), nullptr);
      loop.advance(1);
      now_s = cases[i].deadline_s;
    }
    ASSERT_TRUE(wait_done(t));
    EXPECT_EQ(event_of(t)->event, LK_event::trans_failed);
    EXPECT_TRUE(LK_trans_written(t));
    // The failure text names the host, the port and the deadline in whole seconds.
    EXPECT_EQ(event_of(t)->error,
              "No response from 127.0.0.1:" + std::to_string(server_->port()) + " within " +
                  std::to_string(cases[i].deadline_s) + " s");
  }
  // The connection itself is fine.
  auto ok = send({{"action", "chkpwd"}});
  ASSERT_TRUE(wait_done(*ok));
  EXPECT_EQ(event_of(*ok)->event, LK_event::response);
  // Deadlines end only their own transactions; the connection was never dropped.
  EXPECT_EQ(count(LK_event::disconnected), 0u);
}

TEST_F(LkConn, DeletedTransactionNeverCallsBackAndItsLateAnswerIsDropped) {
  // The chkpwd answer is delayed longer than the sale answer, so once chkpwd completes, the
  // deleted sale's answer has already come in and been discarded.
  server_->set_rules(R"({"rules": [
    {"match": {"action": "sale"}, "reply": {"code": "AUTH"}, "delay": 0.3},
    {"match": {"action": "chkpwd"}, "reply": {"code": "AUTH"}, "delay": 0.8}]})");
  open(server_->port());
  // Connecting in advance ensures the sale is written at once, so it is deleted after the server
  // has it.
  LK_conn_connect(*conn);
  ASSERT_TRUE(wait_event(LK_event::connected));

  auto written = send({{"action", "sale"}});
  ASSERT_TRUE(wait_logged(1));
  const LK_trans* gone = written.get();
  LK_trans_delete(std::move(written));
  auto later = send({{"action", "chkpwd"}});
  ASSERT_TRUE(wait_done(*later));  // answered after the deleted one's answer came in
  for (const auto& s : seen) EXPECT_NE(s.trans, gone);
  // An answer for a deleted transaction is dropped without a conn_error, unlike an answer whose
  // identifier is unknown.
  EXPECT_EQ(count(LK_event::conn_error), 0u);  // dropped quietly, not reported as stray

  // Deleted while still waiting for a connection: it never goes out.
  LK_conn_disconnect(*conn);
  auto queued = send({{"action", "void"}, {"marker", "never"}});
  LK_trans_delete(std::move(queued));
  auto after = send({{"action", "sale"}});
  ASSERT_TRUE(wait_done(*after));
  // Only the marker shows whether the deleted void reached the server.
  for (const auto& r : logged()) EXPECT_NE(r.request.get_or("marker"), "never");
}

TEST_F(LkConn, AnswerAfterTheDeadlineReachesOnlyAHolderThatKeptItsTransaction) {
  // The answers come 2 s and 3 s later in real time. Both sales have timeout 5, a deadline of 95 s
  // on the manual clock, so the deadline passes first.
  server_->set_rules(R"({"rules": [
    {"match": {"action": "sale"}, "reply": {"code": "AUTH", "ttid": "${n}"}, "delay": 2.0},
    {"match": {"action": "chkpwd"}, "reply": {"code": "AUTH"}, "delay": 3.0}]})");
  open(server_->port());
  LK_conn_connect(*conn);
  ASSERT_TRUE(wait_event(LK_event::connected));
  auto kept = send({{"action", "sale"}, {"n", "1"}, {"timeout", "5"}});
  auto deleted = send({{"action", "sale"}, {"n", "2"}, {"timeout", "5"}});
  ASSERT_TRUE(wait_logged(2));
  // Moving the clock 95 s at once fires both deadlines while the server still holds the answers.
  loop.advance(95 * 1000);  // both deadlines, long before the answers
  ASSERT_TRUE(wait_event(LK_event::trans_failed, 2));
  EXPECT_EQ(LK_trans_response_type(*kept), LK_response_type::none);
  // Deleting only the second sale after both failures checks that a late answer reaches a
  // transaction only while its holder still keeps it.
  LK_trans_delete(std::move(deleted));
  // Answered after both late answers have come in.
  auto later = send({{"action", "chkpwd"}});
  ASSERT_TRUE(wait_done(*later));

  std::vector<LK_event> of_kept;
  for (const auto& s : seen) {
    if (s.trans == kept.get()) of_kept.push_back(s.event);
  }
  // The kept transaction is reported twice: trans_failed at its deadline, then late_response with
  // the late answer, which now fills its response.
  EXPECT_EQ(of_kept, (std::vector<LK_event>{LK_event::trans_failed, LK_event::late_response}));
  EXPECT_EQ(count(LK_event::late_response), 1u);  // none for the deleted one
  EXPECT_EQ(LK_trans_response_type(*kept), LK_response_type::kv);
  EXPECT_EQ(LK_trans_response_param(*kept, "ttid"), "1");
  EXPECT_EQ(count(LK_event::conn_error), 0u);
}

TEST_F(LkConn, IdleConnectionClosesAndReconnectsOnTheNextSend) {
  server_->set_rules(R"({"rules": [{"match": {"action": "void"}, "no_answer": true}]})");
  open(server_->port());
  // Idle time-out in seconds; it closes a connection after that long with nothing in flight.
  LK_conn_set_idle_timeout(*conn, 30);
  auto first = send({{"action", "chkpwd"}});
  ASSERT_TRUE(wait_done(*first));
  // Counts disconnect entries in the server's log, to show the close actually reached the server.
  auto disconnects = [] {
    std::size_t n = 0;
    for (const auto& line : server_->log_lines()) n += line.find("\"event\": \"disconnect\"") != std::string::npos;
    return n;
  };
  const std::size_t disconnects_before = disconnects();

  // One millisecond short of 30 s the connection stays; the next millisecond closes it and sets
  // the error text.
  loop.advance(29'999);
  loop.poll();
  EXPECT_EQ(LK_conn_status(*conn), LK_status::connected);
  loop.advance(1);
  ASSERT_TRUE(wait_event(LK_event::disconnected));
  EXPECT_EQ(LK_conn_status(*conn), LK_status::disconnected);
  EXPECT_NE(LK_conn_error(*conn).find("30 s idle"), std::string::npos) << LK_conn_error(*conn);
  ASSERT_TRUE(wait_for([&] { return disconnects() > disconnects_before; }));  // the server saw it close

  // A transaction in flight is not idleness.
  auto pending = send({{"action", "void"}});
  ASSERT_TRUE(wait_logged(2));
  loop.advance(31'000);
  loop.poll();
  EXPECT_EQ(LK_conn_status(*conn), LK_status::connected);
  EXPECT_EQ(count(LK_event::connected), 2u);
  EXPECT_EQ(event_of(*pending), nullptr);
  // The void went out on a fresh connection, numbered one higher than the first.
  EXPECT_EQ(logged()[1].conn, logged()[0].conn + 1);
}

// The idle time counts from the last traffic, and a new idle time from the moment it is set.
TEST_F(LkConn, TrafficPostponesTheIdleClose) {
  open(server_->port());
  LK_conn_set_idle_timeout(*conn, 30);
  auto first = send({{"action", "chkpwd"}});
  ASSERT_TRUE(wait_done(*first));
  // The second exchange at 20 s restarts the idle time. 29,999 ms later is 49.999 s after the
  // first answer but still short of 30 s after the second.
  loop.advance(20'000);
  auto second = send({{"action", "chkpwd"}});
  ASSERT_TRUE(wait_done(*second));
  loop.advance(29'999);  // past the first answer's 30 s
  loop.poll();
  EXPECT_EQ(LK_conn_status(*conn), LK_status::connected);
  EXPECT_EQ(count(LK_event::disconnected), 0u);
  loop.advance(1);
  ASSERT_TRUE(wait_event(LK_event::disconnected));

  auto third = send({{"action", "chkpwd"}});
  ASSERT_TRUE(wait_done(*third));
  // A new idle time starts counting when it is set, even though the running timer was set for the
  // longer 30 s.
  LK_conn_set_idle_timeout(*conn, 5);  // shorter than what the running timer waits for
  loop.advance(4'999);
  loop.poll();
  EXPECT_EQ(LK_conn_status(*conn), LK_status::connected);
  loop.advance(1);
  ASSERT_TRUE(wait_event(LK_event::disconnected, 2));
  EXPECT_NE(LK_conn_error(*conn).find("5 s idle"), std::string::npos) << LK_conn_error(*conn);
}

// A transaction held past its deadline can still get its answer, on this connection only: the
// connection stays open while one is held, and goes idle once it is answered or deleted.
TEST_F(LkConn, ATransactionHeldPastItsDeadlineKeepsTheConnectionOpen) {
  server_->set_rules(R"({"rules": [{"match": {"action": "sale"}, "no_answer": true}]})");
  open(server_->port());
  LK_conn_set_idle_timeout(*conn, 30);
  // Two rounds on one connection: first the held transaction gets its answer late, then a second
  // one is deleted. Each round must end in an idle close after 30 s.
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered late" : "deleted");
    const std::size_t before = logged().size();
    // Timeout 1 gives a 91 s deadline, which the 91,000 ms advance reaches.
    auto listened = send({{"action", "sale"}, {"timeout", "1"}});
    ASSERT_TRUE(wait_logged(before + 1));
    loop.advance(91'000);
    ASSERT_TRUE(wait_done(*listened));
    EXPECT_EQ(event_of(*listened)->event, LK_event::trans_failed);
    // Two 40 s steps each exceed the 30 s idle time, yet the connection must stay open while a
    // failed transaction may still get its answer.
    loop.advance(40'000);  // the idle time passes more than once
    loop.poll();
    loop.advance(40'000);
    loop.poll();
    ASSERT_EQ(LK_conn_status(*conn), LK_status::connected);
    if (answered) {
      // Its answer comes ahead of the next request's, on the same connection.
      server_->set_rules(R"({"rules": [{"match": {"action": "chkpwd"}, "wire": "\u0002)" + logged().back().id +
                         R"(\u001ccode=AUTH\r\nttid=7\r\n\u0003)"
                         R"(\u0002${id}\u001ccode=AUTH\r\n\u0003"}]})");
      auto next = send({{"action", "chkpwd"}});
      ASSERT_TRUE(wait_done(*next));
      ASSERT_TRUE(wait_event(LK_event::late_response));
      EXPECT_EQ(LK_trans_response_param(*listened, "ttid"), "7");
    } else {
      LK_trans_delete(std::move(listened));
    }
    loop.advance(30'000);
    // In the first round the connection has closed once; in the second round it closes a second
    // time.
    ASSERT_TRUE(wait_event(LK_event::disconnected, answered ? 1 : 2));
    EXPECT_NE(LK_conn_error(*conn).find("30 s idle"), std::string::npos) << LK_conn_error(*conn);
    // The answered round replaced the rules; they are reset so the next round's sale again goes
    // unanswered.
    server_->set_rules(R"({"rules": [{"match": {"action": "sale"}, "no_answer": true}]})");
  }
  // Held, but for longer than the window: the connection closes when idle.
  const std::size_t before = logged().size();
  auto held = send({{"action", "sale"}, {"timeout", "1"}});
  ASSERT_TRUE(wait_logged(before + 1));
  loop.advance(91'000);
  ASSERT_TRUE(wait_done(*held));
  // Advances in 40 s steps across the whole late-answer window while checking the connection stays
  // up. Once the window has passed, the held transaction no longer keeps it open, and 30 s of
  // idleness closes it for the third time.
  for (auto waited = std::chrono::milliseconds(0); waited < trevala::kLateAnswerWindow; waited += std::chrono::seconds(40)) {
    ASSERT_EQ(LK_conn_status(*conn), LK_status::connected) << waited.count() << " ms past the deadline";
    loop.advance(40'000);
    loop.poll();
  }
  loop.advance(30'000);
  ASSERT_TRUE(wait_event(LK_event::disconnected, 3));
  EXPECT_NE(LK_conn_error(*conn).find("30 s idle"), std::string::npos) << LK_conn_error(*conn);
}

TEST_F(LkConn, DisconnectEndsTransactionsInFlight) {
  server_->set_rules(R"({"rules": [{"match": {"action": "void"}, "no_answer": true}]})");
  open(server_->port());
  auto t = send({{"action", "void"}});
  ASSERT_TRUE(wait_logged(1));
  const std::size_t before = seen.size();
  // The status changes at once, but events for the in-flight transaction and for the disconnect
  // are delivered by the loop later, never during this call.
  LK_conn_disconnect(*conn);
  EXPECT_EQ(LK_conn_status(*conn), LK_status::disconnected);
  EXPECT_EQ(seen.size(), before) << "events wait for the loop, never run inside a call";
  ASSERT_TRUE(wait_event(LK_event::disconnected));
  EXPECT_EQ(events(), (std::vector<LK_event>{LK_event::connected, LK_event::trans_error, LK_event::disconnected}));
  EXPECT_EQ(seen[1].trans, t.get());
}

// A second server process of its own, separate from the suite's shared one.
TEST_F(LkConn, ChangeServerMovesQueuedTransactionsAndEndsWrittenOnes) {
  fake_trevala::FakeTrevala other;
  ASSERT_TRUE(other.running()) << other.error();
  server_->set_rules(R"({"rules": [{"match": {"action": "void"}, "no_answer": true}]})");
  open(server_->port());
  auto written = send({{"action", "void"}});
  ASSERT_TRUE(wait_logged(1));

  // Changing servers ends the already-written void with trans_error and a "Server changed" text,
  // then disconnects. The chkpwd sent afterwards is written to the new server.
  ASSERT_TRUE(LK_conn_change_server(*conn, "127.0.0.1", other.port()));
  auto moved = send({{"action", "chkpwd"}});
  ASSERT_TRUE(wait_done(*moved));
  ASSERT_NE(event_of(*written), nullptr);
  EXPECT_EQ(event_of(*written)->event, LK_event::trans_error);
  EXPECT_TRUE(LK_trans_written(*written));
  EXPECT_NE(event_of(*written)->error.find("Server changed"), std::string::npos) << event_of(*written)->error;
  EXPECT_EQ(event_of(*moved)->event, LK_event::response);
  EXPECT_EQ(events(), (std::vector<LK_event>{LK_event::connected, LK_event::trans_error, LK_event::disconnected,
                                             LK_event::connected, LK_event::response}));
  // Each server saw only its own request: the chkpwd went only to the new one.
  EXPECT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(logged().size(), 1u);

  // Refused arguments change nothing.
  EXPECT_FALSE(LK_conn_change_server(*conn, "", 443));
  EXPECT_FALSE(LK_conn_change_server(*conn, "127.0.0.1", 70000));
  EXPECT_EQ(LK_conn_status(*conn), LK_status::connected);
}

TEST_F(LkConn, ConnectFailureEndsTheTransactionThenReportsError3) {
  // HeldPort supplies a port that this connection attempt cannot reach, so the failure is reported
  // as a connect error.
  const base::testing::HeldPort closed;
  ASSERT_NE(closed.port(), 0);
  open(closed.port());
  auto t = send({{"action", "chkpwd"}});
  ASSERT_TRUE(wait_event(LK_event::conn_error));
  // The queued transaction is ended first with trans_error, then conn_error follows, which carries
  // no transaction.
  EXPECT_EQ(events(), (std::vector<LK_event>{LK_event::trans_error, LK_event::conn_error}));
  EXPECT_EQ(seen[0].trans, t.get());
  EXPECT_EQ(seen[1].trans, nullptr);
  EXPECT_FALSE(LK_trans_written(*t));  // the server never saw it
  EXPECT_NE(seen[0].error.find("Cannot connect to 127.0.0.1:"), std::string::npos) << seen[0].error;
  EXPECT_EQ(LK_conn_status(*conn), LK_status::disconnected);
}

TEST_F(LkConn, ConnectAttemptThatHangsTimesOut) {
  // The kernel accepts the TCP connection; nobody ever answers the TLS hello.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);

  open(ntohs(a.sin_port));
  auto t = send({{"action", "chkpwd"}});
  // 200 ms of real time lets the TCP connection succeed, but since the manual clock has not moved,
  // the connect time-out cannot fire yet.
  loop.run_for(200ms);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(LK_conn_status(*conn), LK_status::connecting);
  // Moving the manual clock by the connect time-out fires it; the text below names 30 s.
  loop.advance(trevala::kConnectTimeout);
  ASSERT_TRUE(wait_event(LK_event::conn_error));
  EXPECT_EQ(events(), (std::vector<LK_event>{LK_event::trans_error, LK_event::conn_error}));
  EXPECT_NE(seen[1].error.find("no connection within 30 s"), std::string::npos) << seen[1].error;
  EXPECT_FALSE(LK_trans_written(*t));
  ::close(fd);
}

TEST_F(LkConn, ValueWithLineEndsAndQuotesSurvivesBothWays) {
  server_->set_rules(R"({"rules": [{"match": {"action": "echo"}, "echo": true}]})");
  open(server_->port());
  // CR, LF, lone CR and quotes in a value must reach the server and come back unchanged in the
  // echoed answer.
  const std::string value = "line one\r\nline \"two\"\nthree\r \"\" ";
  auto t = send({{"action", "echo"}, {"note", value}, {"plain", "x=y"}});
  ASSERT_TRUE(wait_done(*t));
  EXPECT_EQ(LK_trans_response_param(*t, "note"), value);
  EXPECT_EQ(LK_trans_response_param(*t, "plain"), "x=y");
  EXPECT_EQ(logged().at(0).request.get_or("note"), value);
}

TEST_F(LkConn, RefusedCalls) {
  std::string err;
  // The optional last argument receives the reason for refusing; without a host or with port 0 no
  // connection is made.
  EXPECT_EQ(LK_conn_init(loop, {}, "", 443, &err), nullptr);
  EXPECT_EQ(err, "No payment server host");
  EXPECT_EQ(LK_conn_init(loop, {}, "h", 0, &err), nullptr);
  EXPECT_EQ(err, "Invalid payment server port 0");
  EXPECT_EQ(LK_conn_init(loop, {}, "h", 65536), nullptr);

  open(server_->port());
  // An empty certificate file name is refused even though a key file is given.
  EXPECT_FALSE(LK_conn_set_tls_cert_files(*conn, "key.pem", ""));
  auto t = LK_trans_new(*conn);
  // Keys are refused when empty, containing '=', a line break or a control byte, or starting with
  // a space.
  for (const char* key : {"", "a=b", "a\nb", " a", "a\x02"}) EXPECT_FALSE(LK_trans_set_param(*t, key, "v")) << key;
  // A value containing the byte 0x03 is refused.
  EXPECT_FALSE(LK_trans_set_param(*t, "k", "end\x03"));
  EXPECT_TRUE(LK_trans_set_param(*t, "action", "chkpwd"));
  EXPECT_TRUE(LK_trans_send(*t));
  // A transaction is sent only once, and its parameters cannot change after the send.
  EXPECT_FALSE(LK_trans_send(*t));
  EXPECT_FALSE(LK_trans_set_param(*t, "late", "v"));
  ASSERT_TRUE(wait_done(*t));

  // A transaction outlives its connection as a detached object.
  auto orphan = LK_trans_new(*conn);
  LK_trans_set_userdata(*orphan, std::string("record"));
  LK_conn_destroy(std::move(conn));
  EXPECT_FALSE(LK_trans_send(*orphan));
  EXPECT_EQ(std::any_cast<std::string>(LK_trans_get_userdata(*orphan)), "record");
  // The typed accessor gives null when the stored type differs, here int against a stored string.
  EXPECT_EQ(LK_trans_userdata<int>(*orphan), nullptr);
  LK_trans_delete(std::move(orphan));
  // Deleting a null transaction is accepted.
  LK_trans_delete(nullptr);
}

// Deleting transactions and destroying the connection from inside the callback.
class LkConnReentrant : public LkConn {
protected:
  void on_event(LK_conn& c, LK_event e, LK_trans* t) override {
    LkConn::on_event(c, e, t);
    // Erasing the map entry deletes the very transaction whose event is being delivered.
    if (t) owned.erase(t);  // deletes the transaction being reported
    // Destroys the connection from inside its own callback at the first response after the flag is
    // set.
    if (destroy_on_response && e == LK_event::response) conn.reset();
  }
  std::map<const LK_trans*, std::unique_ptr<LK_trans>> owned;
  bool destroy_on_response = false;
};

// First round: every response deletes its transaction, so the map ends up empty. Second round: the
// first response also destroys the connection, and the other two transactions must never be
// reported.
TEST_F(LkConnReentrant, DeleteAndDestroyInsideTheCallback) {
  open(server_->port());
  int record = 7;
  for (int i = 0; i < 3; ++i) {
    auto t = send({{"action", "chkpwd"}});
    LK_trans_set_userdata(*t, &record);
    EXPECT_EQ(LK_trans_userdata<int>(*t), &record);
    owned[t.get()] = std::move(t);
  }
  ASSERT_TRUE(wait_event(LK_event::response, 3));
  EXPECT_TRUE(owned.empty());

  destroy_on_response = true;
  for (int i = 0; i < 3; ++i) {
    auto t = send({{"action", "chkpwd"}});
    owned[t.get()] = std::move(t);
  }
  ASSERT_TRUE(wait_for([&] { return conn == nullptr; }));
  // Running a further 200 ms lets any answer still on its way arrive, to check that none is
  // delivered after the connection is gone.
  loop.run_for(200ms);  // anything still on its way must not reach us
  // Four responses: three from the first round and only one from the second, whose two other
  // transactions stay in owned.
  EXPECT_EQ(count(LK_event::response), 4u);
  EXPECT_EQ(owned.size(), 2u);
  owned.clear();
}

TEST_F(LkConn, BadDataFromTheServerIsReportedAndTheConnectionGoesOn) {
  struct Case {
    const char* name;
    std::string wire;   // sent before the real answer
    // A substring expected in the conn_error text.
    const char* error;  // in the event 3 text
  };
  const Case cases[] = {
      {"garbage", "garbage", "Missing STX (7 bytes dropped)"},
      {"no identifier", "\x02\x1c" "code=AUTH\r\n\x03", "Missing FS"},
      {"unknown identifier", "\x02" "987654\x1c" "code=AUTH\r\n\x03", "response for unknown transaction \"987654\""},
      {"text identifier", "\x02" "abc\x1c" "code=AUTH\r\n\x03", "response for unknown transaction \"abc\""},
  };
  open(server_->port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case, so each case is expected to give exactly one conn_error.
    seen.clear();
    server_->set_rules(R"({"rules": [{"match": {"action": "sale"}, "wire": )" +
                       json(c.wire + "\x02${id}\x1c" "code=AUTH\r\n\x03") + "}]}");
    auto t = send({{"action", "sale"}});
    ASSERT_TRUE(wait_done(*t));
    EXPECT_EQ(event_of(*t)->event, LK_event::response);
    EXPECT_EQ(LK_trans_response_param(*t, "code"), "AUTH");
    ASSERT_EQ(count(LK_event::conn_error), 1u);
    for (const auto& s : seen) {
      if (s.event == LK_event::conn_error) {
        EXPECT_NE(s.error.find(c.error), std::string::npos) << s.error;
        // rfind at position 0 checks that the error text starts with this prefix.
        EXPECT_EQ(s.error.rfind("Bad data from 127.0.0.1:", 0), 0u) << s.error;
      }
    }
  }
  // Bad data is reported, yet the connection stays up across all four cases.
  EXPECT_EQ(count(LK_event::disconnected), 0u);
}

TEST_F(LkConn, EndlessAnswerIsCappedAndFailsItsTransaction) {
  // The identifier and the start of a body, then more than the frame limit and no ETX.
  const std::string endless = "\x02${id}\x1c" "data=" + std::string(trevala::kMaxResponseFrame + 100, 'x');
  server_->set_rules(R"({"rules": [{"match": {"action": "sale"}, "wire": )" + json(endless) + "}]}");
  open(server_->port());
  auto t = send({{"action", "sale"}});
  ASSERT_TRUE(wait_done(*t));
  // The oversize frame fails only its own transaction; the next request on the same connection is
  // answered.
  EXPECT_EQ(event_of(*t)->event, LK_event::trans_failed);
  EXPECT_NE(event_of(*t)->error.find("too large"), std::string::npos) << event_of(*t)->error;

  auto next = send({{"action", "chkpwd"}});
  ASSERT_TRUE(wait_done(*next));
  EXPECT_EQ(event_of(*next)->event, LK_event::response);
  EXPECT_EQ(count(LK_event::disconnected), 0u);
}

// Servers with certificates from a test CA.
class LkConnTls : public LkConn {
protected:
  // Puts --test-pki and the directory in front of the other arguments; the test CA and
  // certificates are then read from that directory.
  static std::unique_ptr<fake_trevala::FakeTrevala> start(const TempDir& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"--test-pki", dir.path});
    auto s = std::make_unique<fake_trevala::FakeTrevala>(args);
    EXPECT_TRUE(s->running()) << s->error();
    return s;
  }
  base::TlsClientOptions trust(const TempDir& dir, base::VerifyLevel level) const {
    // Trusts only the test CA in the directory, not the default trust store.
    return {.verify = level, .default_trust = false, .ca_file = dir.file("ca.pem")};
  }
};

TEST_F(LkConnTls, VerifyLevelsAgainstACertificateForAnotherHostName) {
  TempDir dir;
  // The server's certificate names another host, while the tests connect to "localhost".
  auto other = start(dir, {"--san", "DNS:payments.example.test"});
  ASSERT_TRUE(other->running());
  struct Case {
    base::VerifyLevel level;
    bool connects;
  };
  const Case cases[] = {
      {base::VerifyLevel::full, false},
      {base::VerifyLevel::fuzzy, false},
      {base::VerifyLevel::cert, true},  // the chain is good; only the name is wrong
      {base::VerifyLevel::none, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(base::verify_level_text(c.level)));
    seen.clear();
    // Each case opens a fresh connection with its own verify level.
    open(other->port(), trust(dir, c.level), "localhost");
    auto t = send({{"action", "chkpwd"}});
    ASSERT_TRUE(wait_done(*t));
    if (c.connects) {
      EXPECT_EQ(event_of(*t)->event, LK_event::response);
    } else {
      // A failed handshake ends the transaction with trans_error, then conn_error carries the
      // reason: the host name does not match.
      EXPECT_EQ(event_of(*t)->event, LK_event::trans_error);
      ASSERT_TRUE(wait_event(LK_event::conn_error));
      EXPECT_EQ(count(LK_event::connected), 0u);
      EXPECT_NE(seen.back().error.find("Cannot connect to localhost:"), std::string::npos) << seen.back().error;
      EXPECT_NE(seen.back().error.find("hostname mismatch"), std::string::npos) << seen.back().error;
    }
  }
}

TEST_F(LkConnTls, FullVerificationAcceptsTheRightHostName) {
  TempDir dir;
  // With no --san argument, the default certificate is accepted for "localhost" under full
  // verification.
  auto good = start(dir, {});
  open(good->port(), trust(dir, base::VerifyLevel::full), "localhost");
  auto t = send({{"action", "chkpwd"}});
  ASSERT_TRUE(wait_done(*t));
  EXPECT_EQ(event_of(*t)->event, LK_event::response) << event_of(*t)->error;
}

TEST_F(LkConnTls, RequiredClientCertificate) {
  TempDir dir;
  auto strict = start(dir, {"--require-client-cert"});

  // Configured: the server sees it.
  open(strict->port(), trust(dir, base::VerifyLevel::full), "localhost");
  std::vector<std::string> io_kinds;
  // Called as each io object is created; recording its kind shows exactly one connection and that
  // it used TLS.
  LK_conn_set_iocreate_callback(*conn, [&](LK_conn&, base::Io& io) { io_kinds.push_back(io.tls() ? "tls" : "plain"); });
  ASSERT_TRUE(LK_conn_set_tls_cert_files(*conn, dir.file("client.key"), dir.file("client.pem")));
  auto t = send({{"action", "chkpwd"}});
  ASSERT_TRUE(wait_done(*t));
  EXPECT_EQ(event_of(*t)->event, LK_event::response) << event_of(*t)->error;
  EXPECT_EQ(io_kinds, std::vector<std::string>{"tls"});
  bool subject_logged = false;
  for (const auto& line : strict->log_lines()) {
    // The client certificate's subject appears in the server's log, which shows that the server
    // received the certificate.
    subject_logged |= line.find("fake-trevala-client") != std::string::npos;
  }
  EXPECT_TRUE(subject_logged);

  // Not configured: the server refuses, and the text says so.
  seen.clear();
  open(strict->port(), trust(dir, base::VerifyLevel::full), "localhost");
  auto refused = send({{"action", "chkpwd"}});
  ASSERT_TRUE(wait_done(*refused));
  EXPECT_EQ(event_of(*refused)->event, LK_event::trans_error);
  EXPECT_NE(event_of(*refused)->error.find("asked for a client certificate and none is set"), std::string::npos)
      << event_of(*refused)->error;

  // Files that cannot be used: connecting does not even start.
  seen.clear();
  open(strict->port(), trust(dir, base::VerifyLevel::full), "localhost");
  // The paths are accepted when set; the missing key file shows up only when connecting.
  // LK_conn_connect then returns false at once, and conn_error still arrives through the loop.
  ASSERT_TRUE(LK_conn_set_tls_cert_files(*conn, dir.file("missing.key"), dir.file("client.pem")));
  EXPECT_FALSE(LK_conn_connect(*conn));
  EXPECT_NE(LK_conn_error(*conn).find("Cannot load client key and certificate"), std::string::npos)
      << LK_conn_error(*conn);
  ASSERT_TRUE(wait_event(LK_event::conn_error));
}

}  // namespace
