// Variables and the small settings between operations: "28." sets a variable ("28." "90", the
// 6-digit id, the value), "29." reads one ("29." "00", or "10" for the signature's, then the
// id), "14." takes the transaction type ("01", "03" or "05"), "15.8" clears the pole display.
// Anything else is ACKed and ignored.
#include "rba_sim_handlers.h"

#include <algorithm>
#include <cctype>

namespace rbasim {

namespace {

constexpr std::size_t kIdDigits = 6;
// The variables the pole display shows.
constexpr const char* kPoleVariables[] = {"000104", "000120"};
constexpr std::string_view kSetPrefix = "90";
constexpr std::string_view kGetPrefixes[] = {"00", "10"};
constexpr std::string_view kTransactionTypes[] = {"01", "03", "05"};

bool is_id(std::string_view text) {
  return text.size() == kIdDigits &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

void on_transaction_type(RbaSim& sim, const Request& request) {
  const auto* end = std::end(kTransactionTypes);
  if (std::find(std::begin(kTransactionTypes), end, request.body) != end) sim.state().transaction_type = request.body;
}

void on_clear_pole(RbaSim& sim, const Request& request) {
  if (request.body != "8") return;
  for (const char* id : kPoleVariables) sim.state().variables[id].clear();
}

void on_set_variable(RbaSim& sim, const Request& request) {
  if (request.body.size() < 2 + kIdDigits || !request.body.starts_with(kSetPrefix) ||
      !is_id(request.body.substr(2, kIdDigits))) {
    return;
  }
  sim.state().variables[std::string(request.body.substr(2, kIdDigits))] = request.body.substr(2 + kIdDigits);
}

void on_get_variable(RbaSim& sim, const Request& request) {
  const auto& variables = sim.state().variables;
  const bool layout = request.body.size() == 2 + kIdDigits &&
                      std::find(std::begin(kGetPrefixes), std::end(kGetPrefixes), request.body.substr(0, 2)) !=
                          std::end(kGetPrefixes);
  const std::string_view id = layout ? request.body.substr(2, kIdDigits) : "";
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
