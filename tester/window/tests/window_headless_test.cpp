// The window against the real VantrelHeadless, whose payment-server link goes to the fake
// payment server: requests from the form, and the service's own status line while the payment
// server holds a pass-through.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include "scripted_tester_ui.h"
#include "tester/window/tests/headless_suite.h"
#include "tester/window/tests/tester_home.h"
#include "tester/window/tests/worker_harness.h"
#include "tester/window/trevala_link.h"
#include "tester/window/vantrel_tester.h"

namespace {

using namespace worker_test;

class WindowHeadless : public headless_test::HeadlessSuite<TesterHome> {
protected:
  void SetUp() override {
    // Workers are resumed before the window is built, since closing an earlier window with running
    // workers leaves the process-wide stop raised.
    TesterHome::SetUp();
    tester_link::resumeWorkers();
    // An empty rule set on the payment fake, so no test inherits another's rules; tests that need
    // one set their own.
    rig_->payment.set_rules(R"({"rules": []})");
    window_ = std::make_unique<VantrelTester>(QHash<QString, QString>(), nullptr, ui_);
    // The service is reached on the IPv6 loopback, its address bracketed before the port.
    child<QLineEdit>("vantrelLocation")->setText(QStringLiteral("[::1]:%1").arg(rig_->service.port()));
    // Connectivity None: the start-up discovery asks nothing.
    child<QComboBox>("deviceDeviceConnectivity")->setCurrentText("None");
    // Flags are emptied so the form's requests carry none.
    child<QLineEdit>("vantrelFlags")->clear();
    window_->show();
    // One pass of the event loop runs the queued start-up discovery, which with connectivity None
    // asks nothing.
    QCoreApplication::processEvents();
  }
  void TearDown() override {
    // The window goes first, then settle() lets its workers wind down, and only then is the stop
    // lowered for the next test.
    window_.reset();
    settle();
    tester_link::resumeWorkers();
    TesterHome::TearDown();
  }

  template <typename T>
  T* child(const char* name) const {
    T* found = window_->findChild<T*>(QLatin1StringView(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  int page() const { return child<QStackedWidget>("screens")->currentIndex(); }
  QString result() const { return child<QTextEdit>("resultEdit")->toPlainText(); }
  // Replaces the key/value table with `rows` and clicks Send; it does not wait, so callers spin
  // until the result page (index 2).
  void send(const char* action, const QList<QPair<QString, QString>>& rows = {}) {
    child<QComboBox>("vantrelAction")->setCurrentText(QLatin1String(action));
    QTableWidget* table = child<QTableWidget>("kvsTable");
    table->setRowCount(0);
    for (const auto& [key, value] : rows) {
      const int row = table->rowCount();
      table->insertRow(row);
      table->setItem(row, 0, new QTableWidgetItem(key));
      table->setItem(row, 1, new QTableWidgetItem(value));
    }
    QTest::mouseClick(child<QPushButton>("send"), Qt::LeftButton);
  }
  static bool has(const QString& text, const char* key, const char* value) {
    // Matches one whole line "key = value": one or more spaces before "= ", the value
    // regex-escaped, the key used as given; e.g. "v_errorcode     = SUCCESS".
    return text.contains(QRegularExpression(QStringLiteral("(^|\\n)%1 += %2(\\n|$)")
                                                .arg(QLatin1String(key), QRegularExpression::escape(QLatin1String(value)))));
  }

  ScriptedTesterUi ui_;
  std::unique_ptr<VantrelTester> window_;
};

TEST_F(WindowHeadless, PingAndVersionFromTheForm) {
  struct Case {
    const char* action;
    const char* verbiage;
  } cases[] = {{"ping", "PONG"}, {"version", "8.4.1 BUILD 51439 (linux)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    send(c.action);
    ASSERT_TRUE(spinUntil([this] { return page() == 2; }));
    EXPECT_TRUE(has(result(), "v_errorcode", "SUCCESS")) << result().toStdString();
    EXPECT_TRUE(has(result(), "verbiage", c.verbiage)) << result().toStdString();
    // Restart brings the form back, so the next case sends from it.
    QTest::mouseClick(child<QPushButton>("restart"), Qt::LeftButton);
  }
}

// The payment server holds the pass-through 2 s: the progress page shows the service's status
// line meanwhile, then the result.
TEST_F(WindowHeadless, PassthroughShowsTheServiceStatus) {
  rig_->payment.set_rules(R"({"rules": [{"match": {"action": "sale", "amount": "2.22"}, "echo": true, "delay": 2.0}]})");
  QStringList seen;
  QTimer watch;
  // Every 10 ms, each new non-empty status text seen on the progress page (index 1) is recorded
  // once, as it changes while the 2 s delay holds the request.
  QObject::connect(&watch, &QTimer::timeout, [&] {
    const QString text = child<QLabel>("status")->text();
    if (page() == 1 && !text.isEmpty() && !seen.contains(text)) seen << text;
  });
  watch.start(10);
  send("passthrough", {{"action", "sale"}, {"amount", "2.22"}});
  // Right after the click the window is still on the progress page, because the rule delays the
  // payment server's answer.
  EXPECT_EQ(page(), 1);
  EXPECT_EQ(child<QLabel>("statusAction")->text(), "sale");
  ASSERT_TRUE(spinUntil([this] { return page() == 2; }));
  // "<status> - <verbiage>" while the service holds the request.
  EXPECT_TRUE(seen.indexOf(QRegularExpression(".+ - .+")) >= 0) << seen.join('|').toStdString();
  EXPECT_TRUE(has(result(), "code", "AUTH")) << result().toStdString();
  // A pass-through result shows no example receipt.
  EXPECT_FALSE(result().contains("--- Example Receipt ---"));
}

}  // namespace
