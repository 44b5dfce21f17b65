// Who the terminal is: device information, encryption type and key id.
#include "xpi_sim_handlers.h"

#include <string>

namespace xpisim {

namespace {

// What follows the status of an information reply: more than the 89 bytes a host requires.
constexpr std::size_t kInfoBytes = 96;
// Width of the serial number field in the S95 body; `fitted` pads or cuts the serial to exactly
// this many characters.
constexpr std::size_t kSerialChars = 16;

// Makes `text` exactly `width` characters: a longer text is cut and a shorter one padded with
// spaces, so "abc" at width 5 becomes "abc  ".
std::string fitted(std::string_view text, std::size_t width) {
  std::string out(text.substr(0, width));
  out.resize(width, ' ');
  return out;
}

void device_info(XpiSim& sim, std::string_view) {
  TerminalState& s = sim.state();
  // While `loading` is above zero, each S95 uses up one count and gets the bare "99" status with
  // no body. With a loading count of 2, the first two requests get "S9599" and the third gets the
  // full information.
  if (s.loading > 0) {
    --s.loading;
    sim.reply("S9599");
    return;
  }
  const Identity& id = s.identity;
  // The model and application version are FS-terminated, while library, kernel and serial are
  // fixed-width and follow each other with no separator.
  std::string body = id.model + kFs + id.appver + kFs + fitted(id.library, 9) + fitted(id.kernel, 9) +
                     fitted(id.serial, kSerialChars) + kFs;
  // Pads with spaces up to 96 bytes; a longer body, such as one with a model of up to 127
  // characters, is sent as it is.
  if (body.size() < kInfoBytes) body.append(kInfoBytes - body.size(), ' ');
  sim.reply("S9500" + body);
}

void encryption(XpiSim& sim, std::string_view) { sim.reply("E01" + sim.state().identity.encryption); }

void keyid(XpiSim& sim, std::string_view) { sim.reply("E1400" + sim.state().identity.keyid); }

constexpr std::size_t kTermIdChars = 8;

void termid(XpiSim& sim, std::string_view params) {
  const std::string_view name = "TID\x1c";
  // Status 01 means the "TID" FS name is missing, and 02 means the value is longer than 8
  // characters. An empty value is accepted and clears `termid`.
  if (!params.starts_with(name)) {
    sim.reply("E1601");
    return;
  }
  if (params.size() > name.size() + kTermIdChars) {
    sim.reply("E1602");
    return;
  }
  sim.state().termid = params.substr(name.size());
  sim.reply("E1600");
}

void encryption_mode(XpiSim& sim, std::string_view mode) {
  // An unknown mode leaves the encryption unchanged, and the reply reports the mode now in force
  // either way.
  if (mode == "TRA" || mode == "NOE") sim.state().identity.encryption = mode;
  sim.reply("E11" + sim.state().identity.encryption);
}

void download_mode(XpiSim& sim, std::string_view) {
  // Resets only this session's file state: `installed`, `bauds` and `enq_answer` survive. No reply
  // is sent.
  Download& d = sim.state().download;
  d.active = true;
  d.file.clear();
  d.data.clear();
  d.size = 0;
  d.files.clear();
  d.framing.clear();
  ++d.sessions;
}

constexpr HandlerRow kRows[] = {
    {"S95", device_info, true},
    {"E00", encryption, true},
    {"E14", keyid, true},
    {"E16", termid},
    {"E10", encryption_mode},
    {"*01P00", download_mode, true},
};

}  // namespace

std::span<const HandlerRow> info_handlers() { return kRows; }

}  // namespace xpisim
