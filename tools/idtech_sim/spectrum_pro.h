// The Spectrum Pro personality: a dip reader with a card slot, and the PIN pad behind it that
// the reader passes commands through to.
//
// Reader commands are the command bytes, a u16 little-endian body length and the body; replies
// are ACK 06, the reply header (the command type with its hex digits swapped: 72 -> 27,
// 76 -> 67, 75 -> 57, then 46 and the sub-command) and the reply's data, or a NAK.
//
//   764621   session start/end: seven fields (u16 little-endian length and bytes) after a u16
//            length of them all: UUID, firmware, application, model, MSR header version,
//            serial number, symmetry flag
//   764623   extended version: the same, with the application and firmware bootloader versions
//            in place of serial number and symmetry flag
//   72460802 EMV kernel: a u16 length, then one field, "... L2 V<version>"
//   72460201 terminal data: NAK F201 while there is none, else a u16 length of what follows,
//            a u16 count of TLVs, the TLVs
//   764625   status: one field of 6 bytes; byte 1 0x3C paired, byte 4 0x10 seated, 0x04
//            inserted, 0x02 stripe data held, 0x01 PIN pad log full, byte 5 0x10 PIN pad
//            connected
//   764630   the stripe record of the last card taken out (taken once), else NAK 8500
//   76462E   warm reset: acknowledged, then the reader restarts (reboot_ms)
//   764638   pairing with the PIN pad; 724620 passthrough on (01) / off (00)
//   72460501 EMV start: answered once a card is in (at once when it is, else when it goes in),
//            after the display requests queued for it; NAK 9032 when the card comes out first
//   72460502 EMV continue, 72460503 EMV complete: NAK 9032 without a card in the slot
//   724606   EMV cancel: empty, or the NAK set in cancel_nak
//   72460404 / 72460202 / 72460104  clear CAPKs / terminal / AIDs: empty, NAK F204 / F201 / F200
//            when there was nothing to clear
//   72460403 CAPK: RID (5), index (1), 01 01, checksum (20), exponent (4), u16 LE modulus
//            length, modulus; 72468803 major configuration: 01 00 and the configuration byte;
//            72460203 terminal: u16 LE count and TLVs; 72460103 AID: u16 LE length, AID, u16 LE
//            count, TLVs. Each answered empty (27 46 xx xx 00 00), NAK 6B00 when it does not
//            decode
//   7646AE   PIN entry: 01 01 and three fields starting it (answered by 67 46 AE, u16 length,
//            mode 1, the KSN and PIN block fields, or mode 0 on Cancel); 00 cancels it (67 46 AE
//            00 00)
//   xx4680   firmware update start (xx 72: K21 hub, 76: MAXQ1050): u16 LE version length,
//            version, 01 00 00 00 00 04 00, u32 LE image size; xx4681 block: u16 LE number,
//            u16 LE length, bytes; xx4682 finish. Replies [27 or 67] 46 8x 00 00; a block out of
//            order or past the size is NAKed 6B00
// A transaction reply is 27 46 05 0x, a u16 length of the rest, a u16 length of the TLVs, then
// the TLVs, DFEE25 (the response code) first. A chip start (0010) carries the card's AID,
// DFEF4D (encrypted, filler), 57 (masked) and DFEE12 (the KSN); a swipe start (0007, 0011)
// carries DFEE23 holding a whole frame with the card's stripe record; other codes carry no more.
//
// PIN pad commands (NAK 30FF without a PIN pad): 8A4626 + line + text shows line 0-3, 8A4601FF
// clears; 754601 01 xx beeper on/off, 754601 02 "A00F" + the duration (u16 little-endian, as
// ASCII hex) beeps; 75460B listens for a key (ACK 06 W F P, then the key, 06 + its bytes, or
// the key time-out 15 81 00); 754609 stops listening (NAK 0100 while the log is full);
// 78520151 dumps the log (and empties it); 784601 / 784620 / 784602 firmware, model and serial
// texts; 784649 restarts the PIN pad.
//
// The card: insert_card() and remove_card(), or with a card and --swipe / --insert the
// customer dips on the reader's poll (a status request within a second of another one, the slot
// empty) insert_delay_ms later and takes it out remove_delay_ms after that. The stripe is read
// on the way out. The next customer waits until the host asked for the stripe data with the
// slot empty, so the polls of a removal wait bring no second dip. Keys: press_key(), or --keys pressed in order, one each time the PIN pad
// listens, key_delay_ms after it began. 75462200 (then two entry bytes and a 40-byte
// prompt) asks for digits: ACK, then 06 with a count byte and packed digits.
#pragma once

