// A ping to the real VantrelHeadless through the tester's transaction worker (thread, TLS
// connection, request, the 0.1 s wait passes, signals), beside the client library's own round
// trip on one connection and with a connection per ping.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <memory>

#include "libtrevala/tester_api.h"
#include "tester/window/tests/headless_process.h"
#include "tester/window/worker_launcher.h"
#include "tools/fake_trevala/fake_trevala_process.h"

namespace {

// The service starts on first call and is shared by all three benchmarks; it lives until the
// program exits.
headless_test::ServiceWithFakePayment& service() {
  static headless_test::ServiceWithFakePayment s;
  return s;
}

// Polls until the transaction leaves the pending state. Any wait not returning 1 ends polling as a
// failure, and the transaction is deleted on every path, including a failed key or send.
bool ping(K_CONN& conn) {
  const K_TRANS_ID id = K_TransNew(conn);
  bool ok = K_TransKeyVal(conn, id, "v_action", "ping") && K_TransSend(conn, id);
  while (ok && K_CheckStatus(conn, id) == K_TRANS_PENDING) ok = K_Monitor_ex(conn, 100000) == 1;
  ok = ok && K_ResponseParam(conn, id, "verbiage") == "PONG";
  K_DeleteTrans(conn, id);
  return ok;
}

// The `&&` chain stops at the first failing step, so `K_Connect` runs only after TLS to the IPv6
// loopback at the service's port is set and blocking is turned off.
bool open(K_CONN& conn) {
  K_InitConn(conn);
  return K_SetSSL(conn, "::1", service().service.port()) && K_SetBlocking(conn, false) && K_Connect(conn);
}

void BM_TransRunnerPing(benchmark::State& state) {
  if (!service().service.running()) {
    state.SkipWithError("VantrelHeadless did not start");
    return;
  }
  RequestGlobals globals;
  globals.globalHost = QStringLiteral("::1");
  globals.globalPort = service().service.port();
  const KVSMap request{{"v_action", "ping"}};
  for (auto _ : state) {
    // Each iteration gets a fresh loop, so the worker's finish signal ends exactly that
    // iteration's `exec`.
    QEventLoop loop;
    bool pong = false;
    TransHandlers handlers;
    handlers.setResult = [&pong](const KVSMap&, const KVSMap& response, const QString&, const QString&) {
      pong = response.value("verbiage") == QLatin1String("PONG");
    };
    handlers.transFinished = [&loop] { loop.quit(); };
    launchTrans(&loop, request, globals, {}, handlers);
    loop.exec();
    if (!pong) state.SkipWithError("no PONG");
  }
  // Outside the timed loop: wait for the launched workers, then destroy the objects scheduled with
  // `deleteLater`, before the next benchmark runs.
  waitForWorkers(-1);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  state.SetItemsProcessed(state.iterations());
}
// Wall time is measured because the work runs on the worker's thread and in the service, not on
// this thread.
BENCHMARK(BM_TransRunnerPing)->UseRealTime()->Unit(benchmark::kMillisecond);

// Connects once before timing, so each iteration times only the round trip on the open connection.
void BM_TesterApiPing(benchmark::State& state) {
  K_CONN conn;
  if (!service().service.running() || !open(conn)) {
    state.SkipWithError("no connection");
    return;
  }
  for (auto _ : state) {
    if (!ping(conn)) state.SkipWithError("no PONG");
  }
  K_DestroyConn(conn);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TesterApiPing)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Connects, pings and destroys a connection inside each iteration, so connection setup counts in
// every ping.
void BM_TesterApiConnectAndPing(benchmark::State& state) {
  for (auto _ : state) {
    K_CONN conn;
    if (!service().service.running() || !open(conn) || !ping(conn)) state.SkipWithError("no PONG");
    K_DestroyConn(conn);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TesterApiConnectAndPing)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

// The Qt application object exists before any event loop or worker runs. The tester's types are
// registered before signals carry them between threads, and the engine is torn down only after
// every benchmark has finished.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  registerTesterMetaTypes();
  K_InitEngine_ex(2);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  K_DestroyEngine();
  return 0;
}
