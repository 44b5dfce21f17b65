// The tester's workers and queries against the real VantrelHeadless (temporary HOME), whose
// payment-server link goes to the fake payment server.
#include <gtest/gtest.h>

#include <QRegularExpression>

#include <memory>

#include "tester/window/service_query.h"
#include "tester/window/tests/headless_suite.h"
#include "tester/window/tests/worker_harness.h"

namespace {

using namespace worker_test;

const char* kUser = "u1:clerk";
const char* kPassword = "Pa55word";

class Headless : public headless_test::HeadlessSuite<::testing::Test> {
protected:
  void SetUp() override { rig_->payment.set_rules(R"({"rules": []})"); }

  // Through the form's own path: "[::1]:<port>" reaches the service on ::1.
  static RequestGlobals globals(const char* id = "") {
    RequestGlobals g;
    QString error;
    const ConnectionFields form{q(kUser), q(kPassword), QString("[::1]:%1").arg(rig_->service.port()), q("")};
    EXPECT_TRUE(populateGlobals(form, g, error));
    EXPECT_EQ(g.globalHost, q("::1"));
    g.globalId = q(id);
    return g;
  }
};

TEST_F(Headless, PingAndVersion) {
  struct Case {
    const char* action;
    const char* verbiage;
  } cases[] = {{"ping", "PONG"}, {"version", "8.4.1 BUILD 51439 (linux)"}};
  for (const auto& c : cases) {
    const TransRun run = runTransaction({{"v_action", c.action}}, globals("h-1"));
    EXPECT_EQ(run.events, (QStringList{"result", "finished"})) << c.action;
    EXPECT_EQ(run.response.value("v_errorcode"), q("SUCCESS")) << c.action;
    EXPECT_EQ(run.response.value("verbiage"), q(c.verbiage)) << c.action;
  }
}

// A pass-through the payment server holds: the poller shows the service's own status until
// the reply arrives, and then stops.
TEST_F(Headless, PassthroughWithStatus) {
  rig_->payment.set_rules(R"({"rules": [{"match": {"action": "sale", "amount": "2.22"}, "echo": true, "delay": 2.0}]})");
  const KVSMap request{{"username", kUser}, {"password", kPassword}, {"v_action", "passthrough"}, {"action", "sale"},
                       {"amount", "2.22"}, {"v_id", "h-pass-1"}};
  const TransRun run = runTransaction(request, globals("h-pass-1"));
  EXPECT_EQ(run.events, (QStringList{"result", "finished"}));
  EXPECT_EQ(run.response.value("v_errorcode"), q("SUCCESS")) << show(run.response);
  EXPECT_EQ(run.response.value("code"), q("AUTH"));
  // The service's own status ("<status> - <verbiage>") while it holds the request; before the
  // service has the record, and after it answered until the stop arrives, it knows no such
  // transaction: "WORKING...".
  QStringList texts;
  for (const auto& status : run.statuses) texts << status.first;
  const qsizetype first = texts.indexOf(QRegularExpression(".* - .*"));
  ASSERT_GE(first, 0) << texts.join("|").toStdString();
  const qsizetype last = texts.lastIndexOf(QRegularExpression(".* - .*"));
  for (qsizetype i = 0; i < texts.size(); ++i) {
    if (i < first || i > last) {
      EXPECT_EQ(texts[i], q("WORKING...")) << i;
    } else {
      EXPECT_TRUE(texts[i].contains(" - ")) << texts[i].toStdString();
    }
  }
}

TEST_F(Headless, StatusOfAnUnknownTransaction) {
  const StatusRun run = runStatus(globals("no-such-id"), [](StatusRunner* poller, const StatusRun& sofar) {
    EXPECT_TRUE(spinUntil([&sofar] { return !sofar.updates.isEmpty(); }));
    stopPoller(poller);
  });
  ASSERT_FALSE(run.updates.isEmpty());
  EXPECT_EQ(run.updates.front(), (QPair<QString, bool>{"WORKING...", false}));
}

// The service's answer to devicetypes, asked once as a transaction (its verbiage when it is
// not a list) and once through the window's list query.
TEST_F(Headless, DeviceTypes) {
  const TransRun direct = runTransaction({{"v_action", "devicetypes"}}, globals("h-2"));
  RequestGlobals g;
  QString error;
  const KVSMap types = populateGetData({q(kUser), q(kPassword), QString("[::1]:%1").arg(rig_->service.port()), q("")}, g,
                                       q("devicetypes"), q("model"), q("devicetype"), q("connectivity"), error);
  if (direct.events.front() == "result") {
    EXPECT_EQ(error, q("Error: devicetypes was not returned as CSV:\n\n") + direct.response.value("verbiage"));
    EXPECT_TRUE(types.isEmpty());
  } else {
    // The service lists its device types.
    EXPECT_EQ(error, q(""));
    EXPECT_FALSE(types.isEmpty());
    for (auto it = types.cbegin(); it != types.cend(); ++it) EXPECT_TRUE(it.value().contains(',')) << it.key().toStdString();
  }
}

}  // namespace
