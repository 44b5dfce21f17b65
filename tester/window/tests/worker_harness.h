// Running the tester's workers from a test: a transaction through the launcher with every
// report recorded in arrival order, a status poller or cancel runner on a thread of its own,
// and small helpers around the fake payment server.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/held_port.h"
#include "tester/testing/qt_print.h"
#include "tester/window/status_runner.h"
#include "tester/window/worker_launcher.h"
#include "tools/fake_trevala/fake_trevala_process.h"

namespace worker_test {

inline QString q(const char* text) { return QString::fromUtf8(text); }

inline std::string show(const KVSMap& map) {
  std::string out;
  for (auto it = map.cbegin(); it != map.cend(); ++it) out += it.key().toStdString() + "=" + it.value().toStdString() + ";";
  return out;
}

// Runs the event loop until `done` holds or the limit passes; true when it held.
template <typename Predicate>
bool spinUntil(Predicate done, int limitMs = 60000) {
  QEventLoop loop;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
  tick.start(10);
  if (!done()) loop.exec();
  return done();
}

// Lets every worker end and the deleted threads go.
inline void settle() {
  EXPECT_TRUE(waitForWorkers(60000));
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

struct TransRun {
  QStringList events;  // "badTadmin: <text>", "result", "error", "finished", in arrival order
  KVSMap request;
  KVSMap response;
  QString tvllog;
  QString lnvlog;
  QString text;  // of the two-text result
  QList<QPair<QString, bool>> statuses;
  bool ended = false;
};

// `whileRunning` runs on the test's thread once the transaction is under way.
template <typename During>
TransRun runTransaction(const KVSMap& request, const RequestGlobals& globals, const TadminSettings& tadmin, During whileRunning) {
  TransRun run;
  QObject context;
  TransHandlers handlers;
  handlers.setResult = [&run](const KVSMap& req, const KVSMap& resp, const QString& tvl, const QString& lnv) {
    run.events << "result";
    run.request = req;
    run.response = resp;
    run.tvllog = tvl;
    run.lnvlog = lnv;
  };
  handlers.setResultError = [&run](const QString& text, const QString& tvl) {
    run.events << "error";
    run.text = text;
    run.tvllog = tvl;
  };
  handlers.badTadmin = [&run](const QString& error) { run.events << "badTadmin: " + error; };
  handlers.updateStatus = [&run](const QString& status, bool cancelable) { run.statuses.append({status, cancelable}); };
  handlers.transFinished = [&run] {
    run.events << "finished";
    run.ended = true;
  };
  launchTrans(&context, request, globals, tadmin, handlers);
  whileRunning();
  EXPECT_TRUE(spinUntil([&run] { return run.ended; })) << "the transaction did not end";
  settle();
  return run;
}

inline TransRun runTransaction(const KVSMap& request, const RequestGlobals& globals, const TadminSettings& tadmin = {}) {
  return runTransaction(request, globals, tadmin, [] {});
}

// A status poller on its own thread: its reports until it ends. `control(poller, run)` runs on
// the test's thread while it polls, sees the reports so far and may stop it.
struct StatusRun {
  QList<QPair<QString, bool>> updates;
  bool ended = false;
};

template <typename Control>
StatusRun runStatus(const RequestGlobals& g, Control control) {
  StatusRun run;
  QObject context;
  auto* thread = new QThread;
  auto* poller = new StatusRunner(g.globalUsername, g.globalPassword, g.globalId, g.globalHost, g.globalPort,
                                  g.globalSharedSecret);
  poller->moveToThread(thread);
  QObject::connect(thread, &QThread::started, poller, &StatusRunner::doWork);
  QObject::connect(poller, &StatusRunner::updateStatus, &context,
                   [&run](const QString& text, bool cancelable) { run.updates.append({text, cancelable}); });
  QObject::connect(poller, &StatusRunner::finished, &context, [&run] { run.ended = true; });
  QObject::connect(poller, &StatusRunner::finished, thread, &QThread::quit, Qt::DirectConnection);
  QObject::connect(poller, &StatusRunner::finished, poller, &QObject::deleteLater);
  thread->start();
  control(poller, static_cast<const StatusRun&>(run));
  EXPECT_TRUE(spinUntil([&run] { return run.ended; })) << "the poller did not end";
  EXPECT_TRUE(thread->wait(60000));
  delete thread;
  QCoreApplication::processEvents();
  return run;
}

// Stops a poller from the test's thread, as the transaction runner's finished does: queued.
inline void stopPoller(StatusRunner* poller) {
  QMetaObject::invokeMethod(poller, &StatusRunner::stopStatus, Qt::QueuedConnection);
}

// A port of 127.0.0.1 with nothing listening: held by the test program for the whole of its run,
// so that no other program can take it between the tests that connect to it.
inline quint16 closedPort() {
  static const base::testing::HeldPort closed;
  return closed.port();
}

// The server's requests after the first `base` of its log.
inline std::vector<fake_trevala::LoggedRequest> requestsSince(const fake_trevala::FakeTrevala& server, std::size_t base) {
  auto all = server.requests();
  all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(base, all.size())));
  return all;
}

// Those of the requests whose key holds the value.
inline std::vector<fake_trevala::LoggedRequest> withValue(const std::vector<fake_trevala::LoggedRequest>& requests,
                                                          const char* key, const char* value) {
  std::vector<fake_trevala::LoggedRequest> out;
  for (const auto& r : requests) {
    if (r.request.get_or(key) == value) out.push_back(r);
  }
  return out;
}

// Waits (on the test's thread) until the server has logged `n` requests.
inline bool waitLogged(const fake_trevala::FakeTrevala& server, std::size_t n, int limitMs = 30000) {
  return spinUntil([&] { return server.requests().size() >= n; }, limitMs);
}

inline bool connected(const fake_trevala::FakeTrevala& server) {
  for (const std::string& line : server.log_lines()) {
    if (line.find("\"event\": \"connect\"") != std::string::npos) return true;
  }
  return false;
}

// Whether the last raw log line of the server holding `marker` has `texts` in this order (the
// raw line keeps a frame's keys in the order they were sent).
inline ::testing::AssertionResult inOrderInLastLine(const fake_trevala::FakeTrevala& server, const std::string& marker,
                                                    std::initializer_list<const char*> texts) {
  std::string line;
  for (const std::string& entry : server.log_lines()) {
    if (entry.find(marker) != std::string::npos) line = entry;
  }
  std::size_t at = 0;
  for (const char* text : texts) {
    const std::size_t found = line.find(text, at);
    if (found == std::string::npos) return ::testing::AssertionFailure() << text << " not in order in " << line;
    at = found;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace worker_test
