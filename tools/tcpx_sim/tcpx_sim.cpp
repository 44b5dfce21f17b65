/*
 * The simulator's core takes frames from the fake terminal line, decodes and records them, and
 * dispatches each by id through a handler table. "F1" goes to the VEGA layer, which checks each
 * packet, acknowledges the host's EMV packets and routes packets by type or service code. Every
 * outgoing message passes through send, which records it before the line frames it, and VEGA's own
 * packets take the next sequence id. VEGA faults are counts in a map, consumed by take at the
 * point each one applies. The constructor wires the line callbacks, timers and built-in VEGA
 * handlers first, then installs the command and card handlers.
 */
#include "tcpx_sim.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace tcpxsim {

namespace {

struct FaultName {
  VegaFault fault;
  std::string_view name;
};
// Searched in order by vega_fault_from_name; a name not listed gives no fault.
constexpr FaultName kVegaFaultNames[] = {
    {VegaFault::withhold_ack, "withhold_ack"},
    {VegaFault::ack_previous, "ack_previous"},
    {VegaFault::ack_future, "ack_future"},
    {VegaFault::repeat_packet, "repeat_packet"},
    {VegaFault::packet_before_reply, "packet_before_reply"},
};

// The card layer's keys (README.md says what each holds).
constexpr std::string_view kCardKeys[] = {
    "entry",        "track1",      "track2",       "swipe_status", "insert_status", "language",
    "aids",         "callback_tags", "interac",    "offline_pin",  "online_tags",   "final",
    "final_tags",   "stop_step",   "stop_code",    "remove_after_ms", "confirm",   "stop_repeat",
};

// Strips spaces, tabs and carriage returns from both ends; an all-blank line becomes empty, e.g. "
// a=b \r" gives "a=b".
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

// A host frame the line would leave unacknowledged when the terminal does not ACK asynchronous
// VEGA frames: "F1" with a packet of type 4, 5 or 6.
bool is_async_vega(const std::string& frame_payload) {
  // The packet type is byte 2 of the F1 payload, so a payload shorter than three bytes never
  // counts as asynchronous.
  const Message m = decode(frame_payload);
  if (m.id != "F1" || m.bytes.size() < 3) return false;
  const auto type = static_cast<std::uint8_t>(m.bytes[2]);
  return type == kVegaEmv || type == kVegaAck || type == kVegaAckStatus;
}

}  // namespace

std::optional<VegaFault> vega_fault_from_name(std::string_view name) {
  for (const auto& row : kVegaFaultNames) {
    if (row.name == name) return row.fault;
  }
  return std::nullopt;
}

bool is_card_key(std::string_view key) { return std::find(std::begin(kCardKeys), std::end(kCardKeys), key) != std::end(kCardKeys); }

// Line numbers count skipped blank and '#' lines too. A repeated key overwrites the earlier value,
// and existing entries in card are kept. On the first bad line it stops, leaving the lines before
// it loaded. Example: " offline_pin = 0,1 " stores offline_pin as "0,1".
bool load_card(std::string_view text, std::map<std::string, std::string>& card, std::string& error) {
  std::istringstream lines{std::string(text)};
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    const std::string_view l = trim(line);
    if (l.empty() || l[0] == '#') continue;
    const auto eq = l.find('=');
    // Without '=' this takes the whole line; the check below rejects it anyway.
    const std::string_view key = trim(l.substr(0, eq));
    if (eq == std::string_view::npos || !is_card_key(key)) {
      error = "line " + std::to_string(number) + ": " +
              (eq == std::string_view::npos ? "expected key=value" : "unknown key \"" + std::string(key) + "\"");
      return false;
    }
    card[std::string(key)] = std::string(trim(l.substr(eq + 1)));
  }
  return true;
}

