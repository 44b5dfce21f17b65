// The customer's answers: encrypted PIN "Z62", numeric input "Z50", confirm "S11", list "S13".
//
// Reply layouts the protocol leaves open (the driver follows the same):
//   Z62  "71" "0", the KSN and the 16-digit PIN block (ISO format 0 over the account).
//   Z50  "Z51" and the digits typed (may be empty).
//   S11  "S11" "000" and a two-digit code (00 yes, 02 no, 01 correction, 04 timeout).
//   S13  "S13" and a two-digit code (10 to 13 the choice, 02 timeout, 03 cancel).
// A cancel on the terminal ends Z62, Z50 and S11 with a lone EOT.
#include "xpi_sim_handlers.h"

#include <cstdio>

namespace xpisim {

namespace {

std::vector<std::string> fields(std::string_view params) {
  std::vector<std::string> out;
  while (!params.empty()) {
    const std::size_t fs = params.find(kFs);
    out.emplace_back(params.substr(0, fs));
    if (fs == std::string_view::npos) break;
    params.remove_prefix(fs + 1);
  }
  return out;
}

void show(XpiSim& sim, std::string_view params) {
  sim.state().idle = false;
  sim.state().screen = fields(params);
}

}  // namespace

std::string pin_block(std::string_view pin, std::string_view account) {
  char field[20];
  std::snprintf(field, sizeof field, "0%X%.*s", static_cast<unsigned>(pin.size()), static_cast<int>(pin.size()),
                pin.data());
  std::string pin_field(field);
  pin_field.resize(16, 'F');
  std::string pan_field = "0000";
  pan_field += account.size() >= 13 ? std::string(account.substr(account.size() - 13, 12)) : std::string(12, '0');
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    const auto hex = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    out += "0123456789ABCDEF"[(hex(pin_field[i]) ^ hex(pan_field[i])) & 0xF];
  }
  return out;
}

namespace {

// "." and the account, FS, "0412N" and the prompts.
void pin(XpiSim& sim, std::string_view params) {
  show(sim, params);
  const Card& card = sim.state().card;
  if (card.outcome == Outcome::cancel || card.pin == "cancel") return sim.send_eot();
  if (!card.pin) {
    sim.pending = "Z62";
    return;
  }
  std::string_view account = params.substr(0, params.find(kFs));
  if (!account.empty() && account.front() == '.') account.remove_prefix(1);
  sim.reply("710" + card.ksn + pin_block(*card.pin, account));
}

void input(XpiSim& sim, std::string_view) {
  Card& card = sim.state().card;
  if (card.outcome == Outcome::cancel) return sim.send_eot();
  if (card.inputs.empty()) {
    sim.pending = "Z50";
    return;
  }
  const std::size_t turn = std::min<std::size_t>(card.input_turn, card.inputs.size() - 1);
  ++card.input_turn;
  sim.reply("Z51" + card.inputs[turn]);
}

void confirm(XpiSim& sim, std::string_view params) {
  show(sim, params);
  const Card& card = sim.state().card;
  if (card.outcome == Outcome::cancel) return sim.send_eot();
  char code[8];
  std::snprintf(code, sizeof code, "%02u", card.outcome == Outcome::timeout ? 4u : card.confirm % 100);
  sim.reply(std::string("S11000") + code);
}

void list(XpiSim& sim, std::string_view params) {
  show(sim, params);
  const Card& card = sim.state().card;
  unsigned answer = card.select % 100;
  if (card.outcome == Outcome::cancel) answer = 3;
  if (card.outcome == Outcome::timeout) answer = 2;
  char code[8];
  std::snprintf(code, sizeof code, "%02u", answer);
  sim.reply(std::string("S13") + code);
}

constexpr HandlerRow kRows[] = {
    {"Z62", pin},
    {"Z50", input},
    {"S11", confirm},
    {"S13", list},
};

}  // namespace

std::span<const HandlerRow> prompt_handlers() { return kRows; }

}  // namespace xpisim
