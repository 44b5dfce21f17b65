// The card transaction: the card request and the card it gets, and the EMV script a chip card
// or a contactless EMV tap plays in the order the protocol text gives:
//
//   start     card request, card reply "S"; EMV initialisation; status "F" (when the host asked
//             for it), answered with the amount; the card's data (02); status "H" a little
//             later (or in the same write as the data, with back_to_back)
//   continue  resumes; payment type "04." ("04.0"); the amount "13."; then the card's answer:
//             online (03) or a decision (05) by the customer's choice
//   complete  the host's answer "33.04": a decision by its response code (8A "00" approves);
//             a host that could not go online first gets status "U" and the terminal waits
//             for a resume or a quick removal
//
// After a decision the chip card leaves the reader remove_delay_ms later ("09."). A tap ends
// with a decision, or asks to go online and takes the host's answer. "00.00" and "15.6" cancel.
#include "rba_sim_handlers.h"

#include "base/codec.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace rbasim {

namespace {

using Step = Transaction::Step;

constexpr std::uint64_t kNextStatusMs = 50;  // from the card's data to the status that follows
constexpr std::uint64_t kTapMs = 50;         // from a tap to its EMV data

// Encryption values of the terminal (91.1) with a card-data layout of their own.
constexpr int kOnGuard = 2;
constexpr int kVexora = 7;
constexpr int kTransArmor = 10;
constexpr int kIngenicoDukpt = 11;

// Fixed synthetic values of the encrypted layouts.
constexpr std::string_view kEncrypted = "8F1D2C3B4A5968778695A4B3C2D1E0F0";
constexpr std::string_view kVexoraKey = "0001";
constexpr std::string_view kTransArmorKey = "TAKEY01";
constexpr std::string_view kDukptKsn = "FFFF9876543210E00001";
constexpr std::string_view kOnGuardKsn = "FFFF9876543210E0000100AB";
constexpr std::string_view kOnGuardEncrypted = "U0lNVUxBVEVEIENBUkQgREFUQQ==";
constexpr std::string_view kDiscretionary = "1011000000000";
// The form factor (9F6E) a contactless magnetic-stripe card reports, as raw bytes.
constexpr std::string_view kFormFactor = "\x20\x70\x40\x30";
constexpr std::string_view kFormFactorVariable = "000606";

// Synthetic EMV data of the card's answers.
constexpr std::string_view kCryptogram = "T9F26:08:h1122334455667788";
constexpr std::string_view kTvr = "T95:05:h0000008000";
constexpr std::string_view kAtc = "T9F36:02:h0001";

Transaction& txn(RbaSim& sim) { return sim.state().transaction; }

int encryption(RbaSim& sim) { return std::atoi(sim.state().config[kEncryption].c_str()); }

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += kFs;
    out += parts[i];
  }
  return out;
}

std::string emv(std::string_view sub_type, const std::vector<std::string>& fields) {
  return "33." + std::string(sub_type) + ".0000" + kFs + join(fields);
}

// A tag text field: kind, tag, byte count in hex, data type, data.
std::string field(char kind, std::string_view tag, char type, std::string_view data) {
  const std::size_t bytes = type == 'h' ? data.size() / 2 : data.size();
  char count[16];
  std::snprintf(count, sizeof count, "%02zX", bytes);
  return std::string(1, kind) + std::string(tag) + ":" + count + ":" + type + std::string(data);
}

bool wants_step(RbaSim& sim, char step) { return txn(sim).steps.find(step) != std::string::npos; }

// ---- The card's data ----

std::string masked_pan(const Card& card) {
  return card.pan.substr(0, 6) + std::string(card.pan.size() - 10, '*') + card.pan.substr(card.pan.size() - 4);
}
std::string track1(const Card& card) { return "B" + card.pan + "^" + card.name + "^" + card.expiry + std::string(kDiscretionary); }
std::string track2(const Card& card) { return card.pan + "=" + card.expiry + std::string(kDiscretionary); }
std::string masked_track1(const Card& card) { return "B" + masked_pan(card) + "^" + card.name + "^"; }
std::string masked_track2(const Card& card) { return masked_pan(card) + "=****"; }

