/*
 * Turns frame payloads into Message values and back, unpacking and packing the P1.6 payloads of F0
 * and F1, and parses and builds the card commands and VEGA packets carried inside them. Every card
 * reply and VEGA packet goes through with_length, so each starts with a big-endian u16 counting
 * the bytes after it. Every VEGA packet except the plain acknowledgement ends its header with the
 * 26-byte tail of status, version 1 and the two zero-filled names. A host packet is first parsed
 * by parse_vega, which checks only its lengths, then judged by host_packet_error against what the
 * host may send.
 */
#include "tcpx_wire.h"

namespace tcpxsim {

namespace {

constexpr std::size_t kNameSize = 12;

// Unsigned, so bytes from 0x80 up shift into place without sign extension.
std::uint8_t byte_at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// Big-endian; only the low 16 bits of v are kept.
void put_u16(std::string& out, std::size_t v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

// Big-endian; the caller checks that at + 1 is in range.
std::size_t get_u16(std::string_view s, std::size_t at) { return (byte_at(s, at) << 8) | byte_at(s, at + 1); }

std::string name_field(std::string_view name) {
  // Cut to 12 bytes and zero-filled: "VEGA" becomes VEGA followed by 8 zero bytes.
  std::string out(name.substr(0, kNameSize));
  out.resize(kNameSize, '\0');
  return out;
}

// Up to the first zero byte, or the whole field when it has none.
std::string unfill(std::string_view field) { return std::string(field.substr(0, field.find('\0'))); }

// Status, version 1, sender VEGA, receiver the host.
std::string vega_tail(std::uint8_t status) {
  // 26 bytes in all: 1 + 1 + 12 + 12.
  std::string out;
  out += static_cast<char>(status);
  out += '\x01';
  out += name_field(kVegaName);
  out += name_field(kHostName);
  return out;
}

std::string with_length(std::string body) {
  std::string out;
  // The length counts the body only, not its own two bytes.
  put_u16(out, body.size());
  return out + body;
}

}  // namespace

std::string p16_pack(std::string_view bytes) {
  std::string out;
  unsigned bits = 0;  // pending bits, most significant first
  int count = 0;      // how many
  for (char c : bytes) {
    // For 0xFF, eight bits give one character 0x40|0x3F = 0x7F with two bits left over, and the
    // end pads those two to 0x30, giving 0x70.
    bits = (bits << 8) | static_cast<std::uint8_t>(c);
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += static_cast<char>(0x40 | ((bits >> count) & 0x3F));
    }
    // Drops the bits already sent, so at most 5 remain and `bits` holds at most 13 bits after the
    // next shift.
    bits &= (1u << count) - 1;
  }
  if (count > 0) out += static_cast<char>(0x40 | ((bits << (6 - count)) & 0x3F));
  // Three bytes make exactly four characters with no padding, so whole groups get the extra 0x40:
  // six bytes give eight characters and a ninth "@".
  if (!bytes.empty() && bytes.size() % 3 == 0) out += '\x40';
  return out;
}

std::string p16_unpack(std::string_view chars) {
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : chars) {
    // Only the low six bits count, so the top bits of each character are ignored here and left to
    // p16_canonical.
    bits = (bits << 6) | (static_cast<std::uint8_t>(c) & 0x3F);
    count += 6;
    // Fewer than eight bits left at the end are dropped, which removes both the padding and the
    // extra 0x40: nine characters are 54 bits, six bytes and six spare.
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
    bits &= (1u << count) - 1;
  }
  return out;
}

bool is_packed_id(std::string_view id) { return id == "F0" || id == "F1"; }

// Repacking exposes every deviation: "\x7F\x71" unpacks to 0xFF and repacks as "\x7F\x70".
bool p16_canonical(std::string_view chars) { return p16_pack(p16_unpack(chars)) == chars; }

std::string message_error(std::string_view p) {
  // Only the exact bare "72" is let through here; "72." takes the normal path.
  if (p == "72") return {};
  if (p.size() < 3 || p[2] != '.') return "no full stop after the id";
  if (is_packed_id(p.substr(0, 2)) && !p16_canonical(p.substr(3))) return "payload not packed as P1.6";
  return {};
}

Message decode(std::string_view frame_payload) {
  Message m;
  m.id = std::string(frame_payload.substr(0, 2));
  // Decoding is lenient: with no full stop the payload starts right after the id, and
  // message_error is what reports it.
  m.full_stop = frame_payload.size() > 2 && frame_payload[2] == '.';
  if (frame_payload.size() > 2) m.payload = std::string(frame_payload.substr(m.full_stop ? 3 : 2));
  m.bytes = is_packed_id(m.id) ? p16_unpack(m.payload) : m.payload;
  return m;
}

std::string encode(std::string_view id, std::string_view bytes) {
  // Always writes a full stop, so the bare "72" cannot be built here.
  return std::string(id) + "." + (is_packed_id(id) ? p16_pack(bytes) : std::string(bytes));
}

