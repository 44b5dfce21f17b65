// The Augusta personality: a stripe and contact chip reader without PIN pad or display, over USB
// HID. Commands are whole hex texts (no length field); a reply is ACK 06 and its data (06 alone
// for an empty response) or NAK 15 and the code.
//
//   784602         serial number, or NAK 6A01 while an EMV transaction is open
//   7831           firmware text ("ID TECH Augusta FW USB-HID V1.01.020", or --firmware)
//   784620         model number; 72460802 EMV kernel text ("EMV Common L2 V1.10.037")
//   72460201       terminal data: NAK F201 while none is loaded, else a u16 little-endian count of
//                  TLVs and the TLVs (9F4E: the load id)
//   725301290130   quick chip off; 724620 ... the bezel LED (01 on, 0201F4 blink, 000000 off);
//                  785301110801/00 ... the stripe reader's LED taken / given back;
//                  785301500806 YYMMDDhhmmss 00 the clock; 784649 restart (ACK, then away 2 s)
//   7353011A0132   stripe buffer on; 7346500130 arm, 7346500132 disarm; 7346510130 poll: NAK 8500
//                  until a card was swiped while armed, then its record (the record's type byte
//                  first, no ACK)
//   72460501       EMV start: 06 at once; then the display requests queued for it ('I' 'r' 01
//                  messages), then the result once a card is in: 06, the code (2 bytes), the mode
//                  byte (00) and the chip TLVs; or for a swiped card 06, code 0011, 06, one byte
//                  and the stripe record
//   72460502/03    EMV continue / complete: 06 at once, then 06, the code, one byte, TLVs
//   724606         EMV cancel; 724624 card status: 06 and one byte, 02 with a card in the slot
//   72460404/03    CAPKs cleared (NAK F204 without any) / one loaded (RID, index, ... then 0000)
//   72460202/03    terminal data cleared (NAK F201 without) / loaded (u16 count, TLVs)
//   7253012801xx   the terminal configuration (LOA byte 31-35)
//   72460104/03    AIDs cleared (NAK F200 without any) / one loaded
//   78467A495246570000000000000000  firmware update: 06, then it restarts into its bootloader,
//                  a HID device with the serial number "Bootloader0001", which answers 784601 with
//                  its 28-byte status ("Bootloader FW ", a space, "V1.00.2", the block size as u16
//                  little-endian, 4 bytes 00) and takes the blocks: 42 00 000000 + 256 bytes and
//                  42 01 000000 + 256 (headers), 42 + address (u32 little-endian) + block size
//                  bytes, 42 FFFFFFFF + 256 (footer). A block out of order or of the wrong size is
//                  NAKed 5036; after the footer it restarts under its own serial number.
#pragma once

#include "idtech_sim.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace idtechsim {

class Augusta : public Sim::ModelState {
public:
  explicit Augusta(Sim& sim);

  // ---- The customer ----

  void insert_card();
  void remove_card();
  // A swipe of the configured card: read when the reader is armed, else lost.
  void swipe();
  // With a card and --swipe / --insert: the customer swipes (or inserts, for an EMV start)
  // swipe_delay_ms / insert_delay_ms after the reader began to wait.
  void customer_waits();

  // ---- What it holds ----

  bool card_in = false;
  bool armed = false;
  bool msr_buffer = false;
  std::optional<Bytes> swipe_record;  // read while armed, not yet polled
  bool emv_open = false;
  std::string icc_led = "off";  // "on", "blink", "off"
  bool msr_led_taken = false;
  std::string clock;            // YYMMDDhhmmss as last set
  std::string model = "IDAU-1300";
  std::string kernel = "EMV Common L2 V1.10.037";
  int reboots = 0;

  // EMV: the response codes of the next steps, the display requests sent ahead of the next start
  // result, and what the reader received.
  std::uint16_t start_code = 0x0010;
  std::uint16_t continue_code = 0x0004;
  std::uint16_t complete_code = 0x0000;
  bool start_swiped = false;       // the start's result is a swipe of the card
  std::vector<Bytes> display_requests;
  bool start_pending = false;      // a start waits for the card
  std::vector<Bytes> emv_bodies;   // start, continue and complete bodies

  // Load data as received.
  std::vector<Bytes> capks;           // each record as sent (without the trailing 0000)
  std::vector<Bytes> aids;
  std::vector<Bytes> terminal_tlvs;   // the terminal configuration's TLVs, each whole
  std::optional<std::uint8_t> loa;

  // Firmware update.
  bool bootloader = false;
  std::uint32_t block_size = 1024;
  std::vector<Bytes> blocks;  // as received, after the 42
  std::string bootloader_serial = "Bootloader0001";

  std::uint64_t insert_delay_ms = 1000;
  std::uint64_t swipe_delay_ms = 1000;
  std::uint64_t reboot_ms = 2000;
  std::uint64_t restart_delay_ms = 100;  // from the ACK to the restart

  // ---- What the commands do to it ----

  void start_emv();
  void answer_start();
  // The reader restarts: as `serial` on HID.
  void restart(std::string serial);
  Sim& sim() { return sim_; }

private:
  Sim& sim_;
  base::Timer customer_timer_;
  base::Timer restart_timer_;
  std::string restart_serial_;
};

Augusta& augusta(Sim& sim);

// A display request as the reader sends it: 'I' 'r' 01, a u16 little-endian length of the rest,
// the mode (1 menu, 2 prompt, 3 message, 8 language menu, 16 clear), an empty keypad time-out
// field, an empty language field and the display field: one line per message code (line number
// with bit 7 set, the code, 1C).
Bytes output_message(std::uint8_t mode, const std::vector<std::uint8_t>& codes);

}  // namespace idtechsim
