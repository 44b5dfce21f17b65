// The configuration table: "60." writes entries group GS index GS value, "61." reads entries
// group GS index; entries are separated by FS.
#include "rba_sim_handlers.h"

#include <charconv>
#include <optional>

namespace rbasim {

namespace {

// Parses the whole text as an int; empty text, trailing characters or a value out of int range
// give nullopt, so "12x" fails.
std::optional<int> number(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// An entry needs exactly three GS pieces, and its value may be empty; empty entries, such as one
// after a trailing FS, are skipped.
void on_write(RbaSim& sim, const Request& request) {
  std::vector<std::pair<ConfigKey, std::string_view>> writes;
  for (const std::string_view entry : split(request.body, kFs)) {
    if (entry.empty()) continue;
    const auto parts = split(entry, kGs);
    const auto group = parts.size() == 3 ? number(parts[0]) : std::nullopt;
    const auto index = parts.size() == 3 ? number(parts[1]) : std::nullopt;
    if (!group || !index) {
      sim.reply("60.9");
      return;
    }
    writes.emplace_back(ConfigKey{*group, *index}, parts[2]);
  }
  // Writes are applied only once every entry parsed, so one bad entry answers "60.9" and changes
  // nothing; a repeated key keeps its last value.
  for (const auto& [key, value] : writes) sim.state().config[key] = std::string(value);
  sim.reply("60.2");
}

// The first entry that is malformed or not in the table answers "61.9" alone; an empty body
// answers "61.2" with no entries.
void on_read(RbaSim& sim, const Request& request) {
  std::string entries;
  for (const std::string_view entry : split(request.body, kFs)) {
    if (entry.empty()) continue;
    const auto parts = split(entry, kGs);
    const auto group = parts.size() == 2 ? number(parts[0]) : std::nullopt;
    const auto index = parts.size() == 2 ? number(parts[1]) : std::nullopt;
    const auto& config = sim.state().config;
    const auto it = group && index ? config.find({*group, *index}) : config.end();
    if (it == config.end()) {
      sim.reply("61.9");
      return;
    }
    if (!entries.empty()) entries += kFs;
    // Group and index are echoed as sent: "7" GS "03" matches key {7, 3} and comes back as "7" GS
    // "03" GS value.
    entries.append(parts[0]).append(1, kGs).append(parts[1]).append(1, kGs).append(it->second);
  }
  sim.reply("61.2" + entries);
}

constexpr HandlerRow kRows[] = {
    {60, on_write},
    {61, on_read},
};

}  // namespace

std::span<const HandlerRow> config_handlers() { return kRows; }

}  // namespace rbasim
