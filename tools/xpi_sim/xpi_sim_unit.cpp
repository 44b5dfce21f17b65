// The terminal itself: cancel and reset, its screen, the card reader's remove request, reboot.
#include "xpi_sim_handlers.h"

#include <string>

namespace xpisim {

namespace {

// The display handler takes at most this many FS-ended lines. Any text after the fourth FS is the
// options, which the handler does not read.
constexpr std::size_t kDisplayLines = 4;

void show_idle(XpiSim& sim) {
  TerminalState& s = sim.state();
  s.idle = true;
  // The whole screen is replaced by the single idle prompt line.
  s.screen = {s.idle_prompt};
}

void cancel(XpiSim& sim, std::string_view) { sim.cancel_pending(); }

void reset(XpiSim& sim, std::string_view) {
  sim.cancel_pending();
  show_idle(sim);
}

void clear_screen(XpiSim& sim, std::string_view) {
  sim.state().idle = false;
  sim.state().screen.clear();
}

void idle(XpiSim& sim, std::string_view) { show_idle(sim); }

void idle_prompt(XpiSim& sim, std::string_view text) {
  sim.state().idle_prompt = text;
  // The screen is redrawn only while idle, so the new prompt shows at once. Otherwise it first
  // appears at the next show_idle.
  if (sim.state().idle) show_idle(sim);
}

// Four lines, each ended by FS, then the display's options.
void display(XpiSim& sim, std::string_view params) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < kDisplayLines; ++i) {
    const std::size_t fs = params.find(kFs);
    // A trailing line with no closing FS is dropped, so "A<FS>B" gives the single line "A".
    if (fs == std::string_view::npos) break;
    lines.emplace_back(params.substr(0, fs));
    params.remove_prefix(fs + 1);
  }
  sim.state().idle = false;
  sim.state().screen = std::move(lines);
}

void remove_card(XpiSim& sim, std::string_view) {
  // With a card in the reader, the removal request is made. Without one, "I0200" is replied at
  // once.
  if (sim.state().card.in_reader) return sim.ask_card_removal();
  sim.reply("I0200");
}

void reboot(XpiSim& sim, std::string_view) { sim.reboot(); }

// Each row pairs a command code with its handler. The Z8 and S14 rows leave the third field at its
// default.
constexpr HandlerRow kRows[] = {
    {"S00200", cancel, true}, {"S00211", reset, true},     {"S002", clear_screen, true}, {"S01", idle, true},
    {"Z8", idle_prompt},      {"S14", display},            {"I02", remove_card, true},   {"M421", reboot, true},
};

}  // namespace

std::span<const HandlerRow> unit_handlers() { return kRows; }

}  // namespace xpisim
