// Who the terminal is: device information, encryption type and key id.
#include "xpi_sim_handlers.h"

#include <string>

namespace xpisim {

namespace {

// What follows the status of an information reply: more than the 89 bytes a host requires.
constexpr std::size_t kInfoBytes = 96;
constexpr std::size_t kSerialChars = 16;

std::string fitted(std::string_view text, std::size_t width) {
  std::string out(text.substr(0, width));
  out.resize(width, ' ');
  return out;
}

void device_info(XpiSim& sim, std::string_view) {
  TerminalState& s = sim.state();
  if (s.loading > 0) {
    --s.loading;
    sim.reply("S9599");
    return;
  }
  const Identity& id = s.identity;
  std::string body = id.model + kFs + id.appver + kFs + fitted(id.library, 9) + fitted(id.kernel, 9) +
                     fitted(id.serial, kSerialChars) + kFs;
  if (body.size() < kInfoBytes) body.append(kInfoBytes - body.size(), ' ');
  sim.reply("S9500" + body);
}

void encryption(XpiSim& sim, std::string_view) { sim.reply("E01" + sim.state().identity.encryption); }

void keyid(XpiSim& sim, std::string_view) { sim.reply("E1400" + sim.state().identity.keyid); }

constexpr HandlerRow kRows[] = {
    {"S95", device_info},
    {"E00", encryption},
    {"E14", keyid},
};

}  // namespace

std::span<const HandlerRow> info_handlers() { return kRows; }

}  // namespace xpisim
