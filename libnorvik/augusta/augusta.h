// The ID TECH Augusta driver (device type 5): a card reader with a magnetic stripe and a contact
// chip slot, no PIN pad and no display, reached over USB HID only.
//
// The driver runs its own messenger (idtech_messenger.h) over the device's read buffer. Commands
// are whole hex texts; a reply is ACK 06 followed by its data, or NAK 15 and a code. Every flow is
// a state machine that a slot installs. Its pieces:
//   augusta_driver.cpp         record, create, slots, state clearing, the poll timer
//   augusta_request.cpp        standard request, empty response, display output messages
//   augusta_open.cpp           open and open after reboot, with the reply parsers
//   augusta_reboot.cpp         reboot
//   augusta_datetime.cpp       date and time
//   augusta_leds.cpp           the bezel LED and the stripe reader's LED
//   augusta_swipe.cpp          the swipe with its disarm clean-up
//   augusta_load.cpp           EMV configuration load
//   augusta_emv_start.cpp      EMV start and the one-step begin
//   augusta_emv_continue.cpp   EMV continue
//   augusta_emv_complete.cpp   EMV complete
//   augusta_emv_cancel.cpp     EMV cancel and the clean-up that runs it after a failed step
//   augusta_remove_card.cpp    waiting for the card to be taken out
//   augusta_firmware.cpp       firmware update through the bootloader
#pragma once

#include "base/cursor.h"
#include "base/dict.h"
#include "base/state_machine_def.h"
#include "base/timer.h"
#include "libnorvik/core/kd_dev.h"
#include "libnorvik/idtech/idtech_messenger.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// ---- Driver data ----

struct KD_augusta_t : KD_driver_data_t {
  explicit KD_augusta_t(KD_dev_t& dev);

  // "device_fwver", "device_kernver", "device_model", "serialnum", "loadid". Lives as long as the
  // device: "serialnum" outlives reconnects, which is what finds a swapped reader.
  base::Dict info{false};
  std::unique_ptr<KD_messaging_idtech_t> messenger;
  // Paces polls and LED waits; runs the current flow when it fires.
  base::Timer poll_timer;
  std::uint32_t poll_count = 0;  // failed polls in a row
  bool swipe_armed = false;      // the reader may still wait for a swipe
  bool no_datetime = false;      // the firmware has no settable clock
  // Firmware update: the reader's own connection text while the bootloader is addressed.
  bool bootloader_pending = false;
  std::string saved_conn;
  std::string fw_name;
  std::vector<std::uint8_t> fw_data;
};

// The record of an Augusta device; nullptr for no device or another driver's.
KD_augusta_t* KD_augusta(KD_dev_t* dev);
// The same for a device the driver runs a flow on, which always has one.
inline KD_augusta_t& aug_of(KD_dev_t* dev) { return *KD_augusta(dev); }
std::unique_ptr<KD_augusta_t> KD_augusta_data_create(KD_dev_t* dev);
void KD_augusta_data_destroy(KD_dev_t* dev);

// The driver's create function (the type-5 row of kd_driver.cpp). Always true.
bool KD_dev_create_augusta(KD_dev_t* dev);

// ---- Operation arguments (keys of the device's store) ----

