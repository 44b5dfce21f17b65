// The Augusta's command table and state (see augusta.h for the layouts).
#include "augusta.h"

#include <algorithm>
#include <utility>

namespace idtechsim {

namespace {

constexpr std::uint16_t kNakInEmv = 0x6A01;
constexpr std::uint16_t kNakNoSwipe = 0x8500;
constexpr std::uint16_t kNakNoTerminalData = 0xF201;
constexpr std::uint16_t kNakNoCapks = 0xF204;
constexpr std::uint16_t kNakNoAids = 0xF200;
constexpr std::uint16_t kNakBadParameter = 0x6B00;
constexpr std::uint16_t kNakChecksum = 0x5036;
constexpr std::uint16_t kCodeStarted = 0x0010;
constexpr std::uint16_t kCodeSwipe = 0x0011;
constexpr std::uint8_t kCardSeated = 0x02;
constexpr std::uint8_t kAck = 0x06;
// The data length of each header and footer block in a firmware upload.
constexpr std::size_t kHeaderBlock = 256;

constexpr std::string_view kFirmware = "ID TECH Augusta FW USB-HID V1.01.020";
constexpr std::string_view kBootloaderVersion = "V1.00.2";

using Body = std::span<const std::uint8_t>;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Exact match against a hex string; a string that from_hex cannot parse never matches.
bool is(Body body, std::string_view hex) {
  const auto bytes = from_hex(hex);
  return bytes && body.size() == bytes->size() && std::equal(bytes->begin(), bytes->end(), body.begin());
}

// TLVs one after another, each whole; nothing when one does not parse.
std::optional<std::vector<Bytes>> split_tlvs(Body in) {
  // Each TLV is a tag, a length and a value. Example: 9F 27 01 40. 0x9F has all five low bits set,
  // so the tag goes on; 0x27 has no high bit and ends it; the length is 01, then one value byte.
  // Empty input gives an empty list, not nullopt.
  std::vector<Bytes> out;
  std::size_t pos = 0;
  while (pos < in.size()) {
    const std::size_t start = pos;
    if ((in[pos++] & 0x1F) == 0x1F) {
      while (pos < in.size() && (in[pos] & 0x80) != 0) ++pos;
      ++pos;
    }
    // A tag must be followed by at least a length byte.
    if (pos >= in.size()) return std::nullopt;
    std::size_t length = in[pos++];
    // Long form: the low four bits count the big-endian length bytes that follow, so 81 90 means a
    // length of 0x90.
    if ((length & 0x80) != 0) {
      const std::size_t count = length & 0x0F;
      length = 0;
      for (std::size_t i = 0; i < count; ++i) {
        if (pos >= in.size()) return std::nullopt;
        length = length << 8 | in[pos++];
      }
    }
    // Written as a subtraction so a huge length cannot overflow pos.
    if (in.size() - pos < length) return std::nullopt;
    pos += length;
    out.emplace_back(in.begin() + static_cast<std::ptrdiff_t>(start), in.begin() + static_cast<std::ptrdiff_t>(pos));
  }
  return out;
}

Bytes code_bytes(std::uint16_t code) {
  // Big-endian: 0x0011 becomes 00 11.
  return {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
}

Bytes card_record(const Options& o, bool fallback) {
  // A missing card becomes a default Card; fallback holds when either the caller or the card asks
  // for it.
  RecordOptions record;
  record.serial = o.serial;
  record.fallback = fallback || (o.card && o.card->fallback);
  return msr_record(o.card.value_or(Card{}), record);
}

// ---- Identification and housekeeping ----

Reply serial(Augusta& a, Body) {
  // The serial number is refused while an EMV transaction is open.
  if (a.emv_open) return Reply::nak(kNakInEmv);
  return Reply::ack(text(a.sim().options().serial));
}

Reply firmware(Augusta& a, Body) {
  const std::string& f = a.sim().options().firmware;
  // A firmware string in the options replaces the built-in one.
  return Reply::ack(text(f.empty() ? kFirmware : std::string_view(f)));
}

Reply model(Augusta& a, Body) { return Reply::ack(text(a.model)); }
Reply kernel(Augusta& a, Body) { return Reply::ack(text(a.kernel)); }

Reply terminal_data(Augusta& a, Body) {
  if (a.terminal_tlvs.empty()) return Reply::nak(kNakNoTerminalData);
  Bytes out;
  // The count goes first, then each TLV whole, as load_terminal stored them.
  put_u16(out, a.terminal_tlvs.size());
  for (const Bytes& t : a.terminal_tlvs) append(out, t);
  return Reply::ack(std::move(out));
}

Reply quick_chip(Augusta&, Body) { return Reply::ack(); }

Reply icc_led(Augusta& a, Body body) {
  // Only these three exact bodies are known; any other is a bad parameter.
  if (is(body, "01")) {
    a.icc_led = "on";
  } else if (is(body, "0201F4")) {
    a.icc_led = "blink";
  } else if (is(body, "000000")) {
    a.icc_led = "off";
  } else {
    return Reply::nak(kNakBadParameter);
  }
  return Reply::ack();
}

Reply msr_led(Augusta& a, Body body) {
  if (body.size() != 8 || (body[0] != 0x00 && body[0] != 0x01)) return Reply::nak(kNakBadParameter);
  // Only the first of the eight bytes counts.
  a.msr_led_taken = body[0] == 0x01;
  return Reply::ack();
}

Reply set_clock(Augusta& a, Body body) {
  if (body.size() != 7 || body[6] != 0x00) return Reply::nak(kNakBadParameter);
  // The six bytes before the zero are kept as hex text.
  a.clock = to_hex(body.first(6));
  return Reply::ack();
}

Reply restart(Augusta& a, Body) {
  // The restart runs from restart_timer_ after restart_delay_ms, so this ACK goes out first.
  ++a.reboots;
  a.restart(a.sim().options().serial);
  return Reply::ack();
}

// ---- Swipe ----

Reply msr_buffer(Augusta& a, Body) {
  a.msr_buffer = true;
  return Reply::ack();
}

Reply arm(Augusta& a, Body body) {
  if (is(body, "0130")) {
    // Arming drops any record left from before and starts the customer's swipe when the options
    // call for one.
    a.armed = true;
    a.swipe_record.reset();
    a.customer_waits();
  } else if (is(body, "0132")) {
    a.armed = false;
  } else {
    return Reply::nak(kNakBadParameter);
  }
  return Reply::ack();
}

// The record is handed out once.
Reply poll(Augusta& a, Body) {
  // NAKs until a swipe was read; moving the record out and resetting it makes the next poll NAK
  // again.
  if (!a.swipe_record) return Reply::nak(kNakNoSwipe);
  Reply reply = Reply::raw(std::move(*a.swipe_record));
  a.swipe_record.reset();
  return reply;
}

// ---- EMV ----

Reply emv_start(Augusta& a, Body body) {
  a.emv_bodies.emplace_back(body.begin(), body.end());
  // The acknowledgement goes at once, the result when the card was read.
  a.sim().send_payload(Bytes{kAck});
  a.start_emv();
  // The result comes later from answer_start: at once if a card is seated, otherwise through
  // insert_card or the customer timer. Reply::none() keeps the table from answering a second time.
  return Reply::none();
}

Reply emv_step(Augusta& a, Body body, std::uint16_t code, bool last) {
  a.emv_bodies.emplace_back(body.begin(), body.end());
  // The result is ACK, the two code bytes and 00, then TLV 9F27 holding 40 on the last step and 80
  // otherwise, then TLV 95.
  Bytes result{kAck};
  append(result, code_bytes(code));
  result.push_back(0x00);
  append(result, tlv("9F27", Bytes{last ? std::uint8_t{0x40} : std::uint8_t{0x80}}));
  append(result, tlv("95", Bytes{0x00, 0x00, 0x00, 0x80, 0x00}));
  // The last step, or a code of 0000, ends the transaction.
  if (last || code == 0x0000) a.emv_open = false;
  // The acknowledgement goes first, the result behind it.
  a.sim().send_payload(Bytes{kAck});
  a.sim().send_payload(result);
  return Reply::none();
}

Reply emv_continue(Augusta& a, Body body) { return emv_step(a, body, a.continue_code, false); }
Reply emv_complete(Augusta& a, Body body) { return emv_step(a, body, a.complete_code, true); }

Reply emv_cancel(Augusta& a, Body) {
  a.emv_open = false;
  // Clearing start_pending makes a customer timer that is still running do nothing unless the
  // reader is armed.
  a.start_pending = false;
  return Reply::ack();
}

Reply card_status(Augusta& a, Body) { return Reply::ack(Bytes{a.card_in ? kCardSeated : std::uint8_t{0x00}}); }

// ---- Load ----

Reply clear_capks(Augusta& a, Body) {
  // Nothing to clear is a NAK, so clearing twice fails the second time; the same holds for
  // terminal data and AIDs.
  if (a.capks.empty()) return Reply::nak(kNakNoCapks);
  a.capks.clear();
  return Reply::ack();
}

// RID (5), index, hash and key algorithms, the hash (20), exponent (4), modulus length (u16
// little-endian) and modulus, then 0000.
Reply load_capk(Augusta& a, Body body) {
  // 34 bytes. Example: a 128-byte modulus has 80 00 at offsets 32 and 33, so the body must be 34 +
  // 128 + 2 = 164 bytes ending in 00 00.
  constexpr std::size_t kFixed = 5 + 1 + 2 + 20 + 4 + 2;
  if (body.size() < kFixed + 2) return Reply::nak(kNakBadParameter);
  const std::size_t modulus = body[kFixed - 2] | std::size_t{body[kFixed - 1]} << 8;
  if (body.size() != kFixed + modulus + 2 || body[body.size() - 2] != 0 || body[body.size() - 1] != 0) {
    return Reply::nak(kNakBadParameter);
  }
  // Stored without the trailing 0000.
  a.capks.emplace_back(body.begin(), body.end() - 2);
  return Reply::ack();
}

Reply clear_terminal(Augusta& a, Body) {
  if (a.terminal_tlvs.empty()) return Reply::nak(kNakNoTerminalData);
  a.terminal_tlvs.clear();
  return Reply::ack();
}

Reply set_term_config(Augusta& a, Body body) {
  // One byte from 0x31 to 0x35, kept as it came.
  if (body.size() != 1 || body[0] < 0x31 || body[0] > 0x35) return Reply::nak(kNakBadParameter);
  a.loa = body[0];
  return Reply::ack();
}

Reply load_terminal(Augusta& a, Body body) {
  if (body.size() < 2) return Reply::nak(kNakBadParameter);
  // The count is little-endian: 02 00 asks for exactly two whole TLVs, and the new list replaces
  // any loaded before.
  const std::size_t count = body[0] | std::size_t{body[1]} << 8;
  auto tlvs = split_tlvs(body.subspan(2));
  if (!tlvs || tlvs->size() != count) return Reply::nak(kNakBadParameter);
  a.terminal_tlvs = std::move(*tlvs);
  return Reply::ack();
}

Reply clear_aids(Augusta& a, Body) {
  if (a.aids.empty()) return Reply::nak(kNakNoAids);
  a.aids.clear();
  return Reply::ack();
}

Reply load_aid(Augusta& a, Body body) {
  if (body.empty()) return Reply::nak(kNakBadParameter);
  a.aids.emplace_back(body.begin(), body.end());
  return Reply::ack();
}

// ---- Firmware ----

Reply start_update(Augusta& a, Body) {
  // Restarting under bootloader_serial is what puts the reader into bootloader mode when
  // restart_timer_ fires.
  a.restart(a.bootloader_serial);
  return Reply::ack();
}

Reply bootloader_status(Augusta& a, Body) {
  // The text, a second space, the version, the block size and four zero bytes.
  Bytes out = text("Bootloader FW ");
  out.push_back(' ');
  append(out, text(kBootloaderVersion));
  put_u16(out, a.block_size);
  out.insert(out.end(), 4, 0x00);
  return Reply::ack(std::move(out));
}

// Headers first, then data blocks at consecutive addresses, then the footer.
Reply block(Augusta& a, Body body) {
  if (body.size() < 4) return Reply::nak(kNakChecksum);
  // Little-endian; byte 3 is widened first so its shift cannot reach the sign bit of int.
  const std::uint32_t head = body[0] | body[1] << 8 | body[2] << 16 | static_cast<std::uint32_t>(body[3]) << 24;
  const Body data = body.subspan(4);
  const std::size_t n = a.blocks.size();
  bool good = false;
  // The first two blocks must carry their own index (0, then 1) and 256 data bytes. Later blocks
  // carry block_size bytes. A head of FFFFFFFF is the footer, taken only after the two headers and
  // at least one data block.
  if (n < 2) {
    good = body[0] == n && body[1] == 0 && body[2] == 0 && body[3] == 0 && data.size() == kHeaderBlock;
  } else if (head == 0xFFFFFFFF) {
    good = data.size() == kHeaderBlock && n >= 3;
  } else {
    good = data.size() == a.block_size;
  }
  if (!good) return Reply::nak(kNakChecksum);
  a.blocks.emplace_back(body.begin(), body.end());
  // A good footer restarts the reader under its normal serial, which leaves bootloader mode.
  if (head == 0xFFFFFFFF) a.restart(a.sim().options().serial);
  return Reply::ack();
}

struct Row {
  std::string_view prefix;
  std::string_view name;
  Reply (*handler)(Augusta& a, Body body);
  bool repeatable;   // the same bytes again are a new command (polls)
  bool bootloader;   // answered in the bootloader, and only there
};

// augusta_commands turns each row into a Command, and every handler gets the Augusta kept in the
// Sim.
constexpr Row kRows[] = {
    {"784602", "serial number", serial, false, false},
    {"7831", "firmware version", firmware, false, false},
    {"784620", "model number", model, false, false},
    {"72460802", "EMV kernel version", kernel, false, false},
    {"72460201", "terminal data", terminal_data, false, false},
    {"725301290130", "quick chip off", quick_chip, false, false},
    {"724620", "bezel LED", icc_led, false, false},
    {"7853011108", "stripe reader LED", msr_led, false, false},
    {"785301500806", "date and time", set_clock, false, false},
    {"784649", "restart", restart, false, false},
    {"7353011A0132", "stripe buffer on", msr_buffer, false, false},
    {"734650", "arm / disarm", arm, false, false},
    {"7346510130", "stripe data", poll, true, false},
    {"72460501", "EMV start", emv_start, false, false},
    {"72460502", "EMV continue", emv_continue, false, false},
    {"72460503", "EMV complete", emv_complete, false, false},
    {"724606", "EMV cancel", emv_cancel, false, false},
    {"724624", "card status", card_status, true, false},
    {"72460404", "clear CAPKs", clear_capks, false, false},
    {"72460403", "load CAPK", load_capk, false, false},
    {"72460202", "clear terminal data", clear_terminal, false, false},
    {"72460203", "load terminal data", load_terminal, false, false},
    {"7253012801", "terminal configuration", set_term_config, false, false},
    {"72460104", "clear AIDs", clear_aids, false, false},
    {"72460103", "load AID", load_aid, false, false},
    {"78467A495246570000000000000000", "start firmware update", start_update, false, false},
    {"784601", "bootloader status", bootloader_status, false, true},
    {"42", "firmware block", block, false, true},
};

// The answer to a command from the other mode, normal or bootloader.
constexpr std::uint16_t kNakUnknown = 0x6900;

}  // namespace

// ---- State ----

Augusta::Augusta(Sim& sim)
    : sim_(sim),
      customer_timer_(sim.loop(),
                      [this] {
                        // This timer serves two waits: a customer acting on a pending EMV start,
                        // or a swipe on an armed reader.
                        if (start_pending) {
                          // A card swiped during an EMV start is read as a swipe.
                          start_swiped = sim_.options().action == Options::CardAction::swipe;
                          if (start_swiped) {
                            answer_start();
                          } else {
                            insert_card();
                          }
                        } else if (armed) {
                          swipe();
                        }
                      }),
      restart_timer_(sim.loop(), [this] {
        // Only a restart asked for with bootloader_serial enters bootloader mode, with an empty
        // block list. Any restart ends EMV, a pending start and arming before the Sim reboots.
        bootloader = restart_serial_ == bootloader_serial;
        if (bootloader) blocks.clear();
        emv_open = false;
        start_pending = false;
        armed = false;
        sim_.reboot_as(restart_serial_, reboot_ms);
      }) {
  // A block size of 0 in the options keeps the default.
  if (sim.options().block_size != 0) block_size = sim.options().block_size;
}

void Augusta::insert_card() {
  card_in = true;
  // A card inserted while a start waits answers that start at once.
  if (start_pending) answer_start();
}

void Augusta::remove_card() { card_in = false; }

void Augusta::swipe() {
  const Options& o = sim_.options();
  // The record stays until a poll takes it or the reader is armed again.
  if (armed && o.card) swipe_record = card_record(o, false);
}

// Only a customer told to swipe answers an armed stripe reader; one with a card to insert waits
// for an EMV start.
void Augusta::customer_waits() {
  const Options& o = sim_.options();
  if (o.card && o.action == Options::CardAction::swipe) customer_timer_.start(swipe_delay_ms);
}

void Augusta::start_emv() {
  emv_open = true;
  start_pending = true;
  const Options& o = sim_.options();
  if (card_in) {
    answer_start();
  } else if (o.card && o.action != Options::CardAction::none) {
    customer_timer_.start(insert_delay_ms);
  }
}

void Augusta::answer_start() {
  start_pending = false;
  // Display requests queued for this start go out before the result and are used only once.
  for (const Bytes& request : display_requests) sim_.send_payload(request);
  display_requests.clear();
  Bytes result{kAck};
  const Options& o = sim_.options();
  // start_swiped is set only by the customer timer. The swipe result is ACK, the swipe code, ACK,
  // 00 and the stripe record, and the transaction closes.
  if (start_swiped) {
    append(result, code_bytes(kCodeSwipe));
    result.push_back(kAck);
    result.push_back(0x00);
    append(result, card_record(o, false));
    emv_open = false;
  } else {
    append(result, code_bytes(start_code));
    // Only kCodeStarted leaves the transaction open for continue and complete, and it adds a mode
    // byte and the chip TLVs; any other start_code closes it.
    if (start_code == kCodeStarted) {
      result.push_back(0x00);  // mode: not AES
      append(result, chip_tlvs(o.card.value_or(Card{})));
    } else {
      emv_open = false;
    }
  }
  sim_.send_payload(result);
}

void Augusta::restart(std::string serial) {
  // Kept for restart_timer_, which reboots the Sim under this serial after restart_delay_ms.
  restart_serial_ = std::move(serial);
  restart_timer_.start(restart_delay_ms);
}

Augusta& augusta(Sim& sim) {
  // One Augusta per Sim, made on first use; state of another type in model_state is replaced.
  if (auto* a = dynamic_cast<Augusta*>(sim.model_state.get())) return *a;
  auto made = std::make_unique<Augusta>(sim);
  Augusta& a = *made;
  sim.model_state = std::move(made);
  return a;
}

Bytes output_message(std::uint8_t mode, const std::vector<std::uint8_t>& codes) {
  Bytes field;
  // Each code is written as 0x80|(i+1), the code, then 1C, so codes {05, 07} give 81 05 1C 82 07
  // 1C.
  for (std::size_t i = 0; i < codes.size(); ++i) {
    field.push_back(static_cast<std::uint8_t>(0x80 | (i + 1)));
    field.push_back(codes[i]);
    field.push_back(0x1C);
  }
  Bytes rest{mode};
  put_u16(rest, 0);  // keypad time-out field
  put_u16(rest, 0);  // language field
  put_u16(rest, field.size());
  append(rest, field);
  // 'I', 'r', 01, the length of the rest, then the rest.
  Bytes out{'I', 'r', 0x01};
  put_u16(out, rest.size());
  append(out, rest);
  return out;
}

std::vector<Command> augusta_commands() {
  std::vector<Command> commands;
  for (const Row& row : kRows) {
    commands.push_back({std::string(row.prefix), std::string(row.name),
                        [row](Sim& sim, std::span<const std::uint8_t>, std::span<const std::uint8_t> body) {
                          Augusta& a = augusta(sim);
                          // The bootloader knows its own commands only.
                          if (row.bootloader != a.bootloader) return Reply::nak(kNakUnknown);
                          return row.handler(a, body);
                        },
                        row.repeatable});
  }
  return commands;
}

}  // namespace idtechsim
