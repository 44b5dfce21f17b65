// The Spectrum Pro's command table and state (see spectrum_pro.h for the layouts).
#include "spectrum_pro.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace idtechsim {

namespace {

constexpr std::uint16_t kNakPinpadMissing = 0x30FF;  // "Pinpad slave chip is not connected"
constexpr std::uint16_t kNakBadParameter = 0x6B00;
constexpr std::uint16_t kNakNoSwipe = 0x8500;
constexpr std::uint16_t kNakNoTerminalData = 0xF201;
constexpr std::uint16_t kNakLogFull = 0x0100;
constexpr std::uint16_t kNakCardPulled = 0x9032;
constexpr std::uint16_t kCodeFallbackSwipe = 0x0007;
constexpr std::uint16_t kCodeStarted = 0x0010;
constexpr std::uint16_t kCodeSwipe = 0x0011;
constexpr std::uint64_t kPollingGapMs = 1000;  // status requests this close together are a poll
constexpr std::uint64_t kResetDelayMs = 100;   // the reader restarts once its ACK is out

constexpr std::string_view kFirmware = "ID TECH Spectrum Pro Firmware V1.01.003";
constexpr std::string_view kApplication = "ID TECH Spectrum Pro Application V2.00.040";
constexpr std::string_view kModel = "ID TECH Spectrum Pro";
constexpr std::string_view kMsrHeader = "MSR V1.0";
constexpr std::string_view kAppBootloader = "Application Bootloader V1.00";
constexpr std::string_view kFirmwareBootloader = "Firmware Bootloader V1.02";
constexpr std::string_view kLogDump = "REMOVAL 0001 0002 0003";

struct KeyRow {
  std::string_view name;
  std::string_view bytes;  // after the ACK
};
constexpr KeyRow kKeys[] = {
    {"cancel", "C"}, {"clear", "B"}, {"enter", "E"}, {"f1", "F1"}, {"f2", "F2"},
    {"f3", "F3"},    {"*", "*"},     {"#", "#"},     {"?", "?"},
};
// A NAK payload, 15 followed by the code 8100 big-endian. It goes to the host in place of a key
// when the keys run out or a name is unknown.
constexpr std::uint8_t kKeyTimeout[] = {0x15, 0x81, 0x00};

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes header(std::initializer_list<std::uint8_t> head, std::span<const std::uint8_t> data = {}) {
  Bytes out(head);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// An acknowledgement with nothing after its header but a length of 0.
Reply empty(std::initializer_list<std::uint8_t> head) { return Reply::ack(header(head, Bytes{0x00, 0x00})); }

// "timeout" gives the NAK above. A known key gives an ACK, 06 followed by the key's ASCII text
// ("enter" gives 06 45). An unknown name gives nothing.
std::optional<Bytes> key_bytes(std::string_view name) {
  if (name == "timeout") return Bytes(std::begin(kKeyTimeout), std::end(kKeyTimeout));
  for (const KeyRow& row : kKeys) {
    if (row.name == name) {
      Bytes out{0x06};
      out.insert(out.end(), row.bytes.begin(), row.bytes.end());
      return out;
    }
  }
  return std::nullopt;
}

// ---- Reader commands ----

using Body = std::span<const std::uint8_t>;

Reply session(SpectrumPro& sp, Body) {
  return Reply::ack(SpectrumPro::fields_reply(Bytes{0x67, 0x46, 0x21}, sp.version_fields(false)));
}

Reply extended_version(SpectrumPro& sp, Body) {
  return Reply::ack(SpectrumPro::fields_reply(Bytes{0x67, 0x46, 0x23}, sp.version_fields(true)));
}

// Layout: 27 46 08 02, then u16 (kernel length + 2), then u16 kernel length, then the kernel text.
// The outer length covers the inner length field and the text.
Reply kernel(SpectrumPro& sp, Body) {
  Bytes out{0x27, 0x46, 0x08, 0x02};
  put_u16(out, sp.kernel.size() + 2);
  put_u16(out, sp.kernel.size());
  out.insert(out.end(), sp.kernel.begin(), sp.kernel.end());
  return Reply::ack(std::move(out));
}

// Returns the TLVs re-encoded by load_terminal. Here the inner u16 is the number of TLVs, not
// their byte length; with nothing loaded, the reply is NAK F201.
Reply terminal_data(SpectrumPro& sp, Body) {
  if (sp.terminal_tlvs.empty()) return Reply::nak(kNakNoTerminalData);
  Bytes tlvs;
  for (const Bytes& t : sp.terminal_tlvs) tlvs.insert(tlvs.end(), t.begin(), t.end());
  Bytes out{0x27, 0x46, 0x02, 0x01};
  put_u16(out, tlvs.size() + 2);
  put_u16(out, sp.terminal_tlvs.size());
  out.insert(out.end(), tlvs.begin(), tlvs.end());
  return Reply::ack(std::move(out));
}

// Every status request also counts toward the poll detection in polled(), which is how a card dip
// gets scheduled. The six-byte field reflects the current state: PIN pad pairing in byte 1, card
// present / record waiting / log full in byte 4, PIN pad presence in byte 5.
Reply status(SpectrumPro& sp, Body) {
  sp.polled();
  Bytes field(6, 0);
  if (sp.pinpad_connected && sp.pinpad_paired) field[1] = 0x3C;
  if (sp.card_in) field[4] |= 0x10 | 0x04;
  if (sp.card_record) field[4] |= 0x02;
  if (sp.pinpad_connected && sp.log_full) field[4] |= 0x01;
  if (sp.pinpad_connected) field[5] = 0x10;
  Bytes out{0x67, 0x46, 0x25};
  put_u16(out, field.size());
  out.insert(out.end(), field.begin(), field.end());
  return Reply::ack(std::move(out));
}

// The record is handed out once: fetching it is also how the reader's buffer is cleared.
Reply card_data(SpectrumPro& sp, Body) {
  // Asking while no card is in arms the next dip. It runs before the check, so the first fetch,
  // which is NAKed 8500, is what arms it.
  sp.card_data_asked();
  if (!sp.card_record) return Reply::nak(kNakNoSwipe);
  // Sent raw: the record, type byte first, is the whole payload with no 06. The row is repeatable,
  // so a second fetch runs again and is NAKed 8500 once the record is gone.
  Reply reply = Reply::raw(std::move(*sp.card_record));
  sp.card_record.reset();
  return reply;
}

Reply warm_reset(SpectrumPro& sp, Body) {
  // Only starts the reset timer. The ACK below goes out first and the reader drops kResetDelayMs
  // later.
  sp.warm_reset();
  return empty({0x67, 0x46, 0x2E});
}

Reply pair(SpectrumPro& sp, Body) {
  if (sp.pair_nak) return Reply::nak(*sp.pair_nak);
  sp.pinpad_paired = true;
  return empty({0x67, 0x46, 0x38});
}

Reply passthrough(SpectrumPro& sp, Body body) {
  // The body is exactly one byte, 0 or 1; anything else is NAK 6B00.
  if (body.size() != 1 || body[0] > 1) return Reply::nak(kNakBadParameter);
  sp.passthrough = body[0] == 1;
  return empty({0x27, 0x46, 0x20});
}

// ---- EMV ----

Bytes code_tlv(std::uint16_t code) {
  // DFEE25 holds the code big-endian: kCodeSwipe gives DFEE25 02 00 11.
  const Bytes value{static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
  return tlv("DFEE25", value);
}

// Layout: 27 46 05 step, u16 (TLV bytes + 2), u16 TLV bytes, TLVs. For 6 TLV bytes, the two
// lengths are 08 00 and 06 00.
Bytes transaction_reply(std::uint8_t step, const Bytes& tlvs) {
  Bytes out{0x27, 0x46, 0x05, step};
  put_u16(out, tlvs.size() + 2);
  put_u16(out, tlvs.size());
  out.insert(out.end(), tlvs.begin(), tlvs.end());
  return out;
}

Bytes start_result(SpectrumPro& sp) {
  const Options& o = sp.sim().options();
  Bytes tlvs = code_tlv(sp.start_code);
  // A started transaction carries the chip TLVs. A swipe or fallback swipe carries a DFEE23 TLV
  // holding a whole framed MSR record, STX to ETX. Any other code sends the code TLV alone. A
  // missing card is replaced by an empty Card.
  if (sp.start_code == kCodeStarted) {
    append(tlvs, chip_tlvs(o.card.value_or(Card{})));
  } else if (sp.start_code == kCodeSwipe || sp.start_code == kCodeFallbackSwipe) {
    RecordOptions record;
    record.serial = o.serial;
    record.fallback = sp.start_code == kCodeFallbackSwipe;
    append(tlvs, tlv("DFEE23", frame(msr_record(o.card.value_or(Card{}), record))));
  }
  return transaction_reply(0x01, tlvs);
}

// The command gets no reply of its own. The start result is sent through send_payload, right away
// if a card is in, or else when insert_card() sees start_pending; remove_card() NAKs 9032 if the
// card leaves first.
Reply emv_start(SpectrumPro& sp, Body body) {
  sp.emv_bodies.emplace_back(body.begin(), body.end());
  sp.start_pending = true;
  if (sp.card_in) sp.answer_start();
  return Reply::none();
}

Reply emv_step(SpectrumPro& sp, Body body, std::uint8_t step, std::uint16_t code) {
  // The body is recorded before the card check, so commands NAKed 9032 for a pulled card still
  // appear in emv_bodies.
  sp.emv_bodies.emplace_back(body.begin(), body.end());
  if (!sp.card_in) return Reply::nak(kNakCardPulled);
  Bytes tlvs = code_tlv(code);
  // 9F27 is 80 for the continue step (02) and 40 for complete; tag 95 is always the same five
  // bytes.
  append(tlvs, tlv("9F27", Bytes{step == 0x02 ? std::uint8_t{0x80} : std::uint8_t{0x40}}));
  append(tlvs, tlv("95", Bytes{0x00, 0x00, 0x00, 0x80, 0x00}));
  return Reply::ack(transaction_reply(step, tlvs));
}

Reply emv_continue(SpectrumPro& sp, Body body) { return emv_step(sp, body, 0x02, sp.continue_code); }
Reply emv_complete(SpectrumPro& sp, Body body) { return emv_step(sp, body, 0x03, sp.complete_code); }

Reply emv_cancel(SpectrumPro& sp, Body) {
  // Cleared before the NAK check, so a pending start is dropped even when the cancel is NAKed.
  sp.start_pending = false;
  if (sp.cancel_nak) return Reply::nak(*sp.cancel_nak);
  return empty({0x27, 0x46, 0x06});
}

// ---- EMV load ----

// Reads a body front to back; any read past the end leaves it failed.
struct Reader {
  Body rest;
  bool ok = true;
  Body take(std::size_t n) {
    // Once failed it stays failed and every later take returns an empty span. A parser can
    // therefore read all fields first and check ok once at the end.
    if (!ok || rest.size() < n) {
      ok = false;
      return {};
    }
    Body out = rest.first(n);
    rest = rest.subspan(n);
    return out;
  }
  std::size_t u16() {
    const Body b = take(2);
    // Little-endian: bytes 2C 01 give 300.
    return ok ? (b[0] | std::size_t{b[1]} << 8) : 0;
  }
  std::string hex(std::size_t n) { return to_hex(take(n)); }
};

// A TLV as the reader's TLV lengths give it (short, 81 xx, 82 xx xx).
std::optional<SpectrumPro::Tlv> read_tlv(Reader& in) {
  std::string tag = in.hex(1);
  if (!in.ok) return std::nullopt;
  // A first tag byte whose low five bits are all set is followed by more tag bytes, up to and
  // including the first one with bit 7 clear: 9F 27 is one tag, DF EE 25 another.
  if ((from_hex(tag).value()[0] & 0x1F) == 0x1F) {
    for (;;) {
      const Body b = in.take(1);
      if (!in.ok) return std::nullopt;
      tag += to_hex(b);
      if ((b[0] & 0x80) == 0) break;
    }
  }
  const Body first = in.take(1);
  if (!in.ok) return std::nullopt;
  std::size_t length = first[0];
  // With bit 7 set, the low nibble gives how many length bytes follow, big-endian: 81 C8 gives
  // 200, 82 01 00 gives 256. Any other byte is the length itself.
  if (length & 0x80) {
    const Body more = in.take(length & 0x0F);
    length = 0;
    for (const std::uint8_t b : more) length = length << 8 | b;
  }
  std::string value = in.hex(length);
  if (!in.ok) return std::nullopt;
  return SpectrumPro::Tlv{std::move(tag), std::move(value)};
}

std::optional<std::vector<SpectrumPro::Tlv>> read_tlvs(Reader& in, std::size_t count) {
  std::vector<SpectrumPro::Tlv> out;
  for (std::size_t i = 0; i < count; ++i) {
    auto t = read_tlv(in);
    if (!t) return std::nullopt;
    out.push_back(std::move(*t));
  }
  // The body must end exactly after the counted TLVs; leftover bytes fail the whole load.
  if (!in.rest.empty()) return std::nullopt;
  return out;
}

Reply clear_capks(SpectrumPro& sp, Body) {
  if (sp.capks.empty()) return Reply::nak(0xF204);
  sp.capks.clear();
  return empty({0x27, 0x46, 0x04, 0x04});
}

// Body: RID (5 bytes), index (1), the fixed bytes 01 01, checksum (20), exponent (4), u16 modulus
// length, modulus. Each load appends, so a key loaded twice is kept twice.
Reply load_capk(SpectrumPro& sp, Body body) {
  Reader in{body};
  SpectrumPro::Capk k;
  k.rid = in.hex(5);
  k.index = in.hex(1);
  const Body fixed = in.take(2);
  k.checksum = in.hex(20);
  k.exponent = in.hex(4);
  k.modulus = in.hex(in.u16());
  // `!in.ok` is tested first, so `fixed` is only indexed when both of its bytes were read.
  if (!in.ok || !in.rest.empty() || fixed[0] != 0x01 || fixed[1] != 0x01) return Reply::nak(kNakBadParameter);
  sp.capks.push_back(std::move(k));
  return empty({0x27, 0x46, 0x04, 0x03});
}

Reply clear_terminal(SpectrumPro& sp, Body) {
  // NAK F201 when neither terminal TLVs nor a configuration byte is loaded. Otherwise both the
  // parsed and the encoded TLVs are cleared along with the configuration.
  if (sp.terminal.empty() && !sp.term_config) return Reply::nak(kNakNoTerminalData);
  sp.terminal.clear();
  sp.terminal_tlvs.clear();
  sp.term_config.reset();
  return empty({0x27, 0x46, 0x02, 0x02});
}

Reply set_term_config(SpectrumPro& sp, Body body) {
  // The body is exactly 01 00 followed by the configuration byte that is kept.
  if (body.size() != 3 || body[0] != 0x01 || body[1] != 0x00) return Reply::nak(kNakBadParameter);
  sp.term_config = body[2];
  return empty({0x27, 0x46, 0x88, 0x03});
}

// Body: u16 TLV count, then exactly that many TLVs. The load replaces earlier terminal data, and
// it keeps both the parsed form and a re-encoded form for terminal_data.
Reply load_terminal(SpectrumPro& sp, Body body) {
  Reader in{body};
  const std::size_t count = in.u16();
  auto tlvs = in.ok ? read_tlvs(in, count) : std::nullopt;
  if (!tlvs) return Reply::nak(kNakBadParameter);
  sp.terminal = std::move(*tlvs);
  sp.terminal_tlvs.clear();
  for (const auto& t : sp.terminal) {
    sp.terminal_tlvs.push_back(tlv(t.tag, from_hex(t.value).value_or(Bytes{})));
  }
  return empty({0x27, 0x46, 0x02, 0x03});
}

Reply clear_aids(SpectrumPro& sp, Body) {
  if (sp.aids.empty()) return Reply::nak(0xF200);
  sp.aids.clear();
  return empty({0x27, 0x46, 0x01, 0x04});
}

// Body: u16 AID length, the AID, u16 TLV count, TLVs. An empty AID is NAKed, and each load
// appends.
Reply load_aid(SpectrumPro& sp, Body body) {
  Reader in{body};
  SpectrumPro::Aid a;
  a.aid = in.hex(in.u16());
  const std::size_t count = in.u16();
  auto tlvs = in.ok ? read_tlvs(in, count) : std::nullopt;
  if (!tlvs || a.aid.empty()) return Reply::nak(kNakBadParameter);
  a.tlvs = std::move(*tlvs);
  sp.aids.push_back(std::move(a));
  return empty({0x27, 0x46, 0x01, 0x03});
}

// ---- PIN entry ----

Reply pin_entry(SpectrumPro& sp, Body body) {
  // Every body is recorded, including those NAKed below. The single byte 00 cancels a pending
  // entry; a request needs the leading bytes 01 01, and its result is sent later by the PIN timer.
  sp.pin_bodies.emplace_back(body.begin(), body.end());
  if (body.size() == 1 && body[0] == 0x00) {
    sp.cancel_pin();
    return empty({0x67, 0x46, 0xAE});
  }
  if (body.size() < 2 || body[0] != 0x01 || body[1] != 0x01) return Reply::nak(kNakBadParameter);
  sp.request_pin();
  return Reply::none();
}

Reply numeric_input(SpectrumPro& sp, Body body) {
  // The two entry bytes (prompt kind, how many digits at least) and the 40-byte prompt.
  if (body.size() != 42) return Reply::nak(kNakBadParameter);
  // ACKed right away; the digits follow key_delay_ms later through input_timer_.
  sp.input_commands.emplace_back(body.begin(), body.end());
  sp.request_input();
  return Reply::ack();
}

// ---- Firmware update ----

std::uint8_t reply_type(std::uint8_t command_type) { return command_type == 0x72 ? 0x27 : 0x67; }

// Body: u16 version length, the version, seven fixed bytes, then the image size as u32
// little-endian. It replaces any update already under way or finished.
Reply fw_start(SpectrumPro& sp, Body body, std::uint8_t type) {
  Reader in{body};
  SpectrumPro::Firmware fw;
  fw.type = type;
  const Body version = in.take(in.u16());
  fw.version.assign(version.begin(), version.end());
  const Body fixed = in.take(7);
  const Body size = in.take(4);
  constexpr std::uint8_t kFixed[] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00};
  if (!in.ok || !in.rest.empty() || !std::equal(fixed.begin(), fixed.end(), std::begin(kFixed))) {
    return Reply::nak(kNakBadParameter);
  }
  fw.size = size[0] | size[1] << 8 | size[2] << 16 | static_cast<std::uint32_t>(size[3]) << 24;
  sp.firmware = std::move(fw);
  return empty({reply_type(type), 0x46, 0x80});
}

Reply fw_block(SpectrumPro& sp, Body body, std::uint8_t type) {
  Reader in{body};
  const std::size_t number = in.u16();
  const Body data = in.take(in.u16());
  auto& fw = sp.firmware;
  // Blocks are numbered from 0 and must come in order: the third block has number 2, because two
  // sizes are already recorded. A block that would take the image past its announced size, or that
  // comes for another type or after finish, is NAKed.
  if (!in.ok || !in.rest.empty() || !fw || fw->type != type || fw->finished || number != fw->block_sizes.size() ||
      fw->received.size() + data.size() > fw->size) {
    return Reply::nak(kNakBadParameter);
  }
  fw->block_sizes.push_back(data.size());
  fw->received.insert(fw->received.end(), data.begin(), data.end());
  return empty({reply_type(type), 0x46, 0x81});
}

Reply fw_finish(SpectrumPro& sp, Body, std::uint8_t type) {
  auto& fw = sp.firmware;
  // Finishing needs exactly the announced number of bytes. The image is counted in updates and
  // ACKed even if the output file cannot be opened.
  if (!fw || fw->type != type || fw->received.size() != fw->size) return Reply::nak(kNakBadParameter);
  fw->finished = true;
  sp.updates.push_back(*fw);
  if (!sp.firmware_out_path.empty()) {
    if (std::FILE* f = std::fopen(sp.firmware_out_path.c_str(), "wb")) {
      std::fwrite(fw->received.data(), 1, fw->received.size(), f);
      std::fclose(f);
    }
  }
  return empty({reply_type(type), 0x46, 0x82});
}

// Adapts the three-argument firmware handlers to the row signature, with the command type fixed at
// compile time.
template <Reply (*Fn)(SpectrumPro&, Body, std::uint8_t), std::uint8_t Type>
Reply firmware_step(SpectrumPro& sp, Body body) {
  return Fn(sp, body, Type);
}

// ---- PIN pad commands ----

Reply show_line(SpectrumPro& sp, Body body) {
  // The first byte picks the line and must be less than lines.size(); the remaining bytes are its
  // text.
  if (body.empty() || body[0] >= sp.lines.size()) return Reply::nak(kNakBadParameter);
  sp.lines[body[0]] = std::string(body.begin() + 1, body.end());
  return Reply::ack();
}

Reply clear_screen(SpectrumPro& sp, Body body) {
  if (body.size() != 1 || body[0] != 0xFF) return Reply::nak(kNakBadParameter);
  sp.lines = {};
  return Reply::ack();
}

// 01 on/off: the beeper; 02 "A00F" and four ASCII hex digits (u16 little-endian ms): a beep.
Reply beeper(SpectrumPro& sp, Body body) {
  if (body.size() == 2 && body[0] == 0x01) {
    sp.beeper_on = body[1] == 0x01;
    return Reply::ack();
  }
  const std::string_view tone("A00F");
  if (body.size() != 9 || body[0] != 0x02 || !std::equal(tone.begin(), tone.end(), body.begin() + 1)) {
    return Reply::nak(kNakBadParameter);
  }
  const auto digits = from_hex(std::string_view(reinterpret_cast<const char*>(body.data()) + 5, 4));
  if (!digits) return Reply::nak(kNakBadParameter);
  // Little-endian from the hex text: "F401" gives bytes F4 01 and so 500 ms.
  const auto ms = static_cast<std::uint32_t>((*digits)[0] | (*digits)[1] << 8);
  sp.beeps.push_back({ms, sp.sim().loop().now_ms()});
  return Reply::ack();
}

Reply listen(SpectrumPro& sp, Body) {
  sp.start_listening();
  return Reply::ack(text("WFP"));
}

Reply stop_listening(SpectrumPro& sp, Body) {
  // While the removal log is full, stopping is NAKed 0100 until dump_log clears it.
  if (sp.log_full) return Reply::nak(kNakLogFull);
  sp.stop_listening();
  return empty({0x57, 0x46, 0x09});
}

Reply dump_log(SpectrumPro& sp, Body) {
  sp.log_full = false;
  return Reply::ack(text(kLogDump));
}

Reply pinpad_firmware(SpectrumPro& sp, Body) { return Reply::ack(text(sp.pinpad_firmware)); }
Reply pinpad_model(SpectrumPro& sp, Body) { return Reply::ack(text(sp.pinpad_model)); }
Reply pinpad_serial(SpectrumPro& sp, Body) { return Reply::ack(text(sp.pinpad_serial)); }

// A PIN pad reboot blanks the display, ends key listening and is counted.
Reply pinpad_reboot(SpectrumPro& sp, Body) {
  sp.lines = {};
  sp.stop_listening();
  ++sp.pinpad_reboots;
  return Reply::ack();
}

struct Row {
  std::string_view prefix;
  std::string_view name;
  Reply (*handler)(SpectrumPro& sp, Body body);
  bool pinpad;      // answered by the PIN pad: NAK 30FF without one
  bool repeatable;  // the same bytes again are a new command (polls, beeps, listening)
};

// The reader's commands (72 and 76) carry a u16 length ahead of their body.
constexpr Row kRows[] = {
    {"764621", "session start/end", session, false, false},
    {"764623", "extended version", extended_version, false, false},
    {"72460802", "EMV kernel version", kernel, false, false},
    {"72460201", "terminal data", terminal_data, false, false},
    {"764625", "reader status", status, false, true},
    {"764630", "card data", card_data, false, true},
    {"76462E", "warm reset", warm_reset, false, false},
    {"764638", "pair PIN pad", pair, true, false},
    {"724620", "passthrough", passthrough, false, false},
    {"72460501", "EMV start", emv_start, false, false},
    {"72460502", "EMV continue", emv_continue, false, false},
    {"72460503", "EMV complete", emv_complete, false, false},
    {"724606", "EMV cancel", emv_cancel, false, false},
    {"72460404", "clear CAPKs", clear_capks, false, false},
    {"72460403", "load CAPK", load_capk, false, false},
    {"72460202", "clear terminal", clear_terminal, false, false},
    {"72468803", "set terminal configuration", set_term_config, false, false},
    {"72460203", "load terminal", load_terminal, false, false},
    {"72460104", "clear AIDs", clear_aids, false, false},
    {"72460103", "load AID", load_aid, false, false},
    {"7646AE", "PIN entry", pin_entry, true, false},
    {"724680", "K21 update start", firmware_step<fw_start, 0x72>, false, false},
    {"724681", "K21 update block", firmware_step<fw_block, 0x72>, false, false},
    {"724682", "K21 update finish", firmware_step<fw_finish, 0x72>, false, false},
    {"764680", "MAXQ1050 update start", firmware_step<fw_start, 0x76>, false, false},
    {"764681", "MAXQ1050 update block", firmware_step<fw_block, 0x76>, false, false},
    {"764682", "MAXQ1050 update finish", firmware_step<fw_finish, 0x76>, false, false},
    {"75462200", "numeric entry", numeric_input, true, false},
    {"8A4626", "display line", show_line, true, false},
    {"8A4601", "clear screen", clear_screen, true, false},
    {"754601", "beeper", beeper, true, true},
    {"75460B", "listen for a key", listen, true, true},
    {"754609", "stop listening", stop_listening, true, false},
    {"78520151", "dump log", dump_log, true, false},
    {"784601", "PIN pad firmware", pinpad_firmware, true, false},
    {"784620", "PIN pad model", pinpad_model, true, false},
    {"784602", "PIN pad serial number", pinpad_serial, true, false},
    {"784649", "PIN pad reboot", pinpad_reboot, true, false},
};

// Only 72 and 76 commands carry the length; the rows for 75, 78 and 8A take what follows the
// prefix as the body.
bool length_prefixed(std::string_view prefix) { return prefix.starts_with("72") || prefix.starts_with("76"); }

// The body after the length, when the length says how long it is.
std::optional<Body> body_of(const Row& row, Body after_prefix) {
  if (!length_prefixed(row.prefix)) return after_prefix;
  if (after_prefix.size() < 2) return std::nullopt;
  // The u16 must equal what follows it: 76 46 25 00 00 has after_prefix 00 00, length 0 and an
  // empty body. A mismatch is NAKed 6B00 by the caller.
  const std::size_t length = after_prefix[0] | std::size_t{after_prefix[1]} << 8;
  if (length != after_prefix.size() - 2) return std::nullopt;
  return after_prefix.subspan(2);
}

}  // namespace

// ---- State ----

SpectrumPro::SpectrumPro(Sim& sim)
    : sim_(sim),
      key_timer_(sim.loop(),
                 [this] {
                   // A key is only sent while listening. The queue's next name is used, and an
                   // empty queue or an unknown name sends the timeout NAK instead; send_key() ends
                   // listening.
                   if (!listening) return;
                   std::optional<Bytes> key;
                   if (!keys.empty()) {
                     key = key_bytes(keys.front());
                     keys.pop_front();
                   }
                   send_key(key.value_or(Bytes(std::begin(kKeyTimeout), std::end(kKeyTimeout))));
                 }),
      card_timer_(sim.loop(),
                  [this] {
                    // The first firing inserts the card, which answers a pending EMV start, and
                    // schedules removal. The second firing removes it and builds the swipe record,
                    // which lets the next dip be scheduled.
                    if (!card_in) {
                      insert_card();
                      card_timer_.start(remove_delay_ms);
                    } else {
                      remove_card();
                      dipping_ = false;
                    }
                  }),
      reboot_timer_(sim.loop(),
                    [this] {
                      // Passthrough and key listening do not survive the reboot; sim_.reboot()
                      // then makes the reader unreachable for reboot_ms.
                      passthrough = false;
                      stop_listening();
                      sim_.reboot(reboot_ms);
                    }),
      pin_timer_(sim.loop(),
                 [this] {
                   if (!pin_pending) return;
                   pin_pending = false;
                   Bytes out{0x67, 0x46, 0xAE};
                   Bytes data;
                   // A queued "cancel" makes the entry cancelled (00). Otherwise the reply is 01,
                   // then the KSN and the PIN block, each with a u16 length. The whole reply is 06
                   // 67 46 AE, u16 length, data.
                   if (!keys.empty() && keys.front() == "cancel") {
                     keys.pop_front();
                     data.push_back(0x00);
                   } else {
                     data.push_back(0x01);
                     for (const std::string* hex : {&pin_ksn, &pin_block}) {
                       const Bytes field = from_hex(*hex).value_or(Bytes{});
                       put_u16(data, field.size());
                       data.insert(data.end(), field.begin(), field.end());
                     }
                   }
                   put_u16(out, data.size());
                   out.insert(out.end(), data.begin(), data.end());
                   sim_.send_payload(Reply::ack(std::move(out)).payload());
                 }),
      input_timer_(sim.loop(), [this] {
        std::string digits = input_digits;
        // The reply is 06, the digit count, then the digits packed two to a byte, with an odd
        // count padded with F: "123" gives 06 03 12 3F.
        Bytes out{0x06, static_cast<std::uint8_t>(digits.size())};
        if (digits.size() % 2 != 0) digits += 'F';
        const Bytes packed = from_hex(digits).value_or(Bytes{});
        out.insert(out.end(), packed.begin(), packed.end());
        sim_.send_payload(out);
      }) {
  const Options& o = sim.options();
  // "paired" implies connected; any other pinpad text leaves both false.
  pinpad_connected = o.pinpad == "connected" || o.pinpad == "paired";
  pinpad_paired = o.pinpad == "paired";
  log_full = o.log_full;
  keys.assign(o.keys.begin(), o.keys.end());
  if (!o.input_digits.empty()) input_digits = o.input_digits;
  firmware_out_path = o.firmware_out;
}

void SpectrumPro::insert_card() {
  card_in = true;
  if (start_pending) answer_start();
}

void SpectrumPro::answer_start() {
  start_pending = false;
  for (const Bytes& request : display_requests) sim_.send_payload(request);
  display_requests.clear();
  sim_.send_payload(Reply::ack(start_result(*this)).payload());
}

void SpectrumPro::remove_card() {
  card_in = false;
  if (start_pending) {
    start_pending = false;
    sim_.send_payload(Reply::nak(kNakCardPulled).payload());
  }
  armed_ = false;
  const Options& o = sim_.options();
  // A card with no clear track leaves no swipe record. Otherwise a record is made on every
  // removal, the inserted case included.
  if (!o.card || (o.card->track1.empty() && o.card->track2.empty() && o.card->track3.empty())) return;
  RecordOptions record;
  record.serial = o.serial;
  record.fallback = o.card->fallback;
  card_record = msr_record(*o.card, record);
}

bool SpectrumPro::press_key(std::string_view name) {
  const auto bytes = key_bytes(name);
  if (!bytes || !listening) return false;
  send_key(*bytes);
  return true;
}

void SpectrumPro::send_key(const Bytes& payload) {
  listening = false;
  key_timer_.stop();
  sim_.send_payload(payload);
}

void SpectrumPro::start_listening() {
  listening = true;
  // With keys queued, the first one comes after key_delay_ms; with none, the timeout NAK comes
  // after key_timeout_ms.
  key_timer_.start(keys.empty() ? key_timeout_ms : key_delay_ms);
}

void SpectrumPro::stop_listening() {
  listening = false;
  key_timer_.stop();
}

void SpectrumPro::polled() {
  const std::uint64_t now = sim_.loop().now_ms();
  // Only a status request within kPollingGapMs of the previous one counts as polling: the very
  // first request never starts a dip. A dip also needs the reader armed by a card-data fetch, no
  // card in, no dip under way, a card and a card action.
  const bool polling = polled_ && now - last_poll_ms_ <= kPollingGapMs;
  polled_ = true;
  last_poll_ms_ = now;
  const Options& o = sim_.options();
  if (!polling || !armed_ || card_in || dipping_ || !o.card || o.action == Options::CardAction::none) return;
  dipping_ = true;
  card_timer_.start(insert_delay_ms);
}

void SpectrumPro::card_data_asked() {
  if (!card_in) armed_ = true;
}

void SpectrumPro::warm_reset() { reboot_timer_.start(kResetDelayMs); }

void SpectrumPro::request_pin() {
  pin_pending = true;
  pin_timer_.start(key_delay_ms);
}

void SpectrumPro::cancel_pin() {
  pin_pending = false;
  pin_timer_.stop();
}

void SpectrumPro::request_input() { input_timer_.start(key_delay_ms); }

std::vector<Bytes> SpectrumPro::version_fields(bool extended) const {
  const Options& o = sim_.options();
  std::vector<Bytes> fields;
  Bytes uuid(16);
  // The same 16 bytes, A0 to AF, every time.
  for (std::size_t i = 0; i < uuid.size(); ++i) uuid[i] = static_cast<std::uint8_t>(0xA0 + i);
  fields.push_back(uuid);
  fields.push_back(text(o.firmware.empty() ? kFirmware : std::string_view(o.firmware)));
  fields.push_back(text(kApplication));
  fields.push_back(text(kModel));
  fields.push_back(text(kMsrHeader));
  // The extended reply adds the two bootloader texts; the plain one adds the serial number and a
  // single 01 byte.
  if (extended) {
    fields.push_back(text(kAppBootloader));
    fields.push_back(text(kFirmwareBootloader));
  } else {
    fields.push_back(text(o.serial));
    fields.push_back(Bytes{0x01});
  }
  return fields;
}

// Every field is prefixed with its u16 length, and the whole body with another: the serial
// "SIM0000001" appears as 0A 00 and its ten bytes.
Bytes SpectrumPro::fields_reply(std::span<const std::uint8_t> head, const std::vector<Bytes>& fields) {
  Bytes body;
  for (const Bytes& f : fields) {
    put_u16(body, f.size());
    body.insert(body.end(), f.begin(), f.end());
  }
  Bytes out(head.begin(), head.end());
  put_u16(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

SpectrumPro& spectrum_pro(Sim& sim) {
  // Made on the first command. If model_state holds some other model's state, it is replaced by a
  // new SpectrumPro, which resets all Spectrum Pro state.
  if (auto* sp = dynamic_cast<SpectrumPro*>(sim.model_state.get())) return *sp;
  auto made = std::make_unique<SpectrumPro>(sim);
  SpectrumPro& sp = *made;
  sim.model_state = std::move(made);
  return sp;
}

std::vector<Command> spectrum_pro_commands() {
  std::vector<Command> commands;
  for (const Row& row : kRows) {
    commands.push_back({std::string(row.prefix), std::string(row.name),
                        [row](Sim& sim, std::span<const std::uint8_t>, std::span<const std::uint8_t> after_prefix) {
                          SpectrumPro& sp = spectrum_pro(sim);
                          if (row.pinpad && !sp.pinpad_connected) return Reply::nak(kNakPinpadMissing);
                          const auto body = body_of(row, after_prefix);
                          if (!body) return Reply::nak(kNakBadParameter);
                          return row.handler(sp, *body);
                        },
                        row.repeatable});
  }
  return commands;
}

}  // namespace idtechsim