enum KD_augusta_key_t : std::uint64_t {
  KD_AUGUSTA_KEY_TRANTYPE = 1,       // u64 KD_trantype_t
  KD_AUGUSTA_KEY_EMV_STARTED = 2,    // bool: an EMV transaction is open on the reader
  KD_AUGUSTA_KEY_ICC_DATA = 3,       // text: ICC data of the EMV start
  KD_AUGUSTA_KEY_FW_OFFSET = 4,      // u64: firmware file offset
  KD_AUGUSTA_KEY_FW_BLOCK = 5,       // i64: firmware block counter (-2, -1: headers)
  KD_AUGUSTA_KEY_FW_BLOCK_SIZE = 6,
  KD_AUGUSTA_KEY_FW_ADDRESS = 7,     // u64: address of the next data block
  KD_AUGUSTA_KEY_SCHEME = 9,         // text: encryption scheme of the swipe
  KD_AUGUSTA_KEY_FALLBACK = 10,      // bool: the swipe fell back from the chip
  KD_AUGUSTA_KEY_DATETIME = 11,      // i64 seconds since the epoch
  KD_AUGUSTA_KEY_AMOUNT = 12,        // u64 hundredths
  KD_AUGUSTA_KEY_INTERFACES = 13,    // u64 KD_interface_t bits
  KD_AUGUSTA_KEY_CARD_WAIT = 14,     // i64 ms
  KD_AUGUSTA_KEY_LOAD_RID = 15,      // u64 load loop positions
  KD_AUGUSTA_KEY_LOAD_CAPK = 16,
  KD_AUGUSTA_KEY_LOAD_AID = 17,
  KD_AUGUSTA_KEY_HOST_DATA = 18,     // text: ICC data of the host's answer
  KD_AUGUSTA_KEY_OFFLINE = 19,       // bool: the host could not be reached
  KD_AUGUSTA_KEY_LED_OFF_MS = 20,    // u64: wait after the bezel LED goes off
  KD_AUGUSTA_KEY_END                 // one past the last key: stays last, so a clear reaches every key
};

inline constexpr std::uint64_t KD_AUGUSTA_FIRST_KEY = KD_AUGUSTA_KEY_TRANTYPE;
// The keys before it outlive an operation's reset.
inline constexpr std::uint64_t KD_AUGUSTA_FIRST_OPERATION_KEY = KD_AUGUSTA_KEY_SCHEME;
inline constexpr std::uint64_t KD_AUGUSTA_LAST_KEY = KD_AUGUSTA_KEY_END - 1;

// Removes the keys from KD_AUGUSTA_FIRST_KEY (all) or from KD_AUGUSTA_FIRST_OPERATION_KEY up to
// KD_AUGUSTA_LAST_KEY; unless a bootloader switch is pending, also drops the saved connection
// text and the firmware file.
void KD_augusta_clear_state(KD_dev_t* dev, bool all);

// ---- Requests and replies (augusta_request.cpp) ----

// 3 resends 500 ms apart, the command through the messenger, a 2000 ms operation timeout.
int KD_augusta_send_standard_request(KD_dev_t* dev, std::string_view hex);
// The same with its own resends, interval and timeout (0: no timeout started).
int KD_augusta_send_request(KD_dev_t* dev, std::string_view hex, std::uint32_t resends, std::uint64_t interval_ms,
                            std::uint64_t timeout_ms);

// One reply taken from the input: the message and where its data start.
struct KD_augusta_reply_t {
  base::Buffer message;
  std::size_t body = 0;
  std::uint16_t nak = 0;  // the code of an accepted NAK; 0 for an ACK
  bool acked() const { return nak == 0; }
  base::Cursor cursor() const {
    base::Cursor in(message.bytes());
    in.skip(body);
    return in;
  }
};

// A reply came (or will not): the resends and the operation timeout stop.
void KD_augusta_stop_waiting(KD_dev_t* dev);
// Reads the reply and classifies it (KD_nga_handle_acknak_byte_ext). kWait while none came;
// otherwise the resends and the operation timeout stop and the outcome is answered: kNext for an
// ACK or an accepted NAK (`reply` holds it), kError with the failure recorded.
int KD_augusta_receive_reply(KD_dev_t* dev, const char* name, std::span<const std::uint16_t> accepted,
                             KD_augusta_reply_t& reply);
int KD_augusta_receive_empty_response(KD_dev_t* dev, const char* name, std::span<const std::uint16_t> accepted = {});

// The transaction steps after the start (augusta_emv_continue.cpp): the step's acknowledgement
// (then nothing is resent and the reader has 1500 ms for its result), and its result, display
// requests passed over (each gives the reader another 1500 ms). The result answers kNext with
// `in` after its ACK, over `message`.
int KD_augusta_receive_step_ack(KD_dev_t* dev, const char* name);
int KD_augusta_receive_step_result(KD_dev_t* dev, const char* name, base::Buffer& message, base::Cursor& in);

