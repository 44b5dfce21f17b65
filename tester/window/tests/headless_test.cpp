// The tester's workers and queries against the real VantrelHeadless (temporary HOME), whose
// payment-server link goes to the fake payment server.
#include <gtest/gtest.h>

#include <QRegularExpression>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "tester/window/service_query.h"
#include "tester/window/tests/headless_suite.h"
#include "tester/window/tests/worker_harness.h"
#include "tester/window/trevala_link.h"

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

// The certificate the service made for itself, trusted through SSL_CERT_FILE, checked as the
// tester checks a payment server's (chain and exact name): every loopback name the service
// listens on is in it. Without that trust the check fails and says how to trust it.
TEST_F(Headless, ItsOwnCertificateTrustedThroughSslCertFile) {
  // Once the service answers over TLS, its certificate is made.
  const auto ping = [](const char* host, tester_link::Peer peer) {
    return std::make_unique<tester_link::Exchange>(q(host), rig_->service.port(), peer, tester_link::Pairs{{q("v_action"), q("ping")}},
                                                   tester_link::WaitStyle{.events = false, .monitorWaits = true, .limitMs = 60000});
  };
  ASSERT_EQ(ping("127.0.0.1", tester_link::Peer::service)->end(), tester_link::Exchange::End::reply);
  const std::string cert = (rig_->service.configDir() / "server.cert").string();
  ASSERT_TRUE(std::filesystem::exists(cert)) << cert;
  const std::string empty = (rig_->service.configDir() / "no-ca.pem").string();
  std::ofstream(empty).flush();
  struct Trust {
    const char* saved = std::getenv("SSL_CERT_FILE");
    std::string text = saved ? saved : "";
    ~Trust() { saved ? ::setenv("SSL_CERT_FILE", text.c_str(), 1) : ::unsetenv("SSL_CERT_FILE"); }
  } trust;
  const struct {
    const char* host;
    const std::string& file;
    bool trusted;
  } cases[] = {
      {"127.0.0.1", cert, true},
      {"localhost", cert, true},
      {"::1", cert, true},
      {"127.0.0.1", empty, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.host << " trusting " << c.file);
    ::setenv("SSL_CERT_FILE", c.file.c_str(), 1);
    const auto checked = ping(c.host, tester_link::Peer::paymentServer);
    if (c.trusted) {
      ASSERT_EQ(checked->end(), tester_link::Exchange::End::reply) << checked->connectError().toStdString();
      EXPECT_EQ(tester_link::responseParam(checked->conn(), checked->id(), q("verbiage")), q("PONG"));
    } else {
      EXPECT_EQ(checked->end(), tester_link::Exchange::End::notConnected);
      EXPECT_TRUE(checked->connectError().contains("certificate verify failed")) << checked->connectError().toStdString();
      EXPECT_TRUE(checked->connectError().contains("SSL_CERT_FILE")) << checked->connectError().toStdString();
    }
  }
}

}  // namespace