// On-Guard: 21 characters of masked data (first six and last four digits, the PAN's length, a
// separator, then an 8-character block: the expiry YYMM and the service code), then the
// encryption indicator "1", "B", the KSN, the encrypted data and two empty pieces, each
// piece behind its 2-digit length.
std::string onguard_masked(const Card& card) {
  char length[8];
  std::snprintf(length, sizeof length, "%02zu", card.pan.size());
  return card.pan.substr(0, 6) + card.pan.substr(card.pan.size() - 4) + length + "0" + card.expiry + "1010";
}
std::string onguard_encrypted() {
  char encrypted_length[8];
  std::snprintf(encrypted_length, sizeof encrypted_length, "%02zu", kOnGuardEncrypted.size());
  return "1B" + std::string(kOnGuardKsn) + encrypted_length + std::string(kOnGuardEncrypted) + "0000";
}
// Swiped or read card data carry the card holder's name behind the masked data; a keyed account
// has none, so that its "B" is the 23rd character.
std::string onguard(const Card& card) {
  char name_length[8];
  std::snprintf(name_length, sizeof name_length, "%02zu", card.name.size());
  return onguard_masked(card) + name_length + card.name + onguard_encrypted();
}
std::string onguard_keyed(const Card& card) { return onguard_masked(card) + onguard_encrypted(); }

// The encrypted block of a scheme beside the masked tracks; empty for the clear layout.
std::string encrypted_block(int scheme) {
  switch (scheme) {
    case kVexora:
      return std::string(kEncrypted) + ":" + std::string(kVexoraKey);
    case kTransArmor:
      return std::string(kEncrypted) + ":2:" + std::string(kTransArmorKey);
    case kIngenicoDukpt:
      return std::string(kDukptKsn) + ":2" + "76:37:" + std::string(kEncrypted);
    default:
      return {};
  }
}

std::string card_data(RbaSim& sim) {
  const Card& card = sim.state().card;
  const int scheme = encryption(sim);
  if (scheme == kOnGuard) return onguard(card);
  const std::string block = encrypted_block(scheme);
  if (block.empty()) return track1(card) + kFs + track2(card);
  return masked_track1(card) + kFs + masked_track2(card) + kFs + block;
}

// The card's data on the EMV side (02): clear tags, or the scheme's masked and encrypted fields.
std::vector<std::string> emv_card_fields(RbaSim& sim) {
  const Card& card = sim.state().card;
  std::vector<std::string> fields{field('T', "4F", 'h', card.aid)};
  const int scheme = encryption(sim);
  if (scheme == kOnGuard) {
    fields.push_back(field('D', "FF1F", 'a', onguard(card)));
  } else if (const std::string block = encrypted_block(scheme); !block.empty()) {
    fields.push_back(field('D', "FF1E", 'a', masked_track1(card)));
    fields.push_back(field('D', "FF1F", 'a', masked_track2(card)));
    fields.push_back(field('D', "FF21", 'a', block));
  } else {
    const std::string pan = card.pan.size() % 2 ? card.pan + "F" : card.pan;
    std::string t2 = card.pan + "D" + card.expiry + std::string(kDiscretionary);
    if (t2.size() % 2) t2 += "F";
    fields.push_back(field('T', "5A", 'h', pan));
    fields.push_back(field('T', "57", 'h', t2));
    fields.push_back(field('T', "5F20", 'a', card.name));
  }
  return fields;
}

std::string amount_field(RbaSim& sim) {
  char amount[24];
  std::snprintf(amount, sizeof amount, "%012llu", static_cast<unsigned long long>(txn(sim).amount));
  return field('T', "9F02", 'h', amount);
}

// ---- The card leaving ----

void card_status(RbaSim& sim, char letter) { sim.reply(std::string("09.000000") + letter); }

void card_leaves(RbaSim& sim) {
  Card& card = sim.state().card;
  sim.later(card.remove_delay_ms, [&sim] {
    Card& c = sim.state().card;
    c.in_reader = false;
    c.leaves_at_ms.reset();
    card_status(sim, 'R');
  });
}

// ---- The card's answers ----

// The status the terminal stops at, as the host asked in the EMV initialisation.
std::string status_message(RbaSim& sim, char step) {
  return emv_status_message(sim.state().card.in_reader ? 'I' : 'R', step);
}

void card_read(RbaSim& sim) {
  Transaction& t = txn(sim);
  t.step = Step::card_read;
  const std::string data = emv("02", emv_card_fields(sim));
  if (!wants_step(sim, 'H')) {
    sim.reply(data);
  } else if (sim.state().back_to_back) {
    sim.reply_together({data, status_message(sim, 'H')});
  } else {
    sim.reply(data);
    sim.later(kNextStatusMs, [&sim] { sim.reply(status_message(sim, 'H')); });
  }
}

// The final decision: "A" approved, "D" declined, "C" complete; the response code goes as 8A.
void decide(RbaSim& sim, char status, std::string_view response_code) {
  Transaction& t = txn(sim);
  t.step = Step::decided;
  const std::string cid = status == 'A' ? "40" : status == 'D' ? "00" : "80";
  std::vector<std::string> fields{field('D', "1003", 'a', std::string(1, status))};
  if (!response_code.empty()) fields.push_back(field('T', "8A", 'h', base::hex_encode(base::as_bytes(response_code))));
  fields.insert(fields.end(), {field('T', "9F27", 'h', cid), std::string(kCryptogram), std::string(kTvr),
                               field('T', "9B", 'h', "E800")});
  sim.reply(emv("05", fields));
  if (!t.contactless) card_leaves(sim);
}

