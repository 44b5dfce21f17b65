// The terminal's commands: what each one answers (README.md lists the reply layouts).
//
// Every reply starts with a status character, "0" unless the configuration gives another for the
// command's id; the data after it follow only with "0". Prompts (a key, the PIN, a menu) answer
// once the customer has taken `input_ms`; "50" and "72" withdraw a prompt not yet answered.
#include "tcpx_sim.h"

#include "base/text.h"

#include <algorithm>
#include <cstdio>

namespace tcpxsim {

namespace {

constexpr char kRs = 0x1E;  // a menu's separator
constexpr char kFs = 0x1C;  // before a menu entry's value; after each line of the PIN prompt
constexpr std::size_t kLineWidth = 16;
constexpr std::size_t kSerialWidth = 16;
constexpr std::string_view kPinLead = "0PIN=31FF";  // the PIN command's text before its prompt
constexpr std::size_t kMenuLead = 8;                // "0", "21" or "31", "10101"
constexpr std::uint8_t kReloadSaved = 8;            // EMV_INIT code: reload the saved parameters

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(' ') - first + 1));
}

// Lines of 16 characters, trimmed.
std::vector<std::string> lines_of(std::string_view block) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < block.size(); at += kLineWidth) lines.push_back(trim(block.substr(at, kLineWidth)));
  return lines;
}

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  for (;;) {
    const auto end = text.find(sep, at);
    parts.emplace_back(text.substr(at, end - at));
    if (end == std::string_view::npos) return parts;
    at = end + 1;
  }
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void TcpxSim::reply(std::string_view id, std::string_view data) {
  const auto it = config_.status.find(std::string(id));
  const char status = it == config_.status.end() ? '0' : it->second;
  send_reply(id, status, status == '0' ? data : std::string_view());
}

void TcpxSim::after_input(std::string id, std::string bytes) {
  if (config_.input_ms == 0) {
    send(id, bytes);
    return;
  }
  pending_input_ = {std::move(id), std::move(bytes)};
  input_timer_.start(config_.input_ms);
}

void TcpxSim::end_waits() {
  input_timer_.stop();
  removal_timer_.stop();
  removal_wait_ = false;
  card_wait_.reset();
}

void TcpxSim::on_init_chunk(const VegaPacket& packet) {
  // A reload of the saved parameters (code 8) carries no chunk: VEGA reports them in place.
  if (packet.code == kReloadSaved) return vega_send(kEmvInit, 0x01);
  const bool more = !packet.data.empty() && packet.data[0] != 0;
  if (!packet.data.empty()) init_building_.append(packet.data, 1);
  const std::size_t chunk = init_chunks_++;
  const std::uint8_t code = chunk < config_.init_codes.size() ? config_.init_codes[chunk] : (more ? 0x0A : 0x01);
  const bool accepted = code == 0x01 || code == 0x09 || code == 0x0A || code == 0x11 || code == 0x12;
  if (!more && accepted) init_image_ = init_building_;
  if (!more || !accepted) {
    init_building_.clear();
    init_chunks_ = 0;
  }
  vega_send(kEmvInit, code);
}

