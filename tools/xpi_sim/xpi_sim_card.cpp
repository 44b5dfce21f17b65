// The card reader: swipe "S20", keyed entry "S16", the card prompt "D30", the chip commands
// "C30" (card entry), "C32" (first generate-AC), "C36" (tag collection), "C25" (issuer
// script), "C34" (completion) and the encrypted card data "E06".
//
// Reply layouts the protocol leaves open (the driver follows the same):
//   S20  "S20" code, then track 2, FS, track 1, FS, FS and the entry digit (1 contactless,
//        0 swiped). Codes: 01 bad read, 02 timeout, 03 cancel.
//   S16  "S16" code, the account, FS, the expiry MMYY, FS, then with a security code asked for
//        the indicator "1" and the code.
//   D30  "D30" "00".
//   C31  "C31" code and a u16 length; code 00 (chip): the card's TLV with 9F39 and C2 (the
//        language, an ASCII digit); code 21 (swiped at the chip prompt): C2 track 2 + NUL, C2
//        track 1 + NUL, then the TLV 9F39 "90" (91 contactless). 06 timeout, 08 cancel.
//   C33  "C33" 00 u16 length, C2 00, C2 with the language digit (00 without one), E2 with the
//        first generate-AC TLV, with an online PIN 9F A0 05 n ksn FS PIN block, and one
//        closing byte 00. 91 when the card declines, 23 when it was pulled.
//   C36  "C36" 00 u16 length, E2 with the requested tags the card holds, in the asked order.
//   C25  "C25" "00" (01 when the script's length is not the one given).
//   C34  "C34" 00 u16 length, the completion TLV with 9F27 40 (approved) or 00, and C2 with
//        five bytes per issuer script run (20 00000000), or 00 when none ran.
//   E07  "E07" code; with 00: "08", the scheme identifier, FS, the data type (02 swiped,
//        03 keyed, 04 chip), FS, the encrypted-data block in base64. 99 without TRA.
// With TRA the clear replies carry the account masked (first 6 and last 4 digits kept).
#include "xpi_sim_handlers.h"
#include "xpi_sim_tlv.h"

#include "base/codec.h"

#include <algorithm>
#include <cstdio>

