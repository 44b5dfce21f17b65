#include "rba_sim_state.h"

#include "base/codec.h"

#include <cstdlib>

// The driver's MSD parameter file (cmake/Embed.cmake).
extern const unsigned char rbasim_msd_file[];
extern const std::size_t rbasim_msd_file_len;

namespace rbasim {

namespace {

struct Setting {
  ConfigKey key;
  const char* value;
};

constexpr const char* kDebitConfig = "1 0 2  0  14 10000 0 1 0 0      0 130 0 1 0 D 0 0 88E 1";
constexpr const char* kCreditConfig = "1 0 4  0   0     0 1 1 0 0      0 131 0 1 0 D 1 1 C8E 0";
// The idle-screen form's name in 14 columns, then its display settings.
constexpr const char* kIdleScreen = "VNAD.K3Z      50 1111111 00:00 24:00 101";

// The settings the driver wants, 7.22 and 8.1 aside.
constexpr Setting kWanted[] = {
    {{10, 1}, "1"},  {{10, 2}, "0"},  {{10, 3}, "2"},  {{7, 1}, "0"},   {{7, 15}, "1"},  {{7, 28}, "1"},
    {{13, 11}, "1"}, {{13, 14}, "1"}, {{9, 2}, "1"},   {{9, 15}, "1"},  {{22, 1}, "1"},  {{22, 2}, "1"},
    {{22, 3}, "1"},  {{22, 4}, "1"},  {{22, 5}, "1"},  {{22, 6}, "1"},  {{11, 1}, kDebitConfig},
    {{11, 2}, kCreditConfig}, {{8, 1}, "1"}, {{19, 1}, "1"}, {{19, 2}, "1"}, {{19, 3}, "2"},
    {{19, 13}, "0"}, {{7, 34}, "10"}, {{7, 35}, "0"}, {{10, 11}, kIdleScreen}, {{14, 3}, ""},
};

// A new terminal's settings: present, but not as the driver wants them.
constexpr Setting kFactory[] = {
    {{10, 1}, "0"},  {{10, 2}, "1"},  {{10, 3}, "0"},  {{7, 1}, "1"},   {{7, 15}, "0"},  {{7, 22}, "1"},
    {{7, 28}, "0"},  {{13, 11}, "0"}, {{13, 14}, "0"}, {{9, 2}, "0"},   {{9, 15}, "0"},  {{22, 1}, "0"},
    {{22, 2}, "0"},  {{22, 3}, "0"},  {{22, 4}, "0"},  {{22, 5}, "0"},  {{22, 6}, "0"},  {{11, 1}, ""},
    {{11, 2}, ""},   {{8, 1}, "0"},   {{19, 1}, "0"},  {{19, 2}, "0"},  {{19, 3}, "0"},  {{19, 13}, "1"},
    {{7, 34}, "0"},  {{7, 35}, "1"},  {{10, 11}, ""},  {{14, 3}, ""},
};

// Variables every terminal has: default and current language (English), the pole texts.
constexpr std::pair<const char*, const char*> kVariables[] = {
    {"000409", "1"}, {"000410", "1"}, {"000104", ""}, {"000120", ""},
};

// The driver's forms, and the contactless MSD parameter file it ships (the driver's own file,
// compiled in; the terminal reports the CRC of what it holds).
constexpr const char* kForms[] = {"VNCSEL.K3Z", "VNASEL.K3Z", "VNCCOD.K3Z", "VNAD.K3Z", "VNAD.PNG", "HWCNF.PAR"};
constexpr const char* kMsdFile = "EMVCLESS.XML";

// Where the end-to-end encryption keys are noted: the key file's and the key table's ids and
// the terminal id. A terminal holds none until keys are loaded.
constexpr ConfigKey kE2eItems[] = {{91, 15}, {92, 2}, {4, 13}};

// The version integer of a version text: two decimal digits, one hexadecimal digit, the rest
// hexadecimal, as "%02u%02u%02u".
unsigned version_number(const std::string& text) {
  if (text.size() < 4) return 0;
  const unsigned a = static_cast<unsigned>(std::strtoul(text.substr(0, 2).c_str(), nullptr, 10));
  const unsigned b = static_cast<unsigned>(std::strtoul(text.substr(2, 1).c_str(), nullptr, 16));
  const unsigned long c = std::strtoul(text.substr(3).c_str(), nullptr, 16);
  return a * 10000 + b * 100 + static_cast<unsigned>(c > 99 ? 99 : c);
}

// Setting 7.22 as the driver wants it for a version.
std::string wanted_admsg(const std::string& version) { return version_number(version) < 170006 ? "1" : "0"; }

TerminalState base_state(const Unit& unit, unsigned encryption) {
  TerminalState s;
  s.unit = unit;
  s.config[kEncryption] = std::to_string(encryption);
  for (const ConfigKey& key : kE2eItems) s.config[key] = "";
  for (const auto& [id, value] : kVariables) s.variables[id] = value;
  return s;
}

}  // namespace

std::string stored_serial(const std::string& serial) {
  return serial.size() >= 8 ? serial : std::string(8 - serial.size(), '0') + serial;
}

TerminalState make_state(const Unit& unit, unsigned encryption) {
  TerminalState s = base_state(unit, encryption);
  for (const Setting& setting : kWanted) s.config[setting.key] = setting.value;
  s.config[{7, 22}] = wanted_admsg(unit.version);
  s.config[kStoredSerial] = stored_serial(unit.serial);
  for (const char* name : kForms) {
    File f;
    f.data = std::string("form ") + name + "\n";
    f.crc = base::crc32(base::as_bytes(f.data));
    s.files[name] = f;
  }
  const std::string msd(reinterpret_cast<const char*>(rbasim_msd_file), rbasim_msd_file_len);
  s.files[kMsdFile] = File{msd, base::crc32(base::as_bytes(msd))};
  return s;
}

void follow_unit(TerminalState& state, const Unit& before) {
  auto follow = [&](ConfigKey key, const std::string& was, const std::string& now) {
    auto it = state.config.find(key);
    if (it != state.config.end() && it->second == was) it->second = now;
  };
  follow(kStoredSerial, stored_serial(before.serial), stored_serial(state.unit.serial));
  follow({7, 22}, wanted_admsg(before.version), wanted_admsg(state.unit.version));
}

TerminalState make_fresh_state(const Unit& unit, unsigned encryption) {
  TerminalState s = base_state(unit, encryption);
  for (const Setting& setting : kFactory) s.config[setting.key] = setting.value;
  return s;
}

}  // namespace rbasim
