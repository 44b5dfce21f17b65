// The main window, offscreen: from construction to the input page with the start-up discovery
// answered by the fake payment server; a ping from Send to the result page against the real
// VantrelHeadless, beside the same ping through the workers alone; and the process's memory
// and threads over 200 transactions.
#include <benchmark/benchmark.h>

#include <QAction>
#include <QApplication>
#include <QTableWidget>
#include <QComboBox>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "scripted_tester_ui.h"
#include "tester/window/tests/headless_process.h"
#include "tester/window/vantrel_tester.h"
#include "tools/fake_trevala/fake_trevala_process.h"

namespace {

template <typename Predicate>
bool spinUntil(Predicate done) {
  QEventLoop loop;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  QTimer::singleShot(60000, &loop, &QEventLoop::quit);
  tick.start(1);
  if (!done()) loop.exec();
  return done();
}

template <typename T>
T* child(QWidget& window, const char* name) {
  return window.findChild<T*>(QLatin1StringView(name));
}

int page(QWidget& window) { return child<QStackedWidget>(window, "screens")->currentIndex(); }

// A line of /proc/self/status as a number ("VmRSS" in kB, "Threads").
long procStatus(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

void BM_StartUpToInputPage(benchmark::State& state) {
  fake_trevala::FakeTrevala service;
  service.set_rules(R"({"rules": [
      {"match": {"v_action": "hidlist"}, "rows": [["manufacturer", "product", "serialnum"], ["ID TECH", "Spectrum Pro", "SN1"]]},
      {"match": {"v_action": "devicetypes"}, "rows": [["model", "devicetype", "connectivity"], ["Spectrum Pro", "idtech_spectrum", "HID"]]}]})");
  ScriptedTesterUi ui;
  for (auto _ : state) {
    VantrelTester window(QHash<QString, QString>(), nullptr, ui);
    child<QLineEdit>(window, "vantrelLocation")->setText(QStringLiteral("127.0.0.1:%1").arg(service.port()));
    window.show();
    QCoreApplication::processEvents();
    if (!spinUntil([&] { return page(window) == 0 && child<QComboBox>(window, "deviceDeviceType")->count() == 2; })) {
      state.SkipWithError("no input page");
      break;
    }
  }
}
BENCHMARK(BM_StartUpToInputPage)->UseRealTime()->Unit(benchmark::kMillisecond);

headless_test::ServiceWithFakePayment& headless() {
  static headless_test::ServiceWithFakePayment h;
  return h;
}

bool serviceUp(benchmark::State& state) {
  if (headless().service.running()) return true;
  state.SkipWithError("VantrelHeadless did not start");
  return false;
}

// A window on the service, connectivity None (no discovery), the action ping.
std::unique_ptr<VantrelTester> pingWindow(TesterUi& ui) {
  auto window = std::make_unique<VantrelTester>(QHash<QString, QString>(), nullptr, ui);
  child<QLineEdit>(*window, "vantrelLocation")->setText(QStringLiteral("[::1]:%1").arg(headless().service.port()));
  child<QComboBox>(*window, "deviceDeviceConnectivity")->setCurrentText(QStringLiteral("None"));
  child<QComboBox>(*window, "vantrelAction")->setCurrentText(QStringLiteral("ping"));
  window->show();
  QCoreApplication::processEvents();
  return window;
}

bool ping(VantrelTester& window) {
  child<QPushButton>(window, "send")->click();
  const bool ok = spinUntil([&] { return page(window) == 2; });
  child<QPushButton>(window, "restart")->click();
  return ok;
}