#include "idtech_sim.h"

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace idtechsim {

class SpectrumPro : public Sim::ModelState {
public:
  explicit SpectrumPro(Sim& sim);

  // ---- The customer ----

  void insert_card();
  // The stripe of the configured card (options().card) is read on the way out.
  void remove_card();
  // "cancel", "clear", "enter", "f1", "f2", "f3", "*", "#", "?", or "timeout" (the PIN pad's key
  // time-out). false when the PIN pad does not listen or the name is unknown.
  bool press_key(std::string_view name);

  // ---- What it holds ----

  bool card_in = false;               // seated and inserted
  std::optional<Bytes> card_record;   // read from the stripe, not yet fetched
  std::vector<Bytes> terminal_tlvs;   // terminal data (9F4E is the load id); none: NAK F201
  std::string kernel = "EMV Common L2 V1.10.037";
  bool passthrough = false;
  bool pinpad_connected = false;
  bool pinpad_paired = false;
  bool log_full = false;
  std::array<std::string, 4> lines;  // the PIN pad's display
  bool beeper_on = true;
  struct Beep {
    std::uint32_t ms;
    std::uint64_t at_ms;  // loop time
  };
  std::vector<Beep> beeps;
  bool listening = false;
  std::deque<std::string> keys;  // pressed in order, one per listen
  std::string pinpad_firmware = "ID TECH SmartPIN L100 Firmware V1.00.010";
  std::string pinpad_model = "L100";
  std::string pinpad_serial = "PP00012345";
  int pinpad_reboots = 0;

  // EMV: the response codes of the next steps, the display requests (whole 27 46 B0 messages)
  // sent ahead of the next start result, and what the reader received.
  std::uint16_t start_code = 0x0010;
  std::uint16_t continue_code = 0x0004;
  std::uint16_t complete_code = 0x0002;
  std::optional<std::uint16_t> cancel_nak;
  std::vector<Bytes> display_requests;
  bool start_pending = false;  // a start waits for the card
  std::vector<Bytes> emv_bodies;  // the bodies of the start, continue and complete commands

  // Pairing: the NAK the next pairings get (9061, 9062), none to pair.
  std::optional<std::uint16_t> pair_nak;

  // EMV load: what the load commands brought, decoded. A clear of what is empty already is
  // NAKed as the reader does (F204 keys, F201 terminal, F200 AIDs).
  struct Capk {
    std::string rid, index, checksum, exponent, modulus;  // hex
  };
  struct Tlv {
    std::string tag, value;  // hex
  };
  struct Aid {
    std::string aid;  // hex
    std::vector<Tlv> tlvs;
  };
  std::vector<Capk> capks;
  std::optional<std::uint8_t> term_config;  // the major configuration byte of "72468803"
  std::vector<Tlv> terminal;                // also read back by "72460201"
  std::vector<Aid> aids;

  // PIN entry ("7646AE"): answered key_delay_ms after the request; the next key "cancel" (taken
  // from `keys`) answers mode 0, anything else mode 1 with the KSN and the PIN block below.
  std::string pin_ksn = "FFFF9876543210E00002";
  std::string pin_block = "1A2B3C4D5E6F7081";
  std::vector<Bytes> pin_bodies;
  bool pin_pending = false;
  // Numeric entry ("75462200"): acknowledged, then key_delay_ms later the digits as a count
  // byte and packed digits (hex digits, so a test can put a filler F among them).
  std::string input_digits = "5551234567";
  std::vector<Bytes> input_commands;  // after the command bytes: the two entry bytes and the prompt

  // Firmware update (type 72 for the K21 hub, 76 for the MAXQ1050): the start's version text,
  // size and target, the blocks as they came, and the image once finished.
  struct Firmware {
    std::uint8_t type = 0;
    std::string version;
    std::uint32_t size = 0;
    std::vector<std::size_t> block_sizes;
    Bytes received;
    bool finished = false;
  };
  std::optional<Firmware> firmware;
  std::vector<Firmware> updates;  // finished updates, oldest first
  std::string firmware_out_path;  // the program writes each finished image here

  std::uint64_t key_delay_ms = 1000;
  std::uint64_t key_timeout_ms = 60000;
  std::uint64_t insert_delay_ms = 1000;
  std::uint64_t remove_delay_ms = 2000;
  std::uint64_t reboot_ms = 2000;

  // ---- Replies, for rigs that change one ----

  // The version fields of "764621" (extended false) or "764623".
  std::vector<Bytes> version_fields(bool extended) const;
  // header, u16 length of the rest, then each field with its u16 length.
  static Bytes fields_reply(std::span<const std::uint8_t> header, const std::vector<Bytes>& fields);

  // ---- What the commands do to it ----

  void start_listening();
  void stop_listening();
  // The start's result (with its display requests ahead of it) goes out.
  void answer_start();
  // A status request: the customer may dip now.
  void polled();
  // The host asked for the stripe data: with the slot empty, this customer is done and the next
  // one may dip.
  void card_data_asked();
  // The reader restarts a moment after it acknowledged.
  void warm_reset();
  // A PIN request waits for the card holder; a cancel ends it unanswered.
  void request_pin();
  void cancel_pin();
  void request_input();
  Sim& sim() { return sim_; }

private:
  void send_key(const Bytes& payload);

  Sim& sim_;
  base::Timer key_timer_;
  base::Timer card_timer_;
  base::Timer reboot_timer_;
  base::Timer pin_timer_;
  base::Timer input_timer_;
  std::uint64_t last_poll_ms_ = 0;
  bool polled_ = false;
  bool dipping_ = false;  // the customer is about to put the card in or take it out
  bool armed_ = true;     // a customer is waiting to dip
};

// The Spectrum Pro state of a simulated reader (made on first use).
SpectrumPro& spectrum_pro(Sim& sim);

}  // namespace idtechsim
