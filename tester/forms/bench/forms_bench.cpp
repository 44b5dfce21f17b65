// Cost of building the main window's form, of its first show until painted (offscreen), and of
// the report dialog for a plan of 1000 tests.
#include <QApplication>
#include <QMainWindow>

#include <benchmark/benchmark.h>

#include "tester/forms/test_report_dialog.h"
#include "tester/forms/vantrel_tester_form.h"

namespace {

QApplication& application() {
  static int argc = 1;
  static char name[] = "tester_forms_bench";
  static char* argv[] = {name, nullptr};
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication app(argc, argv);
  return app;
}

void BM_MainFormSetupUi(benchmark::State& state) {
  application();
  for (auto _ : state) {
    QMainWindow window;
    Ui_VantrelTester form;
    form.setupUi(&window);
    benchmark::DoNotOptimize(form.send);
  }
}
BENCHMARK(BM_MainFormSetupUi)->Unit(benchmark::kMicrosecond);

// The form built, then shown, laid out and painted once.
void BM_MainWindowFirstShow(benchmark::State& state) {
  application();
  for (auto _ : state) {
    QMainWindow window;
    Ui_VantrelTester form;
    form.setupUi(&window);
    window.show();
    QApplication::sendPostedEvents();
    window.repaint();
  }
}
BENCHMARK(BM_MainWindowFirstShow)->Unit(benchmark::kMillisecond);

void BM_ReportDialog(benchmark::State& state) {
  application();
  QList<testplan_test_t> tests;
  for (int i = 0; i < state.range(0); ++i) {
    testplan_test_t t;
    t.name = QStringLiteral("Test %1: sale with a tip and cash back").arg(i);
    t.status = static_cast<testplan_test_status_t>(i % 4);
    if (i % 3 == 0) t.comments = QStringLiteral("The terminal asked for the signature twice; the receipt printed once.");
    tests << t;
  }
  for (auto _ : state) {
    TestReportDialog dialog(QStringLiteral("Certification plan"), tests, QString());
    benchmark::DoNotOptimize(dialog.result());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReportDialog)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond);  // 0: the bare dialog

}  // namespace