// What the card says once the amount is in: the customer's decision.
void card_answer(RbaSim& sim) {
  Transaction& t = txn(sim);
  const std::string& decision = sim.state().customer.decision;
  if (decision == "approve") return decide(sim, 'A', "Y1");
  if (decision == "decline") return decide(sim, 'D', "Z1");
  t.step = Step::online;
  std::vector<std::string> fields{std::string(kCryptogram), field('T', "9F27", 'h', "80"), std::string(kTvr),
                                  std::string(kAtc), amount_field(sim)};
  if (!t.contactless) fields.push_back(field('T', "9F34", 'h', "1E0300"));
  sim.reply(emv("03", fields));
}

void tap(RbaSim& sim) {
  sim.later(kTapMs, [&sim] {
    if (txn(sim).step != Step::card_read) return;
    sim.reply(emv("02", emv_card_fields(sim)));
    card_answer(sim);
  });
}

// ---- The card request ----

void present_card(RbaSim& sim) {
  Transaction& t = txn(sim);
  if (t.step != Step::card_wait) return;
  if (sim.card_requests_refused > 0) {
    --sim.card_requests_refused;
    card_status(sim, 'R');
    return;
  }
  Card& card = sim.state().card;
  char entry = 0, letter = 0;
  switch (card.presentation) {
    case Presentation::swipe: entry = 'M', letter = 'M'; break;
    case Presentation::insert: entry = 'S', letter = 'S'; break;
    case Presentation::tap: entry = 'E', letter = 'C'; break;
    case Presentation::tap_msd: entry = 'C', letter = 'C'; break;
    case Presentation::keyed: return;  // keyed entry is a prompt of its own
  }
  // A card the request does not take is not presented.
  if (t.interfaces.find(letter) == std::string::npos) return;
  const char status = card.status.empty() ? '0' : card.status[0];
  std::string reply = (t.reply_id == 87 ? "87." : "23.") + std::string{status, entry};
  const bool clear_terminal = encryption(sim) == 0;
  const bool data_follow = entry == 'M' || entry == 'C' || (entry == 'E' && !clear_terminal);
  if (status == '0' && data_follow) reply += card_data(sim);
  sim.reply(reply);

  t.step = Step::none;
  if (entry == 'S' && (status == '0' || status == '1')) {
    card.in_reader = true;
    card.leaves_at_ms.reset();
  }
  if (status != '0') {
    // A chip that could not be read is taken out when the terminal says so.
    if (entry == 'S' && status == '1') card_leaves(sim);
    return;
  }
  switch (entry) {
    case 'S':
      t.step = Step::emv_init;
      break;
    case 'E':
      t.step = Step::card_read;
      t.contactless = true;
      tap(sim);
      break;
    case 'C':
      sim.state().variables[std::string(kFormFactorVariable)] = kFormFactor;
      break;
    default:
      break;
  }
}

// The card number typed on the card-code form, by the scheme:
//   clear        "B" PAN "^=" YYMM
//   Vexora       "%B" masked PAN "^" FS FS encrypted ":" key id
//   TransArmor   "%B" masked PAN "^=" YYMM FS encrypted ":2:0:" key id
//   IngenicoDUKPT "%B" masked PAN "^^" YYMM "?" FS KSN ":2:76:37:" encrypted
//   On-Guard     its keyed layout: masked data, "1B", KSN, encrypted data (no name)
std::string keyed_data(RbaSim& sim) {
  const Card& card = sim.state().card;
  const std::string masked = "%B" + masked_pan(card) + "^";
  switch (encryption(sim)) {
    case kOnGuard:
      return onguard_keyed(card);
    case kVexora:
      return masked + kFs + kFs + std::string(kEncrypted) + ":" + std::string(kVexoraKey);
    case kTransArmor:
      return masked + "=" + card.expiry + kFs + std::string(kEncrypted) + ":2:0:" + std::string(kTransArmorKey);
    case kIngenicoDukpt:
      return masked + "^" + card.expiry + "?" + kFs + std::string(kDukptKsn) + ":2:76:37:" + std::string(kEncrypted);
    default:
      return "B" + card.pan + "^=" + card.expiry;
  }
}

