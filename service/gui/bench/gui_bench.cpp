// Cost of turning one card-reader record of each style into entry data, and of switching the
// dialog to the keyed-entry page until it is painted (offscreen).
#include <QApplication>

#include <benchmark/benchmark.h>

#include "../tests/kbd_records.h"
#include "service/gui/kbd_parse.h"
#include "service/gui/vantrel_gui_dialog.h"

namespace {

void parse(benchmark::State& state, const std::string& record) {
  const QString text = QString::fromLatin1(record);
  for (auto _ : state) {
    base::Dict out;
    kbd::parseKeyboardData(text, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * record.size()));
}
BENCHMARK_CAPTURE(parse, pipe, kbd_records::PIPE);
BENCHMARK_CAPTURE(parse, hex_80_swipe, kbd_records::HEX_80);
BENCHMARK_CAPTURE(parse, hex_00_swipe, kbd_records::HEX_00);
BENCHMARK_CAPTURE(parse, hex_85_keyed, kbd_records::HEX_85);
BENCHMARK_CAPTURE(parse, e_style, kbd_records::E_STYLE);
BENCHMARK_CAPTURE(parse, raw_tracks, kbd_records::RAW);

QApplication& application() {
  static int argc = 1;
  static char name[] = "service_gui_bench";
  static char* argv[] = {name, nullptr};
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication app(argc, argv);
  return app;
}

// From the status page to the keyed page with every field, laid out and painted.
void BM_ShowKeyedPainted(benchmark::State& state) {
  application();
  VantrelGUIDialog dialog(static_cast<v_gui_mode_t>(state.range(0)));
  dialog.show();
  QApplication::processEvents();
  for (auto _ : state) {
    state.PauseTiming();
    dialog.show_status();
    QApplication::processEvents();
    state.ResumeTiming();
    dialog.show_keyed(V_GUI_KEYED_CARD | V_GUI_KEYED_ZIP | V_GUI_KEYED_CVV | V_GUI_KEYED_GIFTPIN, nullptr, nullptr,
                      "4111111111111111", "1230", "12345");
    QApplication::sendPostedEvents();  // the layout requests of the shown and hidden fields
    dialog.repaint();
  }
}
BENCHMARK(BM_ShowKeyedPainted)->Arg(V_GUI_MODE_NORMAL)->Arg(V_GUI_MODE_TOUCHSCREEN)->Unit(benchmark::kMicrosecond);

}  // namespace