void BM_SendPingToResultPage(benchmark::State& state) {
  if (!serviceUp(state)) return;
  ScriptedTesterUi ui;
  auto window = pingWindow(ui);
  for (auto _ : state) {
    if (!ping(*window)) {
      state.SkipWithError("no result page");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendPingToResultPage)->UseRealTime()->Unit(benchmark::kMillisecond);

// A plan of `tests` tests of `vAction` in a fresh folder, with its log folder.
struct PlanFolder {
  std::filesystem::path dir;
  PlanFolder(int tests, const char* vAction) {
    dir = std::filesystem::temp_directory_path() / ("tester_plan_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "logs");
    std::ofstream plan(dir / "plan.csv");
    plan << "name,v_action,action,amount,notes,outcome\n";
    for (int i = 0; i < tests; ++i) plan << "Test " << i << "," << vAction << ",sale,1.00,a note,Approved\n";
  }
  ~PlanFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  QString at(const char* name) const { return QString::fromStdString((dir / name).string()); }
};

// Opening a plan of 2000 tests: reading, parsing and building the table with its result look-ups.
void BM_OpenPlanOf2000(benchmark::State& state) {
  const PlanFolder folder(2000, "txnrequest");
  ScriptedTesterUi ui;
  VantrelTester window({{QStringLiteral("logdir"), folder.at("logs")}, {QStringLiteral("connectivity"), QStringLiteral("None")}},
                       nullptr, ui);
  for (auto _ : state) {
    ui.fileAnswers.push_back(folder.at("plan.csv"));
    child<QAction>(window, "actionLoad_Test_Plan")->trigger();
    if (child<QTableWidget>(window, "testPlanTable")->rowCount() != 2000) {
      state.SkipWithError("plan not opened");
      break;
    }
  }
}
BENCHMARK(BM_OpenPlanOf2000)->UseRealTime()->Unit(benchmark::kMillisecond);

// A plan of 100 pings against the service: per test, from Next to the next result page.
void BM_PlanPingNext(benchmark::State& state) {
  if (!serviceUp(state)) return;
  const PlanFolder folder(100, "ping");
  ScriptedTesterUi ui;
  auto window = pingWindow(ui);
  ui.fileAnswers.push_back(folder.at("plan.csv"));
  child<QLineEdit>(*window, "logDir")->setText(folder.at("logs"));
  child<QAction>(*window, "actionLoad_Test_Plan")->trigger();
  child<QLineEdit>(*window, "vantrelFlags")->clear();  // no terminal: the plan's DEVICEONLY goes
  child<QPushButton>(*window, "testPlanSelectAll")->click();
  child<QPushButton>(*window, "send")->click();
  if (!spinUntil([&] { return page(*window) == 3; })) {
    state.SkipWithError("no first result");
    return;
  }
  for (auto _ : state) {
    child<QPushButton>(*window, "testPlanNext")->click();
    if (!spinUntil([&] { return page(*window) == 3; })) {
      state.SkipWithError("no result page");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlanPingNext)->Iterations(99)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same ping through the workers without the window, for comparison.
void BM_WorkersPing(benchmark::State& state) {
  if (!serviceUp(state)) return;
  RequestGlobals globals;
  globals.globalHost = QStringLiteral("::1");
  globals.globalPort = headless().service.port();
  for (auto _ : state) {
    QEventLoop loop;
    TransHandlers handlers;
    handlers.transFinished = [&loop] { loop.quit(); };
    launchTrans(&loop, {{"v_action", "ping"}}, globals, {}, handlers);
    loop.exec();
  }
  waitForWorkers(-1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WorkersPing)->UseRealTime()->Unit(benchmark::kMillisecond);

// Memory and threads after 50 and after 200 transactions from one window: they stay level.
void BM_TwoHundredTransactions(benchmark::State& state) {
  if (!serviceUp(state)) return;
  ScriptedTesterUi ui;
  auto window = pingWindow(ui);
  for (auto _ : state) {
    for (int i = 1; i <= 200; ++i) {
      if (!ping(*window)) {
        state.SkipWithError("no result page");
        return;
      }
      if (i == 50) {
        waitForWorkers(-1);
        state.counters["rss_kb_at_50"] = static_cast<double>(procStatus("VmRSS"));
        state.counters["threads_at_50"] = static_cast<double>(procStatus("Threads"));
      }
    }
    waitForWorkers(-1);
    state.counters["rss_kb_at_200"] = static_cast<double>(procStatus("VmRSS"));
    state.counters["threads_at_200"] = static_cast<double>(procStatus("Threads"));
  }
}
BENCHMARK(BM_TwoHundredTransactions)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The application lives in main, so that it goes before the statics Qt's devices use.
int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
