// Quitting and the window's own queries: the program ends while the service holds a
// transaction or a list query, with every worker waited for and the settings written once; a
// silent service ends a query after its limit; nothing starts inside a query that waits.
#include <sys/inotify.h>
#include <unistd.h>

#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "tester/window/tests/window_fixture.h"

namespace {

using namespace window_test;

// Counts the times a file is put in place (written and renamed into its folder).
class ReplaceCounter {
public:
  ReplaceCounter(const std::string& dir, std::string name) : name_(std::move(name)) {
    std::filesystem::create_directories(dir);
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  ~ReplaceCounter() { ::close(fd_); }
  int count() {
    alignas(inotify_event) char buffer[8192];
    for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if ((event->mask & IN_MOVED_TO) && event->len > 0 && name_ == event->name) ++count_;
        at += sizeof(inotify_event) + event->len;
      }
    }
    return count_;
  }

private:
  std::string name_;
  int fd_ = -1;
  int count_ = 0;
};

// Ends the process when the event loop has not returned in time: a hang must not pass as slow.
class Watchdog {
public:
  explicit Watchdog(const char* what) : thread_([this, what] {
    for (int i = 0; i < 1200 && !done_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!done_) {
      std::fprintf(stderr, "%s did not end\n", what);
      std::abort();
    }
  }) {}
  ~Watchdog() {
    done_ = true;
    thread_.join();
  }

private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Runs `act` once, from whatever event loop runs, when `ready` first holds; given up with the
// window.
void once(QObject* window, std::function<bool()> ready, std::function<void()> act) {
  auto* timer = new QTimer(window);
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, ready = std::move(ready), act = std::move(act)] {
    if (!ready()) return;
    timer->stop();
    timer->deleteLater();
    act();
  });
  timer->start();
}

class QuitTest : public WindowTest {
protected:
  // A window on the fake whose queued discovery has not run yet.
  void build(Connectivity connectivity, int queryLimitMs = kQueryLimitMs) {
    window_ = std::make_unique<VantrelTester>(QHash<QString, QString>(), nullptr, ui_,
                                              [this] { return nextId_++; }, queryLimitMs);
    line("vantrelLocation")->setText(location());
    if (connectivity != HID) box("deviceDeviceConnectivity")->setCurrentIndex(connectivity);
  }
  // Runs the application's event loop until the window closes and the loop ends.
  void runUntilQuit(const char* what) {
    Watchdog watchdog(what);
    window_->show();
    EXPECT_EQ(QApplication::exec(), 0);
    // Closing the last window may post a second quit request; left in the queue, it would end
    // the event loops of the tests after this one.
    QCoreApplication::removePostedEvents(QCoreApplication::instance(), QEvent::Quit);
  }
  bool asked(const char* action) const { return !loggedWith("v_action", action).empty(); }
};

TEST_F(QuitTest, WhileTheServiceHoldsATransaction) {
  rules(R"({"match": {"v_action": "txnrequest"}, "no_answer": true})");
  build(None);
  ReplaceCounter settings(testerDir(), "settings.json");
  click("saleBtn");
  line("vantrelFlags")->clear();
  click("send");
  once(window_.get(), [this] { return asked("txnrequest"); }, [this] { window_->close(); });
  runUntilQuit("the event loop with a transaction held");
  // Every worker was waited for when the loop ended.
  EXPECT_TRUE(waitForWorkers(0));
  EXPECT_EQ(settings.count(), 0);
  window_.reset();
  EXPECT_EQ(settings.count(), 1);
  EXPECT_TRUE(std::filesystem::exists(testerDir() + "/settings.json"));
}

TEST_F(QuitTest, WhileAListQueryWaitsOnASilentService) {
  rules(R"({"match": {"v_action": "hidlist"}, "no_answer": true})");
  build(HID);
  ReplaceCounter settings(testerDir(), "settings.json");
  once(window_.get(), [this] { return asked("hidlist"); }, [] { QCoreApplication::quit(); });
  runUntilQuit("the event loop with a query waiting");
  EXPECT_EQ(resultText(), "Error: Unexpected disconnect: Tester is closing");
  EXPECT_TRUE(waitForWorkers(0));
  window_.reset();
  EXPECT_EQ(settings.count(), 1);
}

// While the service holds the start-up discovery's reply, a focus change on the location and
// a Send start nothing; the query ends after its limit.
TEST_F(QuitTest, NothingStartsInsideAWaitingQuery) {
  rules(R"({"match": {"v_action": "hidlist"}, "no_answer": true})");
  build(HID, 1500);
  bool acted = false;
  once(window_.get(), [this] { return asked("hidlist"); },
       [this, &acted] {
         EXPECT_EQ(page(), progressPage);
         line("vantrelLocation")->setFocus();
         QTest::keyClick(line("vantrelLocation"), Qt::Key_Return);
         click("send");
         click("saleBtn");
         acted = true;
       });
  window_->show();
  ASSERT_TRUE(waitForPage(resultPage));
  EXPECT_TRUE(acted);
  EXPECT_EQ(resultText(), "Error: Unexpected disconnect: No reply from Vantrel");
  ASSERT_EQ(logged().size(), 1u);
  EXPECT_EQ(logged().front().request.get_or("v_action"), "hidlist");
  EXPECT_TRUE(rows().isEmpty()) << "the preset did not run";
}

// The queued start-up discovery, arriving while another query waits, runs after it.
TEST_F(QuitTest, TheQueuedDiscoveryWaitsForTheQueryBeforeIt) {
  rules(R"({"match": {"admin": "bt"}, "no_answer": true})");
  build(HID, 1500);
  window_->show();
  // The settlement's query starts before the event loop delivers the queued discovery.
  click("settleBtn");
  EXPECT_EQ(resultText(), "Error: Unexpected disconnect: No reply from Vantrel");
  ASSERT_TRUE(waitForPage(inputPage));
  std::vector<std::string> asked;
  for (const auto& r : logged()) asked.push_back(std::string(r.request.get_or("admin", r.request.get_or("v_action"))));
  EXPECT_EQ(asked, (std::vector<std::string>{"bt", "hidlist", "devicetypes"}));
  EXPECT_EQ(items(*box("deviceDevicePath")).size(), 3);
}

}  // namespace