namespace xpisim {

namespace {

std::string two_digits(unsigned code) {
  char out[8];
  std::snprintf(out, sizeof out, "%02u", code % 100);
  return out;
}

std::string u16(std::size_t n) { return {static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)}; }

bool tra(XpiSim& sim) { return sim.state().identity.encryption == "TRA"; }

// Every run of 13 to 19 digits keeps its first 6 and last 4 digits.
std::string masked(std::string_view text) {
  std::string out(text);
  std::size_t i = 0;
  while (i < out.size()) {
    if (out[i] < '0' || out[i] > '9') {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < out.size() && out[end] >= '0' && out[end] <= '9') ++end;
    if (end - i >= 13 && end - i <= 19) {
      for (std::size_t k = i + 6; k < end - 4; ++k) out[k] = '*';
    }
    i = end;
  }
  return out;
}

std::string clear_or_masked(XpiSim& sim, std::string_view text) {
  return tra(sim) ? masked(text) : std::string(text);
}

bool waits(const Card& card, std::initializer_list<Presentation> answered) {
  return std::find(answered.begin(), answered.end(), card.presentation) == answered.end();
}

// The C1 parameters of a chip command, after its u16 length.
std::vector<std::string> c1_params(std::string_view params) {
  std::vector<std::string> out;
  if (params.size() < 2) return out;
  params.remove_prefix(2);
  while (params.size() >= 2 && static_cast<unsigned char>(params[0]) == 0xC1) {
    const std::size_t n = static_cast<unsigned char>(params[1]);
    if (params.size() < 2 + n) break;
    out.emplace_back(params.substr(2, n));
    params.remove_prefix(2 + n);
  }
  return out;
}

std::string chip_reply(std::string_view id, unsigned code, std::string_view data = {}) {
  return std::string(id) + two_digits(code) + u16(data.size()) + std::string(data);
}

std::string bytes_of(const std::string& hex) {
  const auto bytes = base::hex_decode(hex);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

char language_digit(const Card& card) {
  if (card.language == "es") return '3';
  if (card.language == "fr") return '2';
  if (card.language == "en") return '1';
  return 0;
}

// ---- Magnetic stripe and keyed entry ----

void swipe(XpiSim& sim, std::string_view) {
  Card& card = sim.state().card;
  if (card.outcome == Outcome::cancel) return sim.reply("S2003");
  if (card.outcome == Outcome::timeout) return sim.reply("S2002");
  if (waits(card, {Presentation::swipe, Presentation::tap, Presentation::insert})) {
    sim.pending = "S20";
    return;
  }
  const bool tapped = card.presentation == Presentation::tap || card.contactless;
  sim.state().entry = "swipe";
  sim.reply("S2000" + clear_or_masked(sim, card.track2) + kFs + clear_or_masked(sim, card.track1) + kFs + kFs +
            (tapped ? '1' : '0'));
}

// "0" FS "0101" FS c "0" FS "999": c "1" asks for the security code.
void keyed(XpiSim& sim, std::string_view params) {
  Card& card = sim.state().card;
  if (card.outcome == Outcome::cancel) return sim.reply("S1603");
  if (card.outcome == Outcome::timeout) return sim.reply("S1602");
  if (card.presentation == Presentation::none) {
    sim.pending = "S16";
    return;
  }
  const std::size_t fs = params.find(kFs, params.find(kFs) + 1);
  const bool wants_cvv = fs != std::string_view::npos && fs + 1 < params.size() && params[fs + 1] == '1';
  sim.state().entry = "keyed";
  std::string reply = "S1600" + clear_or_masked(sim, card.pan) + kFs + card.expiry + kFs;
  if (wants_cvv && !card.cvv.empty()) reply += "1" + card.cvv;
  sim.reply(reply);
}

// ---- Chip ----

void card_prompt(XpiSim& sim, std::string_view params) {
  std::vector<std::string> lines;
  while (!params.empty()) {
    const std::size_t fs = params.find(kFs);
    lines.emplace_back(params.substr(0, fs));
    if (fs == std::string_view::npos) break;
    params.remove_prefix(fs + 1);
  }
  sim.state().idle = false;
  sim.state().screen = std::move(lines);
  sim.reply("D3000");
}

// Parameters: ... 5 transaction kind, 6 language, 8 amount, 10 transaction kind.
void card_entry(XpiSim& sim, std::string_view params) {
  const auto p = c1_params(params);
  TerminalState& s = sim.state();
  s.scripts = 0;
  if (p.size() >= 8) s.amount = p[7];
  Card& card = s.card;
  if (card.outcome == Outcome::cancel) return sim.reply(chip_reply("C31", 8));
  if (card.outcome == Outcome::timeout) return sim.reply(chip_reply("C31", 6));
  if (waits(card, {Presentation::swipe, Presentation::tap, Presentation::insert})) {
    sim.pending = "C30";
    return;
  }
  const bool tapped = card.presentation == Presentation::tap || card.contactless;
  if (card.presentation == Presentation::swipe) {
    s.entry = "swipe";
    const std::string t2 = clear_or_masked(sim, card.track2);
    const std::string t1 = clear_or_masked(sim, card.track1);
    std::string data;
    data += '\xC2';
    data += static_cast<char>(t2.size() + 1);
    data += t2 + '\0';
    data += '\xC2';
    data += static_cast<char>(t1.size() + 1);
    data += t1 + '\0';
    data += tlv_encode({{"\x9F\x39", tapped ? "\x91" : "\x90"}});
    return sim.reply(chip_reply("C31", 21, data));
  }
  s.entry = "chip";
  card.in_reader = card.presentation == Presentation::insert;
  auto items = tlv_parse(bytes_of(card.icc));
  tlv_set(items, "\x9F\x39", tapped ? "\x07" : "\x05");
  if (const char digit = language_digit(card)) tlv_set(items, "\xC2", std::string(1, digit));
  const std::string tlv = tlv_encode(items);
  sim.reply(chip_reply("C31", 0, tlv));
}

void first_ac(XpiSim& sim, std::string_view params) {
  const auto p = c1_params(params);
  TerminalState& s = sim.state();
  if (!p.empty()) s.amount = p[0];
  const Card& card = s.card;
  if (card.outcome == Outcome::pull) return sim.reply(chip_reply("C33", 23));
  if (card.decline) return sim.reply(chip_reply("C33", 91));
  const char digit = language_digit(card);
  std::string data = std::string("\xC2\x00", 2) + "\xC2\x01" + std::string(1, digit);
  data += tlv_encode({{"\xE2", bytes_of(card.online)}});
  if (card.pin && card.pin != "cancel" && !card.ksn.empty()) {
    const std::string pin = card.ksn + kFs + pin_block(*card.pin, card.pan);
    data += "\x9F\xA0\x05";
    data += static_cast<char>(pin.size());
    data += pin;
  }
  data += '\0';
  sim.reply(chip_reply("C33", 0, data));
}

// E1, a length and the tags; the answer holds those the card has.
void collect_tags(XpiSim& sim, std::string_view params) {
  const Card& card = sim.state().card;
  if (card.outcome == Outcome::pull) return sim.reply(chip_reply("C36", 23));
  std::string_view list = params.size() >= 4 ? params.substr(4) : std::string_view();
  if (params.size() >= 4) list = list.substr(0, static_cast<unsigned char>(params[3]));
  auto known = tlv_parse(bytes_of(card.icc));
  for (auto& item : tlv_parse(bytes_of(card.online))) tlv_set(known, item.first, item.second);
  TlvItems answer;
  for (const std::string& tag : tlv_tags(list)) {
    const auto it = std::find_if(known.begin(), known.end(), [&](const auto& k) { return k.first == tag; });
    if (it != known.end()) answer.push_back(*it);
  }
  sim.reply(chip_reply("C36", 0, tlv_encode({{"\xE2", tlv_encode(answer)}})));
}

// The tag ("71" or "72"), "0", "01", the script's length as three digits, the script in hex.
void issuer_script(XpiSim& sim, std::string_view params) {
  std::size_t length = 0;
  bool good = params.size() >= 8;
  if (good) {
    for (char c : params.substr(5, 3)) good = good && c >= '0' && c <= '9';
  }
  if (good) {
    length = static_cast<std::size_t>(std::stoul(std::string(params.substr(5, 3))));
    good = params.size() - 8 == 2 * length && base::is_hex(params.substr(8));
  }
  if (good) ++sim.state().scripts;
  sim.reply(good ? "C2500" : "C2501");
}

// C1 01 decision, C1 01 00, E1 and the host's 8A and 91.
void completion(XpiSim& sim, std::string_view params) {
  TerminalState& s = sim.state();
  if (s.card.outcome == Outcome::pull) return sim.reply(chip_reply("C34", 23));
  const auto p = c1_params(params);
  const bool approved = !p.empty() && p[0] == std::string(1, '\0');
  auto items = tlv_parse(bytes_of(s.card.complete));
  tlv_set(items, "\x9F\x27", approved ? "\x40" : std::string(1, '\0'));
  std::string results;
  for (unsigned i = 0; i < s.scripts; ++i) results += std::string("\x20\x00\x00\x00\x00", 5);
  tlv_set(items, "\xC2", results.empty() ? std::string(1, '\0') : results);
  sim.reply(chip_reply("C34", 0, tlv_encode(items)));
}

// ---- Encrypted card data ----

// The terminal's encryption of a value: reversible, and not the value.
std::string encrypt(std::string_view value) {
  std::string scrambled(value);
  for (char& c : scrambled) c = static_cast<char>(c ^ 0x5A);
  return base::base64_encode(base::as_bytes(scrambled));
}

std::string item(std::uint32_t tag, std::string_view value) {
  std::string out{static_cast<char>(tag >> 16), static_cast<char>((tag >> 8) & 0xFF), static_cast<char>(tag & 0xFF)};
  if (value.size() < 0x80) {
    out += static_cast<char>(value.size());
  } else {
    out += '\x82';
    out += u16(value.size());
  }
  return out + std::string(value);
}

std::string block_for(const TerminalState& s) {
  const Card& card = s.card;
  std::string items;
  if (s.entry == "keyed") {
    items = item(0xDF9053, encrypt(card.pan)) + item(0xDF9003, card.expiry) + item(0xDF9004, card.cvv);
  } else if (s.entry == "chip") {
    items = item(0xDF9020, encrypt(card.track2)) + item(0xDF9003, card.expiry);
  } else {
    items = item(0xDF9051, encrypt(card.track1)) + item(0xDF9052, encrypt(card.track2)) +
            item(0xDF9003, card.expiry) + item(0xDF9008, "TEST/CARD");
  }
  const std::string block = std::string("\x02\x00\x00\x00", 4) + u16(items.size()) + items;
  return base::base64_encode(base::as_bytes(block));
}

void encrypted_data(XpiSim& sim, std::string_view) {
  const TerminalState& s = sim.state();
  if (!tra(sim)) return sim.reply("E0799");
  const std::string type = s.entry == "keyed" ? "03" : s.entry == "chip" ? "04" : "02";
  const std::string block = s.card.encrypted.empty() ? block_for(s) : s.card.encrypted;
  sim.reply("E070008" + s.card.scheme + kFs + type + kFs + block);
}

constexpr HandlerRow kRows[] = {
    {"S20", swipe},       {"S16", keyed},        {"D30", card_prompt},   {"C30", card_entry},
    {"C32", first_ac},    {"C36", collect_tags}, {"C25", issuer_script}, {"C34", completion},
    {"E06", encrypted_data, true},
};

}  // namespace

std::span<const HandlerRow> card_handlers() { return kRows; }

}  // namespace xpisim