// Display output messages inside replies ('I' 'r' 01, a u16 length of the rest, the mode, the
// keypad time-out field, then the lines): 0 to 3 the mode's tag, 4 clear screen (lists emptied),
// 5 malformed or unknown (16 recorded), 6 not an output message (the cursor untouched).
inline constexpr int KD_AUGUSTA_OUTPUT_MALFORMED = 5;
inline constexpr int KD_AUGUSTA_OUTPUT_NONE = 6;
int KD_augusta_check_for_output_message(base::Cursor& reply, KD_dev_t* dev, const char* name,
                                        std::vector<std::uint32_t>& codes, std::vector<std::string>& texts);

// ---- Reply parsers (augusta_open.cpp) ----

// Each reads the data after the ACK into the info dictionary; 1, or the failure's result with
// its text (16 for an empty or malformed reply, 14 for another reader's serial number, with
// "serialnum_previous" and "serialnum" in the results).
KD_result_t KD_augusta_parse_firmware(KD_dev_t* dev, base::Cursor& in, std::string& error);
KD_result_t KD_augusta_parse_kernel(KD_dev_t* dev, base::Cursor& in, std::string& error);
KD_result_t KD_augusta_parse_model(KD_dev_t* dev, base::Cursor& in, std::string& error);
KD_result_t KD_augusta_parse_serial(KD_dev_t* dev, base::Cursor& in, std::string& error);
// The terminal data reply; a NAK F201 (nak true) stores an empty load id.
KD_result_t KD_augusta_parse_loadid(KD_dev_t* dev, base::Cursor& in, bool nak, std::string& error);

// ---- Flows ----

KD_flow_def_t KD_augusta_flow_open();
KD_flow_def_t KD_augusta_flow_open_reboot();
KD_flow_def_t KD_augusta_flow_reboot();
KD_flow_def_t KD_augusta_flow_set_datetime();

// LEDs: the chip slot's bezel LED and the stripe reader's LED.
KD_flow_def_t KD_augusta_flow_icc_led_on();
KD_flow_def_t KD_augusta_flow_icc_led_blink();
KD_flow_def_t KD_augusta_flow_icc_led_off(bool delay);
KD_flow_def_t KD_augusta_flow_msr_led_take();
KD_flow_def_t KD_augusta_flow_msr_led_release();

KD_flow_def_t KD_augusta_flow_swipe();
KD_flow_def_t KD_augusta_flow_load();

KD_flow_def_t KD_augusta_flow_emv_start();
KD_flow_def_t KD_augusta_flow_emv_begin();
KD_flow_def_t KD_augusta_flow_emv_continue();
KD_flow_def_t KD_augusta_flow_emv_complete();
KD_flow_def_t KD_augusta_flow_emv_cancel();
// Cancels the open transaction, tells the POS to take the card and waits until it is out.
KD_flow_def_t KD_augusta_flow_emv_cancel_cleanup();
KD_flow_def_t KD_augusta_flow_remove_card();

// ---- Firmware (augusta_firmware.cpp) ----

// Checks a firmware file; 1, or 5 with its text. `version` receives the version text.
KD_result_t KD_augusta_check_firmware_file(std::span<const std::uint8_t> file, std::string& error,
                                           std::string* version = nullptr);
// The bootloader's status (the data after the ACK): 1 with the block size, or 16 with its text.
KD_result_t KD_augusta_parse_bootloader_status(KD_dev_t* dev, base::Cursor& in, std::uint32_t& block_size,
                                               std::string& error);
KD_flow_def_t KD_augusta_flow_firmware_start();
KD_flow_def_t KD_augusta_flow_firmware_verify();
KD_flow_def_t KD_augusta_flow_firmware_resume();
// The auto-reboot callbacks of the switch into the bootloader.
KD_result_t KD_augusta_firmware_verify(KD_dev_t* dev);
KD_result_t KD_augusta_firmware_resume(KD_dev_t* dev);