void on_card_request(RbaSim& sim, const Request& request) {
  // Prompt FS form FS "1" FS the interface letters.
  const std::vector<std::string_view> fields = split(request.body, kFs);
  const std::string_view letters = fields.size() > 3 ? fields[3] : std::string_view();
  if (letters == "H") {
    // Keyed entry: the customer types the card number, no card transaction starts.
    sim.reply((request.id == 87 ? "87.0H" : "23.0H") + keyed_data(sim));
    return;
  }
  Transaction& t = txn(sim);
  const std::uint64_t amount = t.amount;
  t = Transaction{};
  t.amount = amount;  // shown before the card request
  t.step = Step::card_wait;
  t.reply_id = request.id;
  t.interfaces = std::string(letters);
  sim.cancel_later();
  sim.later(sim.state().card.delay_ms, [&sim] { present_card(sim); });
}

// ---- Payment type, amount, cancel ----

std::uint64_t digits_value(std::string_view text) {
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

void on_payment_type(RbaSim& sim, const Request& request) {
  sim.reply("04.0");
  Transaction& t = txn(sim);
  if (request.body.size() > 2) t.amount = digits_value(request.body.substr(2));
  if (t.step == Step::card_read) t.step = Step::payment;
}

void on_amount(RbaSim& sim, const Request& request) {
  Transaction& t = txn(sim);
  std::string_view body = request.body;
  if (body.starts_with('-')) body.remove_prefix(1);
  t.amount = digits_value(body);
  if (t.step == Step::amount) card_read(sim);
  if (t.step == Step::payment) card_answer(sim);
}

// A cancel ends the transaction; a card that took part in it leaves the reader.
void cancel(RbaSim& sim) {
  Transaction& t = txn(sim);
  const bool open = t.step != Step::none && t.step != Step::card_wait && t.step != Step::decided;
  t.step = Step::none;
  sim.cancel_later();
  if (open) card_leaves(sim);
}

void on_reset(RbaSim& sim, const Request& request) {
  if (request.body == "00") {
    cancel(sim);
    return;
  }
  if (request.body != "0000") return;
  txn(sim).step = Step::none;
  sim.cancel_later();
}

void on_cancel(RbaSim& sim, const Request& request) {
  if (request.body == "6") cancel(sim);
}

constexpr HandlerRow kRows[] = {
    {0, on_reset}, {4, on_payment_type}, {13, on_amount}, {15, on_cancel}, {23, on_card_request}, {87, on_card_request},
};

}  // namespace

// ---- The EMV messages of the host ("33." sub-types, rba_sim_emv.cpp) ----

void emv_init(RbaSim& sim, std::string_view fields) {
  sim.reply(emv("00", {}));
  Transaction& t = txn(sim);
  if (t.step != Step::emv_init) return;
  const std::vector<std::string_view> parts = split(fields, kFs);
  // The steps are letters in the first field (older terminals) or the second.
  for (std::size_t i = 1; i < parts.size() && i < 3; ++i) t.steps += parts[i];
  if (wants_step(sim, 'F')) {
    t.step = Step::amount;
    sim.reply(status_message(sim, 'F'));
  } else {
    card_read(sim);
  }
}

void emv_resume(RbaSim& sim, std::string_view fields) {
  sim.reply(emv("09", {}));
  Transaction& t = txn(sim);
  const std::vector<std::string_view> parts = split(fields, kFs);
  const std::string_view letter = parts.size() > 1 ? parts[1] : std::string_view();
  if (t.step == Step::amount && letter == "R" && parts.size() > 2 && parts[2].starts_with("T9F02:")) {
    const std::string_view amount = parts[2];
    t.amount = digits_value(amount.substr(std::min<std::size_t>(amount.size(), 10)));
    card_read(sim);
  } else if (letter == "A" && (t.step == Step::card_read || t.step == Step::payment)) {
    decide(sim, 'C', "");  // stopped: the host finishes the transaction on its own
  } else if (t.step == Step::unable && (letter == "R" || letter == "J")) {
    decide(sim, 'D', "Z3");
  }
}

void emv_host_answer(RbaSim& sim, std::string_view fields) {
  Transaction& t = txn(sim);
  if (t.step != Step::online) return;
  bool went_online = true;
  std::string code;
  for (const std::string_view f : split(fields, kFs)) {
    if (f.starts_with("D1004:")) went_online = !f.ends_with("0");
    if (f.starts_with("T8A:") && f.size() > 8) {
      const auto bytes = base::hex_decode(f.substr(8));
      if (bytes) code.assign(bytes->begin(), bytes->end());
    }
  }
  const bool unreachable = !went_online || code == "Z3" || code == "Y3";
  if (unreachable && !t.contactless && wants_step(sim, 'U')) {
    t.step = Step::unable;
    sim.reply(status_message(sim, 'U'));
    return;
  }
  if (code == "00") {
    decide(sim, 'A', code);
  } else {
    decide(sim, 'D', code.empty() ? "Z3" : code);
  }
}

std::span<const HandlerRow> card_handlers() { return kRows; }

}  // namespace rbasim