TcpxSim::TcpxSim(base::EventLoop& loop, Config config)
    : loop_(loop),
      config_(std::move(config)),
      line_(loop),
      input_timer_(loop, [this] { send(pending_input_.first, pending_input_.second); }),
      removal_timer_(loop, [this] {
        removal_wait_ = false;
        card_wait_.reset();
        send_card_reply(kCardChip, 0);
      }) {
  line_.set_handler([this](faketerm::FakeTerminal&, const std::string& payload) { return on_frame(payload); });
  // Returning false withholds the line's ACK, which happens only for asynchronous VEGA frames when
  // ack_async is off.
  line_.ack_filter = [this](const std::string& payload) { return config_.ack_async || !is_async_vega(payload); };
  line_.on_change = [this] { scan_line(); };
  session_open_ = config_.session_open;
  if (!config_.loadid.empty()) {
    record_ = config_.loadid;
    // The record is always exactly 300 bytes: a shorter loadid is zero-filled, a longer one
    // truncated.
    record_->resize(kRecordSize, '\0');
  }

  on("F1", [](TcpxSim& sim, const Message& m) { sim.on_vega(m); });
  // Open: 7 while a session is open; close: 3 while none is. Either may be forced.
  on_sync(kVegaOpen, [](TcpxSim& sim, const VegaPacket&) {
    // Only status 0 opens the session. It also restarts VEGA's ids at 0 and forgets the host's
    // last id, so the next host packet is handled whatever its id.
    const std::uint8_t status = sim.config_.vega_open_status.value_or(sim.session_open_ ? 7 : 0);
    if (status == 0) {
      sim.session_open_ = true;
      sim.vega_seq_ = 0;
      sim.last_host_seq_.reset();
    }
    sim.vega_sync_reply(kVegaOpen, status);
  });
  on_sync(kVegaClose, [](TcpxSim& sim, const VegaPacket&) {
    // Unforced, closing answers 0 when open and 3 when not; only 0 marks the session closed.
    const std::uint8_t status = sim.config_.vega_close_status.value_or(sim.session_open_ ? 0 : 3);
    if (status == 0) sim.session_open_ = false;
    sim.vega_sync_reply(kVegaClose, status);
  });
  on_sync(kVegaAutoInit, [](TcpxSim& sim, const VegaPacket&) {
    if (sim.config_.vega_auto_init_status == 0) sim.auto_init_ = true;
    sim.vega_sync_reply(kVegaAutoInit, sim.config_.vega_auto_init_status);
  });
  on_scode(kEmvInit, [](TcpxSim& sim, const VegaPacket& p) { sim.on_init_chunk(p); });
  install_commands();
  install_card();
}

// An empty handler removes the id, so its messages are then recorded but unanswered.
void TcpxSim::on(const std::string& id, Handler handler) {
  if (handler) {
    handlers_[id] = std::move(handler);
  } else {
    handlers_.erase(id);
  }
}

void TcpxSim::on_sync(std::uint8_t type, VegaHandler handler) { sync_handlers_[type] = std::move(handler); }

void TcpxSim::on_scode(std::uint8_t scode, VegaHandler handler) { scode_handlers_[scode] = std::move(handler); }

void TcpxSim::on_card(std::uint8_t command, std::uint8_t sub, CardHandler handler) {
  card_handlers_[{command, sub}] = std::move(handler);
}

// ---- Receiving ----

bool TcpxSim::on_frame(const std::string& payload) {
  // Recorded before validation, so malformed messages still appear in messages(). It always
  // returns true, letting the line ACK.
  Message m = decode(payload);
  m.dir = Message::Dir::from_host;
  m.at_ms = loop_.now_ms();
  record(m);
  if (const std::string error = message_error(payload); !error.empty()) {
    host_errors_.push_back(m.id + ": " + error);
    return true;  // the line's ACK, and nothing more
  }
  const auto it = handlers_.find(m.id);
  if (it == handlers_.end()) return true;  // recorded, never answered
  // The fault is consumed only for ids that are not packed, and its packet goes out before the
  // handler's reply.
  if (!is_packed_id(m.id) && take(VegaFault::packet_before_reply)) {
    vega_send(unsolicited.scode, unsolicited.code, unsolicited.data);
  }
  it->second(*this, m);
  return true;
}

void TcpxSim::on_vega(const Message& message) {
  std::string error;
  const auto packet = parse_vega(message.bytes, error);
  if (packet) error = host_packet_error(*packet, message.bytes.size());
  if (!error.empty()) {
    vega_errors_.push_back(error);
    // VEGA answers an EMV packet of another version with its "unknown message version".
    constexpr std::uint8_t kUnknownVersion = 4;
    // Only an EMV packet with a version other than 1 gets the status-4 answer; any other bad
    // packet is just logged.
    if (packet && packet->type == kVegaEmv && packet->version != 1) {
      send("F1", vega_ack_status(packet->seq, kUnknownVersion));
    }
    return;
  }
  vega_packets_.push_back(*packet);
  switch (packet->type) {
    case kVegaEmv:
      on_host_emv(*packet);
      break;
    case kVegaAck:
    case kVegaAckStatus:
      host_acks_.push_back(packet->seq);
      break;
    default:
      if (const auto it = sync_handlers_.find(packet->type); it != sync_handlers_.end()) it->second(*this, *packet);
      break;
  }
}

