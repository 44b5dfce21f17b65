// Test cards, their swipe records and the reader's TLV form.
#include "idtech_sim.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace idtechsim {

namespace {

// Strips spaces, tabs and carriage returns from both ends. An all-blank line comes back empty, so
// parse_card skips it like an empty line.
std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

// Deterministic filler standing in for ciphertext and hashes: the host only checks lengths.
Bytes filler(std::string_view seed, std::size_t n) {
  // The seed's bytes are folded into a 32-bit state by xor and multiply. Each output byte is then
  // the low byte of the state after one xorshift step (13, 17, 5), so the same seed and length
  // always give the same bytes.
  std::uint32_t x = 2166136261u;
  for (const char c : seed) x = (x ^ static_cast<std::uint8_t>(c)) * 16777619u;
  Bytes out(n);
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

// Length of one track's encrypted field under card.scheme. Scheme 1 pads to a multiple of 8 (a
// 20-character track gives 24) and scheme 2 to a multiple of 16 (20 gives 32). Scheme 3 is a fixed
// 344 for any non-empty track, and every other scheme adds no encrypted bytes.
std::size_t encrypted_length(int scheme, std::size_t len) {
  switch (scheme) {
    case 1:
      return (len + 7) / 8 * 8;
    case 2:
      return (len + 15) / 16 * 16;
    case 3:
      return len != 0 ? 344 : 0;
    default:
      return 0;
  }
}

}  // namespace

// Reads key=value lines into card, setting only the fields that are named. The first bad line
// stops the parse with an error that starts with its 1-based line number, and fields set by
// earlier lines stay set. Track lengths are checked only after every line has been read.
bool parse_card(std::string_view text, Card& card, std::string& error) {
  std::istringstream lines{std::string(text)};
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    const std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    const auto eq = t.find('=');
    const std::string where = "line " + std::to_string(number) + ": ";
    if (eq == std::string::npos) {
      error = where + "expected key=value";
      return false;
    }
    const std::string key = trim(std::string_view(t).substr(0, eq));
    const std::string value = trim(std::string_view(t).substr(eq + 1));
    if (key == "track1") {
      card.track1 = value;
    } else if (key == "track2") {
      card.track2 = value;
    } else if (key == "track3") {
      card.track3 = value;
    } else if (key == "pan") {
      card.pan = value;
    } else if (key == "expiry") {
      card.expiry = value;
    } else if (key == "name") {
      card.name = value;
    } else if (key == "aid") {
      card.aid = value;
    } else if (key == "scheme") {
      // Only a single digit is accepted, so "07" or "10" fail.
      if (value.size() != 1 || value[0] < '1' || value[0] > '6') {
        error = where + "scheme is 1 to 6";
        return false;
      }
      card.scheme = value[0] - '0';
    } else if (key == "ksn") {
      // The KSN and the TLVs are kept as the hex text itself. from_hex only proves that the text
      // is even-length hex.
      if (!from_hex(value)) {
        error = where + "ksn is hex";
        return false;
      }
      card.ksn = value;
    } else if (key == "tlv") {
      if (!from_hex(value)) {
        error = where + "tlv is hex";
        return false;
      }
      card.tlvs = value;
    } else if (key == "language") {
      card.language = value;
    } else if (key == "fallback") {
      // Any other value, an empty one included, sets fallback to false.
      card.fallback = value == "1" || value == "true" || value == "yes";
    } else {
      error = where + "unknown key \"" + key + "\"";
      return false;
    }
  }
  if (card.track1.size() > 79 || card.track2.size() > 40 || card.track3.size() > 107) {
    error = "a track is longer than a card holds (79, 40, 107)";
    return false;
  }
  return true;
}

bool load_card(const std::string& path, Card& card, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  return parse_card(text.str(), card, error);
}

// Keeps the first six and the last four PAN digits and stars the rest. It also stars everything
// after the separator except '?'. For example, ";4111111111111111=2512101?" becomes
// ";411111******1111=*******?". A track with no digit is returned as it is.
std::string mask_track(std::string_view track) {
  std::string out(track);
  // The PAN runs from the first digit to the separator ('^' on track 1, '=' on track 2).
  const auto first = out.find_first_of("0123456789");
  if (first == std::string::npos) return out;
  const auto sep = out.find_first_of("^=", first);
  const std::size_t pan_end = sep == std::string::npos ? out.size() : sep;
  for (std::size_t i = first + 6; i + 4 < pan_end; ++i) out[i] = '*';
  if (sep != std::string::npos) {
    for (std::size_t i = sep + 1; i < out.size(); ++i) {
      if (out[i] != '?') out[i] = '*';
    }
  }
  return out;
}