void TcpxSim::install_commands() {
  const auto status_of = [](TcpxSim& s, const std::string& id) {
    const auto it = s.config_.status.find(id);
    return it == s.config_.status.end() ? '0' : it->second;
  };

  on("50", [](TcpxSim& s, const Message&) {
    s.input_timer_.stop();
    s.reply("50");
  });

  on("51", [](TcpxSim& s, const Message& m) {
    if (m.bytes != "S") return s.send_reply("51", '1');
    std::string serial = s.config_.serial.substr(0, kSerialWidth);
    serial.resize(kSerialWidth, ' ');
    s.reply("51", "S" + serial);
  });

  // Versions ("4"), model ("3"), contactless reader ("5": "C" there is one, "N" there is none),
  // each after the sub-command it answers.
  on("5D", [](TcpxSim& s, const Message& m) {
    if (m.bytes == "4") return s.reply("5D", "4" + s.config_.versions);
    if (m.bytes == "3") return s.reply("5D", "3" + s.config_.model);
    if (m.bytes == "5") return s.reply("5D", s.config_.contactless ? "5C" : "5N");
    s.send_reply("5D", '1');
  });

  // The data table: "0" reads the record ("1" when there is none), "2FF" deletes every record,
  // "1" and the record saves it.
  on("60", [status_of](TcpxSim& s, const Message& m) {
    const std::string_view what(m.bytes);
    if (what == "0") {
      if (!s.record_) return s.send_reply("60", '1');
      return s.reply("60", *s.record_);
    }
    if (what == "2FF") {
      if (status_of(s, "60") == '0') s.record_.reset();
      return s.reply("60");
    }
    if (!what.empty() && what[0] == '1') {
      if (status_of(s, "60") == '0') {
        s.record_ = std::string(what.substr(1));
        s.record_->resize(kRecordSize, '\0');
      }
      return s.reply("60");
    }
    s.send_reply("60", '1');
  });

  // Display: "A0" (wait for a key) or "00", the line count in hex, "0", the lines.
  on("58", [status_of](TcpxSim& s, const Message& m) {
    s.screen_ = lines_of(m.bytes.size() > 4 ? std::string_view(m.bytes).substr(4) : std::string_view());
    if (m.bytes.rfind("A0", 0) != 0) return s.reply("58");
    if (s.present_card()) return;
    const char status = status_of(s, "58");
    s.after_input("58", status == '0' ? std::string{status, s.config_.key} : std::string(1, status));
  });

  // PIN: "040", "0000", 12 account digits, "0PIN=31FF", the prompt's lines each ending in FS, "1".
  // Answered with the status, then two characters "00" and the 16-character PIN block.
  on("69", [](TcpxSim& s, const Message& m) {
    const auto lead = m.bytes.find(kPinLead);
    if (lead != std::string::npos && m.bytes.size() > lead + kPinLead.size()) {
      const std::string block = m.bytes.substr(lead + kPinLead.size(), m.bytes.size() - lead - kPinLead.size() - 1);
      s.screen_.clear();
      for (const std::string& line : split(block, kFs)) {
        if (!line.empty()) s.screen_.push_back(trim(line));
      }
    }
    const char status = s.config_.pin_status;
    s.after_input("69", status == '0' ? std::string("000") + s.config_.pin_block : std::string(1, status));
  });

  // The PIN prompt withdrawn: the line's ACK is the only answer.
  on("72", [](TcpxSim& s, const Message&) { s.input_timer_.stop(); });

  // Menu: "0", "21" or "31", "10101", the title, four RS, then each entry and RS (an entry may carry
  // FS and its value in 4 hex digits). Answered with the entry's number in 2 digits from 1, and
  // its value when the menu gave values.
  on("6C", [status_of](TcpxSim& s, const Message& m) {
    const std::vector<std::string> fields = split(m.bytes.size() > kMenuLead ? m.bytes.substr(kMenuLead) : std::string(), kRs);
    s.menu_ = {};
    if (!fields.empty()) s.menu_.title = fields[0];
    for (std::size_t i = 4; i + 1 < fields.size(); ++i) {
      const auto fs = fields[i].find(kFs);
      s.menu_.entries.push_back(fields[i].substr(0, fs));
      if (fs != std::string::npos) s.menu_.values.push_back(fields[i].substr(fs + 1));
    }
    const char status = status_of(s, "6C");
    if (status != '0' || s.menu_.entries.empty()) return s.after_input("6C", std::string(1, status == '0' ? '2' : status));
    const int count = static_cast<int>(s.menu_.entries.size());
    const int pick = std::clamp(s.config_.menu, 1, count);
    char choice[8];
    std::snprintf(choice, sizeof choice, "0%02d", pick);
    const bool values = s.menu_.values.size() == s.menu_.entries.size();
    s.after_input("6C", choice + (values ? s.menu_.values[static_cast<std::size_t>(pick - 1)] : std::string()));
  });

  // A stored bitmap: "0", its id in 2 hex digits, "0000". "3" when the terminal has no such file.
  on("6U", [status_of](TcpxSim& s, const Message& m) {
    char status = status_of(s, "6U");
    unsigned id = 0;
    const bool named = m.bytes.size() >= 3 && std::sscanf(m.bytes.substr(1, 2).c_str(), "%2x", &id) == 1;
    if (status == '0' && (!named || s.config_.bitmaps.count(id) == 0)) status = '3';
    s.send_reply("6U", status);
  });

  // The clock: "1" and YYYYMMDDhhmmss.
  on("6T", [status_of](TcpxSim& s, const Message& m) {
    if (m.bytes.size() != 15 || m.bytes[0] != '1' || !all_digits(std::string_view(m.bytes).substr(1))) {
      return s.send_reply("6T", '1');
    }
    if (status_of(s, "6T") == '0') s.clock_ = m.bytes.substr(1);
    s.reply("6T");
  });

  on("5B", [](TcpxSim& s, const Message&) {
    ++s.beeps_;
    s.reply("5B");
  });

  // Reboot: acknowledged, then the terminal is away for reboot_ms. VEGA's session does not survive
  // it; the data table does.
  on("ER", [status_of](TcpxSim& s, const Message&) {
    const bool going = status_of(s, "ER") == '0';
    s.reply("ER");
    if (!going) return;
    s.end_waits();
    s.session_open_ = false;
    s.line_.reboot(s.config_.reboot_ms);
  });

  on("F0", [](TcpxSim& s, const Message& m) {
    const auto command = parse_card_command(m.bytes);
    if (!command) return;
    if (const auto it = s.card_handlers_.find({command->command, command->sub}); it != s.card_handlers_.end()) {
      it->second(s, *command);
    }
  });

  // The removal wait: answered (7, 0) once the card is out.
  on_card(kCardChip, kSubWaitRemoval, [](TcpxSim& s, const CardCommand&) {
    s.card_wait_ = kCardChip;
    s.removal_wait_ = true;
    if (!s.config_.remove_after_ms) return;
    if (*s.config_.remove_after_ms > 0) return s.removal_timer_.start(*s.config_.remove_after_ms);
    s.removal_wait_ = false;
    s.card_wait_.reset();
    s.send_card_reply(kCardChip, 0);
  });

  // Stop waiting: answered by the reader whose wait it stops; with none running, by the reader the
  // model has (the unattended model's is hybrid).
  on_card(kCardChip, kSubStopWaiting, [](TcpxSim& s, const CardCommand&) {
    const std::uint8_t reader = s.card_wait_.value_or(base::iequals(s.config_.model, "iUP250") ? kCardHybrid : kCardChip);
    s.removal_timer_.stop();
    s.removal_wait_ = false;
    s.card_wait_.reset();
    s.send_card_reply(reader, 0);
  });
}

}  // namespace tcpxsim