void TcpxSim::on_host_emv(const VegaPacket& packet) {
  // withhold_ack is checked first, and ack_previous is consumed before ack_future is looked at.
  // The id wraps as a byte: seq 0 with ack_previous is acknowledged as 255.
  if (!take(VegaFault::withhold_ack)) {
    std::uint8_t id = packet.seq;
    if (take(VegaFault::ack_previous)) {
      --id;
    } else if (take(VegaFault::ack_future)) {
      ++id;
    }
    send("F1", ack_status ? vega_ack_status(id, *ack_status) : vega_ack(id));
  }
  // Only the immediately previous id is compared: 5, 5 is handled once, but 5, 6, 5 handles 5
  // twice.
  if (last_host_seq_ == packet.seq) return;  // a repeat: acknowledged again, handled once
  last_host_seq_ = packet.seq;
  // A catch-all handler, once set, takes precedence over every service-code handler.
  if (emv_handler_) {
    emv_handler_(*this, packet);
  } else if (const auto it = scode_handlers_.find(packet.scode); it != scode_handlers_.end()) {
    it->second(*this, packet);
  }
}

void TcpxSim::scan_line() {
  const std::string& in = line_.received();
  // scanned_ marks bytes already counted; a shorter buffer means it was cleared, so counting
  // restarts from its start.
  if (in.size() < scanned_) scanned_ = 0;  // the record was cleared
  high_bytes_ += static_cast<std::size_t>(std::count_if(in.begin() + static_cast<std::ptrdiff_t>(scanned_), in.end(),
                                                        [](char c) { return static_cast<std::uint8_t>(c) > 0x7F; }));
  scanned_ = in.size();
}

// ---- Sending ----

void TcpxSim::send(std::string_view id, std::string_view bytes) {
  const std::string payload = encode(id, bytes);
  // Decoding the encoded payload records exactly what goes on the line.
  Message m = decode(payload);
  m.dir = Message::Dir::to_host;
  m.at_ms = loop_.now_ms();
  record(std::move(m));
  line_.send_frame(payload);
}

void TcpxSim::send_reply(std::string_view id, char status, std::string_view data) {
  send(id, std::string(1, status) + std::string(data));
}

void TcpxSim::send_card_reply(std::uint8_t command, std::uint8_t status, std::string_view data) {
  send("F0", card_reply(command, status, data));
}

void TcpxSim::vega_send(std::uint8_t scode, std::uint8_t code, std::string_view data, std::uint8_t status) {
  // A repeated packet keeps the same id; the id advances once and wraps after 255.
  last_vega_packet_ = vega_emv(vega_seq_, scode, code, data, status);
  send("F1", last_vega_packet_);
  if (take(VegaFault::repeat_packet)) send("F1", last_vega_packet_);
  ++vega_seq_;
}

void TcpxSim::vega_repeat() {
  if (!last_vega_packet_.empty()) send("F1", last_vega_packet_);
}

void TcpxSim::vega_sync_reply(std::uint8_t type, std::uint8_t status) { send("F1", tcpxsim::vega_sync_reply(type, status)); }

// ---- Faults and record ----

void TcpxSim::set_vega_fault(VegaFault fault, int count) { vega_faults_[fault] = count; }

// A count of -1 is never decremented, so it applies until cleared; a count of 2 yields true, true,
// then false.
bool TcpxSim::take(VegaFault fault) {
  const auto it = vega_faults_.find(fault);
  if (it == vega_faults_.end() || it->second == 0) return false;
  if (it->second > 0) --it->second;
  return true;
}

void TcpxSim::record(Message m) {
  if (transcript_.is_open()) {
    std::string line = m.dir == Message::Dir::from_host ? "> " : "< ";
    line += m.id;
    if (m.full_stop) line += '.';
    line += faketerm::transcript_text(m.bytes);
    transcript_ << line << '\n';
    // Flushed per line so the file is current while the simulator runs.
    transcript_.flush();
  }
  messages_.push_back(std::move(m));
}

bool TcpxSim::open_transcript(const std::string& path, std::string& error) {
  return faketerm::open_transcript(transcript_, path, error);
}

std::vector<Message> TcpxSim::from_host(std::string_view id) const {
  std::vector<Message> out;
  for (const Message& m : messages_) {
    // An empty id matches every host message; matches are copies.
    if (m.dir == Message::Dir::from_host && (id.empty() || m.id == id)) out.push_back(m);
  }
  return out;
}

// Only the record is cleared: session, VEGA ids, faults and terminal state stay. scanned_ is reset
// along with the line's record so new bytes are counted from the start.
void TcpxSim::clear_record() {
  messages_.clear();
  vega_packets_.clear();
  host_acks_.clear();
  vega_errors_.clear();
  host_errors_.clear();
  high_bytes_ = 0;
  line_.clear_record();
  scanned_ = 0;
}

}  // namespace tcpxsim