// Builds the swipe record in this order: the type, a flag byte (0x40 when the extended pair
// follows), the three track lengths, the clear and encrypted masks, then the masked tracks, the
// encrypted fields, the optional hashes, the serial, the KSN and the MAC block.
Bytes msr_record(const Card& card, const RecordOptions& o) {
  const std::string tracks[3] = {card.track1, card.track2, card.track3};
  std::uint8_t clear = 0;
  std::uint8_t enc = 0;
  for (int i = 0; i < 3; ++i) {
    if (tracks[i].empty()) continue;
    // Bit i of both masks marks track i+1 as present. With hashes, bit 3+i of the encrypted mask
    // also marks that track's hash.
    clear |= static_cast<std::uint8_t>(1 << i);
    enc |= static_cast<std::uint8_t>(1 << i);
    if (o.hashes) enc |= static_cast<std::uint8_t>(1 << (3 + i));
  }
  if (card.scheme == 2) clear |= 0x10;
  if (o.fallback) clear |= 0x20;
  if (!o.serial.empty()) clear |= 0x80;
  const bool ksn = card.scheme == 1 || card.scheme == 3;
  if (ksn) enc |= 0x80;
  const bool extended = card.scheme >= 3 || o.hash32 || o.mac;
  Bytes out{o.type, static_cast<std::uint8_t>(extended ? 0x40 : 0x00)};
  for (const auto& t : tracks) out.push_back(static_cast<std::uint8_t>(t.size()));
  out.push_back(clear);
  out.push_back(enc);
  if (extended) {
    std::uint8_t ext = 0;
    if (o.hash32) ext |= 0x01;
    // Schemes 3 and above set bit 1 and put scheme - 3 two bits up. For example, scheme 5 gives
    // 0x02 | 2 << 2 = 0x0A.
    if (card.scheme >= 3) ext |= static_cast<std::uint8_t>(0x02 | (card.scheme - 3) << 2);
    if (o.mac) ext |= 0x20;
    out.push_back(0x01);
    out.push_back(ext);
  }
  for (const auto& t : tracks) {
    const std::string masked = mask_track(t);
    out.insert(out.end(), masked.begin(), masked.end());
  }
  for (const auto& t : tracks) {
    // Each filler is seeded by its own track's text, so different cards give different bytes. An
    // empty track adds nothing under every scheme.
    const Bytes e = filler("enc" + t, encrypted_length(card.scheme, t.size()));
    out.insert(out.end(), e.begin(), e.end());
  }
  if (o.hashes) {
    for (const auto& t : tracks) {
      if (t.empty()) continue;
      const Bytes h = filler("hash" + t, o.hash32 ? 32 : 20);
      out.insert(out.end(), h.begin(), h.end());
    }
  }
  if (!o.serial.empty()) {
    // The serial is cut or space-padded to exactly 10 bytes.
    std::string serial = o.serial.substr(0, 10);
    serial.resize(10, ' ');
    out.insert(out.end(), serial.begin(), serial.end());
  }
  if (ksn) {
    // A KSN that is not hex becomes empty. The KSN is then zero-padded or cut to 11 bytes for
    // scheme 3 and to 10 bytes otherwise.
    Bytes k = from_hex(card.ksn).value_or(Bytes{});
    k.resize(card.scheme == 3 ? 11 : 10, 0);
    out.insert(out.end(), k.begin(), k.end());
  }
  if (o.mac) {
    const Bytes mac = filler("mac", 4);
    // The MAC block is its length, a zero byte, 4 filler bytes and a 10-byte filler KSN.
    out.push_back(static_cast<std::uint8_t>(mac.size()));
    out.push_back(0);
    out.insert(out.end(), mac.begin(), mac.end());
    const Bytes mac_ksn = filler("macksn", 10);
    out.insert(out.end(), mac_ksn.begin(), mac_ksn.end());
  }
  return out;
}

void put_u16(Bytes& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// Encodes one TLV. Without flags, a value of up to 127 bytes gets a single length byte. Otherwise
// the length is 81 nn up to 255 bytes and 82 hh ll above that, with flags ORed into its first
// byte. For example, 24 bytes with flags 0x40 give C1 18. A tag that is not hex adds no tag bytes.
Bytes tlv(std::string_view tag_hex, std::span<const std::uint8_t> value, std::uint8_t flags) {
  Bytes out = from_hex(tag_hex).value_or(Bytes{});
  const std::size_t n = value.size();
  if (flags == 0 && n <= 127) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 255) {
    out.push_back(static_cast<std::uint8_t>(0x81 | flags));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(static_cast<std::uint8_t>(0x82 | flags));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

Bytes chip_tlvs(const Card& card) {
  auto append = [](Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); };
  Bytes out;
  append(out, tlv("4F", from_hex(card.aid).value_or(Bytes{})));
  append(out, tlv("82", Bytes{0x1C, 0x00}));
  Bytes encrypted(24);
  for (std::size_t i = 0; i < encrypted.size(); ++i) encrypted[i] = static_cast<std::uint8_t>(0x30 + i);
  append(out, tlv("DFEF4D", encrypted, 0x40));
  const std::string masked = mask_track(card.track2.empty() ? ";4111111111111111=2512101?" : card.track2);
  append(out, tlv("57", Bytes(masked.begin(), masked.end()), 0x20));
  append(out, tlv("DFEE12", from_hex(card.ksn).value_or(Bytes{})));
  if (!card.tlvs.empty()) append(out, from_hex(card.tlvs).value_or(Bytes{}));
  return out;
}

}  // namespace idtechsim
