// The terminal itself: reset, unit data, status and reboot.
#include "rba_sim_handlers.h"

#include <utility>

namespace rbasim {

namespace {

constexpr int kUnitDataFields = 23;

void on_reset(RbaSim& sim, const Request& request) {
  // "00.0000" resets; "00.00" is the cancel of older terminals, answered the same way.
  if (request.body != "0000" && request.body != "00") return;
  // Messages it still had queued go out once, ahead of the first reset's answer.
  for (const std::string& stale : std::exchange(sim.stale_before_reset, {})) sim.reply(stale);
  if (!sim.reset_ack_only) sim.reply("00.0000");
}

void on_unit_data(RbaSim& sim, const Request& request) {
  if (!request.body.empty()) return;
  const Unit& unit = sim.state().unit;
  std::vector<std::string> fields(kUnitDataFields);
  fields[1] = unit.model;
  fields[2] = unit.serial;
  fields[8] = unit.version;
  fields[14] = unit.kernel;
  std::string reply = "07.";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) reply += kFs;
    reply += fields[i];
  }
  sim.reply(reply);
}

void on_status(RbaSim& sim, const Request& request) {
  if (request.body.empty()) sim.reply("11." + sim.state().status);
}

void on_reboot(RbaSim& sim, const Request& request) {
  if (request.body.empty()) sim.reboot();
}

constexpr HandlerRow kRows[] = {
    {0, on_reset},
    {7, on_unit_data},
    {11, on_status},
    {97, on_reboot},
};

}  // namespace

std::span<const HandlerRow> unit_handlers() { return kRows; }

}  // namespace rbasim
