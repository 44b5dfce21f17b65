// Delay from a queued call on the service's thread to its slot on the main thread, which pumps
// every 10 ms as the program's main loop does: median and worst of 1000 calls, in milliseconds.
#include <QApplication>
#include <QWidget>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "service/core/gui.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void done(void*) {}

void BM_QueuedCallToSlot(benchmark::State& state) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static char arg0[] = "gui_api_bench";
  static char* argv[] = {arg0, nullptr};
  static int argc = 1;
  std::string error;
  if (!v_gui_init(argc, argv, V_GUI_MODE_NORMAL, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  QWidget* dialog = QApplication::topLevelWidgets().value(0);

  constexpr int CALLS = 1000;
  std::vector<double> delays;
  delays.reserve(CALLS);
  std::atomic<Clock::rep> posted{0};
  // Each call changes the window title (status page, then swipe page, and so on).
  QObject::connect(dialog, &QWidget::windowTitleChanged, [&] {
    delays.push_back(std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch() -
                                                               Clock::duration(posted.load()))
                         .count());
  });

  for (auto _ : state) {
    std::atomic<bool> finished = false;
    std::thread service([&] {
      for (int i = 0; i < CALLS; ++i) {
        posted = Clock::now().time_since_epoch().count();
        if (i % 2) {
          v_gui_show_swipe(done, nullptr);
        } else {
          v_gui_show_status();
        }
        // Off the pump's beat, so that calls land anywhere in its 10 ms.
        std::this_thread::sleep_for(13ms);
      }
      finished = true;
    });
    while (!finished) {
      v_gui_process_events();
      std::this_thread::sleep_for(10ms);
    }
    service.join();
    v_gui_process_events();
  }
  v_gui_destroy();

  std::sort(delays.begin(), delays.end());
  if (!delays.empty()) {
    state.counters["median_ms"] = delays[delays.size() / 2];
    state.counters["worst_ms"] = delays.back();
    state.counters["delivered"] = double(delays.size());
  }
}
BENCHMARK(BM_QueuedCallToSlot)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