std::optional<CardCommand> parse_card_command(std::string_view b) {
  // The length counts everything after itself, the zero u16 sits at bytes 3-4 and the sub-command
  // at byte 5: 00 06 07 00 00 0C AA BB is reader 7, sub-command 12, data AA BB.
  if (b.size() < 6 || get_u16(b, 0) != b.size() - 2 || get_u16(b, 3) != 0) return std::nullopt;
  return CardCommand{byte_at(b, 2), byte_at(b, 5), std::string(b.substr(6))};
}

std::string card_reply(std::uint8_t command, std::uint8_t status, std::string_view data) {
  std::string body;
  body += static_cast<char>(command);
  body += static_cast<char>(status);
  body += data;
  // The length is 2 plus the data: one data byte gives 00 03.
  return with_length(std::move(body));
}

std::optional<VegaPacket> parse_vega(std::string_view b, std::string& error) {
  if (b.size() < 4 || get_u16(b, 0) != b.size() - 2) {
    error = "length field does not count the bytes after it";
    return std::nullopt;
  }
  VegaPacket p;
  p.type = byte_at(b, 2);
  p.seq = byte_at(b, 3);
  // A plain acknowledgement is only length, type and id; status, version and names stay 0 and
  // empty.
  if (p.type == kVegaAck) return p;
  // Types 4 and 6 carry a sequence id before the status; synchronous messages do not.
  const bool sequenced = p.type == kVegaEmv || p.type == kVegaAckStatus;
  // A synchronous reply has no id byte, so its status at byte 3 is read both as seq and as status.
  const std::size_t at = sequenced ? 4 : 3;
  if (b.size() < at + 2 + 2 * kNameSize) {
    error = "header cut short";
    return std::nullopt;
  }
  p.status = byte_at(b, at);
  p.version = byte_at(b, at + 1);
  p.sender = unfill(b.substr(at + 2, kNameSize));
  p.receiver = unfill(b.substr(at + 2 + kNameSize, kNameSize));
  if (p.type != kVegaEmv) return p;
  // 30 for an EMV packet: 4 bytes before the tail and the tail's 26.
  const std::size_t head = at + 2 + 2 * kNameSize;
  if (b.size() < head + 4) {
    error = "EMV header cut short";
    return std::nullopt;
  }
  p.scode = byte_at(b, head);
  p.code = byte_at(b, head + 1);
  // The data length is little-endian, unlike the big-endian outer length.
  const std::size_t n = byte_at(b, head + 2) | (byte_at(b, head + 3) << 8);
  if (n != b.size() - head - 4) {
    error = "data length does not count the data";
    return std::nullopt;
  }
  p.data = std::string(b.substr(head + 4));
  return p;
}

std::string host_packet_error(const VegaPacket& p, std::size_t size) {
  // The host's packets: a synchronous message is 27 bytes after its length, an EMV packet
  // carries at most 498 bytes of data.
  constexpr std::size_t kSyncLength = 2 + 27;
  constexpr std::size_t kMaxEmvData = 498;
  // The checks run in this order and only the first failure is reported.
  if (p.type == kVegaAck) return {};
  if (p.version != 1) return "version " + std::to_string(p.version);
  if (p.status != 0) return "status " + std::to_string(p.status);
  if (p.sender != kHostName || p.receiver != kVegaName) return "sender or receiver";
  if (p.type == kVegaEmv) return p.data.size() <= kMaxEmvData ? std::string() : "more than 498 bytes of data";
  if (size != kSyncLength) return "synchronous message of another length";
  return {};
}

std::string vega_emv(std::uint8_t seq, std::uint8_t scode, std::uint8_t code, std::string_view data,
                     std::uint8_t status) {
  std::string body;
  body += static_cast<char>(kVegaEmv);
  body += static_cast<char>(seq);
  body += vega_tail(status);
  body += static_cast<char>(scode);
  body += static_cast<char>(code);
  // Little-endian data length, as parse_vega reads it; the packet is 34 bytes plus the data.
  body += static_cast<char>(data.size() & 0xFF);
  body += static_cast<char>((data.size() >> 8) & 0xFF);
  body += data;
  return with_length(std::move(body));
}

// Four bytes: 00 02, type 5, the id.
std::string vega_ack(std::uint8_t seq) {
  std::string body;
  body += static_cast<char>(kVegaAck);
  body += static_cast<char>(seq);
  return with_length(std::move(body));
}

std::string vega_ack_status(std::uint8_t seq, std::uint8_t status) {
  std::string body;
  body += static_cast<char>(kVegaAckStatus);
  body += static_cast<char>(seq);
  // 30 bytes: 2 + type + id + the 26-byte tail.
  return with_length(body + vega_tail(status));
}

std::string vega_sync_reply(std::uint8_t type, std::uint8_t status) {
  std::string body;
  body += static_cast<char>(type);
  // No id byte: the tail's status lands at byte 3, and the packet is 29 bytes in all.
  return with_length(body + vega_tail(status));
}

}  // namespace tcpxsim
