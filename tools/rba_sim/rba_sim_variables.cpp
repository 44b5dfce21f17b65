// Variables and the small settings between operations: "28." sets a variable ("28." two
// characters, the 6-digit id, the value), "29." reads one ("29." two characters, the id),
// "14." takes the transaction type, "15.8" clears the pole display.
#include "rba_sim_handlers.h"

#include <algorithm>
#include <cctype>

namespace rbasim {

namespace {

constexpr std::size_t kIdDigits = 6;
// The variables the pole display shows.
constexpr const char* kPoleVariables[] = {"000104", "000120"};

bool is_id(std::string_view text) {
  return text.size() == kIdDigits &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

void on_transaction_type(RbaSim& sim, const Request& request) { sim.state().transaction_type = request.body; }

void on_clear_pole(RbaSim& sim, const Request& request) {
  if (request.body != "8") return;
  for (const char* id : kPoleVariables) sim.state().variables[id].clear();
}

void on_set_variable(RbaSim& sim, const Request& request) {
  if (request.body.size() < 2 + kIdDigits || !is_id(request.body.substr(2, kIdDigits))) return;
  sim.state().variables[std::string(request.body.substr(2, kIdDigits))] = request.body.substr(2 + kIdDigits);
}

void on_get_variable(RbaSim& sim, const Request& request) {
  const auto& variables = sim.state().variables;
  const std::string_view id = request.body.size() >= 2 + kIdDigits ? request.body.substr(2, kIdDigits) : "";
  const auto it = is_id(id) ? variables.find(std::string(id)) : variables.end();
  if (it == variables.end()) {
    sim.reply("29.6");
    return;
  }
  std::string reply = "29.2";
  reply += request.body[1];
  reply.append(id).append(it->second);
  sim.reply(reply);
}

constexpr HandlerRow kRows[] = {
    {14, on_transaction_type},
    {15, on_clear_pole},
    {28, on_set_variable},
    {29, on_get_variable},
};

}  // namespace

std::span<const HandlerRow> variable_handlers() { return kRows; }

}  // namespace rbasim
