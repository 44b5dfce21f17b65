// The ID TECH Spectrum Pro driver (device type 4): a dip reader (chip and stripe) reached over
// USB HID or a serial line, with an optional PIN pad behind it that the reader passes commands
// through to.
//
// The driver runs its own messenger (idtech_messenger.h) over the device's read buffer; every
// flow is a state machine that the slots install. Its pieces:
//   spectrum_pro_driver.cpp       record, create, slots, state clearing, the three driver timers
//   spectrum_pro_request.cpp      standard request and reply states, headers and fields, key
//                                 presses, display output messages
//   spectrum_pro_lines.cpp        the 4 x 20 display lines
//   spectrum_pro_prompt_table.cpp the enciphered prompts of numeric input
// and the flows, spectrum_pro_flow_<what they are about>.cpp:
//   PIN pad blocks (shared parts in spectrum_pro_pinpad.h): passthrough, display, beeper,
//     listen (and the key presses), stop_listening, pinpad_pair
//   session   open, session start and end, reader status, close, reboot
//   card      swipe, insert wait, card removal
//   emv       EMV start, continue, complete, begin and cancel
//   load      EMV load and the PIN pad pairing after it
//   firmware  firmware update of either processor
//   the questions to the card holder: pin; and on the PIN pad (spectrum_pro_pinpad.h) input,
//     confirm, menu (with the card class and amount menus)
//
// Commands are hex text. A reader command (type byte, 46, sub-command bytes) goes out as the
// standard request: command, body length (u16 little-endian) and body. Its reply starts with
// ACK 06 and the reply header: the type byte with its hex digits swapped (72 -> 27, 76 -> 67,
// 75 -> 57), 46, and the sub-command bytes as the id.
#pragma once

#include "base/cursor.h"
#include "base/dict.h"
#include "base/state_machine_def.h"
#include "base/timer.h"
#include "libnorvik/core/kd_dev.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/idtech/idtech_messenger.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// ---- Driver data ----

struct KD_spectrum_pro_t : KD_driver_data_t {
  explicit KD_spectrum_pro_t(KD_dev_t& dev);

  // What the session learned of the reader and its PIN pad: "device_manuf", "device_encryption",
  // "device_fwver", "device_app", "device_appver", "device_model", "serialnum", "device_kernver",
  // "loadid", "pinpad_status", "pinpad_fwver", "pinpad_modelnum", "pinpad_serialnum". Lives as
  // long as the device: "serialnum" outlives reconnects, which is what finds a swapped reader.
  base::Dict info{false};
  std::unique_ptr<KD_messaging_idtech_t> messenger;  // 3 resends, 500 ms apart
  // Each runs the current flow when it fires; operation ends stop all three.
  base::Timer poll_timer;
  base::Timer overall_timer;
  base::Timer force_delay_timer;
  std::uint32_t poll_misses = 0;  // status polls in a row without a usable reply
  // From the last reader status.
  bool pinpad_connected = false;
  bool pinpad_paired = false;
  bool mag_data = false;
};

// The record of a Spectrum Pro device; nullptr for no device or another driver's.
KD_spectrum_pro_t* KD_spectrum_pro(KD_dev_t* dev);
// The same for a device the driver runs a flow on, which always has one.
inline KD_spectrum_pro_t& sp_of(KD_dev_t* dev) { return *KD_spectrum_pro(dev); }
std::unique_ptr<KD_spectrum_pro_t> KD_spectrum_pro_data_create(KD_dev_t* dev);
void KD_spectrum_pro_data_destroy(KD_dev_t* dev);

// The driver's create function (the type-4 row of kd_driver.cpp). Always true.
bool KD_dev_create_spectrum_pro(KD_dev_t* dev);

// ---- Operation arguments (keys of the device's store) ----

enum KD_sp_key_t : std::uint64_t {
  KD_SP_KEY_TRANTYPE = 1,         // u64 KD_trantype_t
  KD_SP_KEY_EMV_STARTED = 2,      // bool: an EMV transaction runs on the reader
  KD_SP_KEY_ICC_DATA = 3,         // text: ICC data of the started transaction
  KD_SP_KEY_FW_NAME = 5,          // text: firmware file name, upper-cased
  KD_SP_KEY_FW_IMAGE = 6,         // bytes
  KD_SP_KEY_FW_COMMAND = 7,       // text: "72" or "76"
  KD_SP_KEY_FW_REPLY = 8,         // u64: 0x27 or 0x67
  KD_SP_KEY_FW_BYTES_SENT = 9,    // u64
  KD_SP_KEY_FW_BLOCKS_SENT = 10,  // u64
  KD_SP_KEY_CARD_SEATED = 11,     // bool, from the last reader status
  KD_SP_KEY_CARD_INSERTED = 12,   // bool, from the last reader status
  KD_SP_KEY_SCHEME = 13,          // text: encryption scheme name of the last swipe
  KD_SP_KEY_FALLBACK = 14,        // bool: the last swipe fell back from the chip
  KD_SP_KEY_AMOUNT = 15,          // u64, hundredths
  KD_SP_KEY_INTERFACES = 16,      // u64 KD_interface_t bits
  KD_SP_KEY_CARD_WAIT = 17,       // i64 ms
  KD_SP_KEY_LOAD_RID = 18,        // u64 load loop positions
  KD_SP_KEY_LOAD_CAPK = 19,
  KD_SP_KEY_LOAD_AID = 20,
  KD_SP_KEY_ICC_RESPONSE = 21,    // text: the host's ICC TLV
  KD_SP_KEY_OFFLINE = 22,         // bool: the host could not be reached
  KD_SP_KEY_CONFIRM_PROMPT = 23,  // text
  KD_SP_KEY_INPUT_TYPE = 24,      // u64 KD_input_type_t
  KD_SP_KEY_LISTENING = 25,       // bool: the PIN pad listens for a function key
  KD_SP_KEY_CARD_CLASSES = 26,    // u64 KD_cardclass_t bits
  KD_SP_KEY_MENU_CLASSES = 27,    // list: card class of each menu entry
  KD_SP_KEY_SELECT_KIND = 28,     // u64: 1 tip, 2 cashback
  KD_SP_KEY_PRESETS = 29,         // list of u64
  KD_SP_KEY_LINE1 = 30,           // text: display lines 1 to 4 are 30 to 33
  KD_SP_KEY_NEXT_LINE = 34,       // u64: index of the next line to send
  KD_SP_KEY_MENU_TEXTS = 37,      // list of text
  KD_SP_KEY_MENU_SELECTED = 38,   // u64
  KD_SP_KEY_MENU_FIRST = 39,      // u64
  KD_SP_KEY_MENU_TIMEOUT = 40,    // u64 ms
  KD_SP_KEY_BEEP_MS = 41,         // u64: single-beep duration
  KD_SP_KEY_TRIPLE_COUNT = 42,    // u64: triple beeps acknowledged
  KD_SP_KEY_END                   // one past the last key: stays last, so a clear reaches every key
};

inline constexpr std::uint64_t KD_SP_FIRST_KEY = KD_SP_KEY_TRANTYPE;
// A partial clear keeps the keys before it: the transaction.
inline constexpr std::uint64_t KD_SP_FIRST_PARTIAL_KEY = KD_SP_KEY_FW_NAME;
inline constexpr std::uint64_t KD_SP_LAST_KEY = KD_SP_KEY_END - 1;

// Removes the keys from KD_SP_FIRST_KEY (full) or from KD_SP_FIRST_PARTIAL_KEY up to KD_SP_LAST_KEY.
void KD_spectrum_pro_clear_state(KD_dev_t* dev, bool full);
// The PIN pad is connected and paired.
bool KD_spectrum_pro_supports_enc_pin(KD_dev_t* dev);
// The loas operation's CSV: two levels with a PIN pad connected, one without.
std::string_view KD_spectrum_pro_get_loas(KD_dev_t* dev);
// KD_caps_t bits by PIN pad state: 0x2F640 paired, 0x2F600 connected, 0x28000 none.
std::uint32_t KD_spectrum_pro_caps(KD_dev_t* dev);

// ---- Requests and replies (spectrum_pro_request.cpp) ----

// Reply types of the command types.
inline constexpr std::uint8_t KD_SP_REPLY_72 = 0x27;
inline constexpr std::uint8_t KD_SP_REPLY_76 = 0x67;
inline constexpr std::uint8_t KD_SP_REPLY_75 = 0x57;

// Drops the messages waiting in the input, noting what key presses say (a final key: the PIN
// pad stopped listening), then sends `command` with the body's length and the body (hex),
// with `resends` resends `interval_ms` apart (0: the messenger's interval stays) and starts the
// operation timeout when `timeout_ms` is not 0. Answers kNext.
int KD_spectrum_pro_send_standard_request_ex(KD_dev_t* dev, std::string_view command_hex, std::string_view body_hex,
                                             std::uint32_t resends, std::uint64_t interval_ms,
                                             std::uint64_t timeout_ms);
// 3 resends 500 ms apart, a 2000 ms timeout.
int KD_spectrum_pro_send_standard_request(KD_dev_t* dev, std::string_view command_hex,
                                          std::string_view body_hex = {});
// A command written whole (PIN pad, beeper, display, passthrough), without the length; the
// waiting input is drained first as above.
int KD_spectrum_pro_send_command(KD_dev_t* dev, std::string_view hex, std::uint32_t resends = 3,
                                 std::uint64_t interval_ms = 500, std::uint64_t timeout_ms = 2000);

// A reply taken from the input: the whole message and where its body starts (after the ACK
// byte; after the header too once it was checked).
struct KD_spectrum_pro_reply_t {
  base::Buffer message;
  std::size_t body = 0;
  std::uint16_t nak = 0;  // the code of an accepted NAK, 0 for an ACK
  base::Cursor cursor() const {
    base::Cursor in(message.bytes());
    in.skip(body);
    return in;
  }
};

// A reply came (or will not): the resends and the operation timeout stop.
void KD_spectrum_pro_stop_waiting(KD_dev_t* dev);
// Key presses of the PIN pad met while a reply is awaited are noted and dropped; the first
// other message is the reply, classified by KD_nga_handle_acknak_byte_ext. kWait while none
// came; kNext for an ACK or an accepted NAK; kError with the failure recorded. Resends and the
// operation timeout are left as they are.
int KD_spectrum_pro_take_reply(KD_dev_t* dev, const char* name, std::span<const std::uint16_t> accepted,
                               std::span<const std::uint16_t> final_codes, KD_spectrum_pro_reply_t& reply);
// The reply of a reply state: as above; on any outcome but a wait the resends and the operation
// timeout stop. An ACK must be followed by the header of `type` and `id`, else 16 "<name> failed:
// unexpected/malformed message header"; the reply's body then starts after it. An accepted NAK
// has no header.
int KD_spectrum_pro_receive_response(KD_dev_t* dev, std::uint8_t type, std::uint16_t id, const char* name,
                                     std::span<const std::uint16_t> accepted,
                                     std::span<const std::uint16_t> final_codes, KD_spectrum_pro_reply_t& reply);
// The same without a header (PIN pad replies).
int KD_spectrum_pro_receive_ack(KD_dev_t* dev, const char* name, KD_spectrum_pro_reply_t& reply);
// The standard reply states: the body is not looked at, or must be absent or of length 0
// ("<name> failed: expected empty message body, but it wasn't empty"); there an accepted NAK
// counts as success.
int KD_spectrum_pro_receive_response_ignore_body(KD_dev_t* dev, std::uint8_t type, std::uint16_t id,
                                                 const char* name, std::span<const std::uint16_t> accepted = {},
                                                 std::uint16_t* nak = nullptr);
int KD_spectrum_pro_receive_empty_response(KD_dev_t* dev, std::uint8_t type, std::uint16_t id, const char* name,
                                           std::span<const std::uint16_t> accepted = {});

// The reply header [type][46][id] (id one byte below 256, else two, high first): consumed
// when the input begins with it.
bool KD_spectrum_pro_consume_header(base::Cursor& in, std::uint8_t type, std::uint16_t id);
// One field: u16 little-endian length, then that many bytes. Nothing (no move) when either is
// missing.
std::optional<std::span<const std::uint8_t>> KD_spectrum_pro_parse_field(base::Cursor& in);
bool KD_spectrum_pro_consume_field(base::Cursor& in);

// Key presses of the PIN pad, read from a whole message without consuming it.
enum KD_spectrum_pro_button_t : int {
  KD_SP_BUTTON_NONE = 0,     // not a key press
  KD_SP_BUTTON_HEADER = 1,   // 06 W F P: the PIN pad listens
  KD_SP_BUTTON_TIMEOUT = 2,  // 15 81 00: no key came in the PIN pad's time
  KD_SP_BUTTON_F1 = 3,
  KD_SP_BUTTON_F2 = 4,
  KD_SP_BUTTON_F3 = 5,
  KD_SP_BUTTON_CANCEL = 6,
  KD_SP_BUTTON_CLEAR = 7,
  KD_SP_BUTTON_ENTER = 8,
  KD_SP_BUTTON_STAR = 9,
  KD_SP_BUTTON_HASH = 10,
  KD_SP_BUTTON_QUESTION = 11,
};
int KD_spectrum_pro_button_from_peek(std::span<const std::uint8_t> message);
std::string_view KD_spectrum_pro_button_to_string(int button);
// After a final code (2 to 11) the PIN pad no longer listens.
bool KD_spectrum_pro_button_is_final(int button);
// Notes a key press read from the input (key 25 and the log line of a dropped key press).
void KD_spectrum_pro_note_button(KD_dev_t* dev, int button);

// Kinds of KD_spectrum_pro_check_for_output_message: 0 menu, 1 prompt with a function key,
// 2 message, 3 language menu, 4 clear screen (the KD_idtech_display_t values), 5 malformed or
// unknown (16 recorded), 6 not a display output message (27 46 B0), the input untouched.
inline constexpr int KD_SP_OUTPUT_MALFORMED = 5;
inline constexpr int KD_SP_OUTPUT_NONE = 6;
int KD_spectrum_pro_check_for_output_message(KD_dev_t* dev, base::Cursor& in, const char* name,
                                             std::vector<std::uint32_t>& codes, std::vector<std::string>& texts);

// ---- Display lines (spectrum_pro_lines.cpp) ----

inline constexpr std::size_t KD_SP_LINE_WIDTH = 20;
inline constexpr std::size_t KD_SP_LINES = 4;

// The PIN pad's lines of `text`, broken at spaces into at most `max_lines` lines of 20
// characters. Whole: nothing when the text (or one of its words) does not fit. Truncated:
// a word longer than a line is broken, and what does not fit in the lines is dropped.
std::vector<std::string> KD_spectrum_pro_wrap(std::string_view text, std::size_t max_lines, bool truncate);
// Lays `text` out into the display keys from line 1, removing the lines after it; the count.
std::size_t KD_spectrum_pro_set_display_lines(KD_dev_t* dev, std::string_view text, bool truncate);
// Transaction type (key 1) and amount (key 15) as "PURCHASE $1.00" into the display keys,
// whole; the count (0 when it does not fit).
std::size_t KD_spectrum_pro_display_trantype_amount(KD_dev_t* dev);
// The card prompt: type and amount, a blank line when there is room, then message 85 (INSERT
// CARD) in the lines left. false with error 5 when a part does not fit.
bool KD_spectrum_pro_set_insert_prompt_lines(KD_dev_t* dev);
// A message alone, whole; false with 5 "<name> (\"<text>\") is empty or doesn't fit on screen".
bool KD_spectrum_pro_set_message_lines(KD_dev_t* dev, KD_msg_t id, const char* name);

// ---- PIN pad blocks (spectrum_pro_flow_*.cpp) ----
//
// Each block comes in two forms: one that turns passthrough on for itself and off again when it
// ends, however it ends, and one for use inside a flow that turned passthrough on already.

// Passthrough (spectrum_pro_flow_passthrough.cpp).
KD_flow_def_t KD_spectrum_pro_flow_enable_passthrough();
KD_flow_def_t KD_spectrum_pro_flow_disable_passthrough();
// Adds the sub-machine "Enable command passthrough" under `enable_id`, with a clean-up that
// turns passthrough off under `cleanup_id`.
void KD_spectrum_pro_add_passthrough_subm(Builder& builder, base::StateId enable_id, base::StateId cleanup_id);
// Pre callback: runs the sub-machine only with a PIN pad connected.
bool KD_spectrum_pro_allow_if_pinpad(KD_dev_t* dev, int* status, NextId* next);
// The screen (spectrum_pro_flow_display.cpp).
KD_flow_def_t KD_spectrum_pro_flow_message_display();  // lines from keys 30-33
KD_flow_def_t KD_spectrum_pro_flow_message_display_in_passthrough();
KD_flow_def_t KD_spectrum_pro_flow_message_clear();
KD_flow_def_t KD_spectrum_pro_flow_message_clear_in_passthrough();
// The beeper (spectrum_pro_flow_beeper.cpp).
KD_flow_def_t KD_spectrum_pro_flow_single_beep();  // key 41 ms, else 200 ms
KD_flow_def_t KD_spectrum_pro_flow_single_beep_in_passthrough();
KD_flow_def_t KD_spectrum_pro_flow_triple_beep();
KD_flow_def_t KD_spectrum_pro_flow_triple_beep_in_passthrough();
KD_flow_def_t KD_spectrum_pro_flow_enable_beeper();
KD_flow_def_t KD_spectrum_pro_flow_enable_beeper_in_passthrough();
KD_flow_def_t KD_spectrum_pro_flow_disable_beeper();
KD_flow_def_t KD_spectrum_pro_flow_disable_beeper_in_passthrough();
// Function keys (spectrum_pro_flow_listen.cpp, spectrum_pro_flow_stop_listening.cpp).
KD_flow_def_t KD_spectrum_pro_flow_start_listening_fkey();
KD_flow_def_t KD_spectrum_pro_flow_fkey_press_delay();
KD_flow_def_t KD_spectrum_pro_flow_stop_listening();
KD_flow_def_t KD_spectrum_pro_flow_stop_listening_in_passthrough();
// Pairing (spectrum_pro_flow_pinpad_pair.cpp).
KD_flow_def_t KD_spectrum_pro_flow_pinpad_pair();

// ---- Session (spectrum_pro_flow_session.cpp) ----

KD_flow_def_t KD_spectrum_pro_flow_open();
KD_flow_def_t KD_spectrum_pro_flow_open_reboot();
KD_flow_def_t KD_spectrum_pro_flow_close();
KD_flow_def_t KD_spectrum_pro_flow_start_session();
KD_flow_def_t KD_spectrum_pro_flow_end_session();
KD_flow_def_t KD_spectrum_pro_flow_reader_status();
KD_flow_def_t KD_spectrum_pro_flow_reboot();

// The reply of a session start or end (extended false: "764621") or of the extended version
// request ("764623"), from the header on, into the info dictionary. 1, or the failure's code
// (16, or 14 for another reader's serial number) with its text in `error`.
KD_result_t KD_spectrum_pro_parse_session(KD_dev_t* dev, base::Cursor& in, bool extended, std::string& error);
// The EMV kernel reply ("72460802") from the header on: "device_kernver"; 1 or 16 with the text.
KD_result_t KD_spectrum_pro_parse_kernel(KD_dev_t* dev, base::Cursor& in, std::string& error);
// The reader status reply ("764625") from the header on: keys 11 and 12 and the PIN pad and
// magnetic-data flags. 1 or 16 with the text.
KD_result_t KD_spectrum_pro_parse_reader_status(KD_dev_t* dev, base::Cursor& in, std::string& error);
// A PIN pad text reply (after the ACK): the text after `marker` when it holds it, else whole.
std::string KD_spectrum_pro_text_after(std::string_view text, std::string_view marker);

// ---- Card entry (spectrum_pro_flow_card.cpp) ----

KD_flow_def_t KD_spectrum_pro_flow_swipe();
KD_flow_def_t KD_spectrum_pro_flow_insert_poll();
// full false: the short form of the swipe; true: remove_card and the EMV cancel.
KD_flow_def_t KD_spectrum_pro_flow_remove_card(bool full);

// ---- EMV (spectrum_pro_flow_emv.cpp) ----

// Start: the insert prompt (with a PIN pad), then "72460501"; ends with key 2 set when the chip
// transaction needs its continue step, without it when the reader read a stripe.
KD_flow_def_t KD_spectrum_pro_flow_emv_start();
// Start, then continue when the start result asked for it.
KD_flow_def_t KD_spectrum_pro_flow_emv_begin();
KD_flow_def_t KD_spectrum_pro_flow_emv_continue();
KD_flow_def_t KD_spectrum_pro_flow_emv_complete();

KD_flow_def_t KD_spectrum_pro_flow_emv_cancel();
// A clean-up machine that runs the EMV cancel.
KD_flow_def_t KD_spectrum_pro_flow_emv_cancel_cleanup();

// ---- EMV load (spectrum_pro_flow_load.cpp) ----

// Clears and loads the CAPKs, the terminal and the AIDs from the device's load data, then pairs
// the PIN pad when the configuration takes PINs and it is not paired yet.
KD_flow_def_t KD_spectrum_pro_flow_load();
KD_flow_def_t KD_spectrum_pro_flow_load_clear_capks();
KD_flow_def_t KD_spectrum_pro_flow_load_capks();
KD_flow_def_t KD_spectrum_pro_flow_load_clear_terminal();
KD_flow_def_t KD_spectrum_pro_flow_load_terminal();
KD_flow_def_t KD_spectrum_pro_flow_load_clear_aids();
KD_flow_def_t KD_spectrum_pro_flow_load_aids();

// ---- Questions to the card holder (spectrum_pro_flow_pin.cpp, spectrum_pro_flow_input.cpp,
// spectrum_pro_flow_confirm.cpp, spectrum_pro_flow_menu.cpp, spectrum_pro_prompt_table.cpp) ----

// Result "ksn" and "pin" (hex); a failure after the request cancels it on the reader.
KD_flow_def_t KD_spectrum_pro_flow_pin();
// Result "input": the digits of the entry asked for by key 24.
KD_flow_def_t KD_spectrum_pro_flow_input();
// Result "confirmed" "yes" or "no" for the prompt of key 23.
KD_flow_def_t KD_spectrum_pro_flow_confirm();
// Key 38: the entry of key 37 the card holder selected.
KD_flow_def_t KD_spectrum_pro_flow_menu();
// Result "cardclass": one bit of key 26, asked in a menu when more than one is left.
KD_flow_def_t KD_spectrum_pro_flow_cardclass();
// Result "percent" (tip, key 28 = 1) or "amount" (cashback, 2; in hundredths) from the presets
// of key 29.
KD_flow_def_t KD_spectrum_pro_flow_select_amount();

// The PIN entry reply ("7646AE") from its header on: "ksn" and "pin" into the results; false
// with the failure recorded (19 "Cancelled" when the card holder cancelled).
bool KD_spectrum_pro_parse_pin_reply(KD_dev_t* dev, base::Cursor& in);

// The enciphered prompts of numeric entry: 0 "INVOICE NUMBER", 1 "PHONE NUMBER", 2 "AMOUNT",
// 3 "TIP AMOUNT", 4 "TIP PERCENT", 5 "CASHBACK AMOUNT", 6 "ZIP CODE"; the plain name, and the
// 80 hex digits for a language. Nothing for another index or language.
std::optional<std::string_view> KD_spectrum_pro_prompt_to_string(std::size_t prompt);
std::optional<std::string_view> KD_spectrum_pro_prompt_to_enchex(std::size_t prompt, KD_lang_t lang);

// ---- Firmware update (spectrum_pro_flow_firmware.cpp) ----

// The image of key 6 to the processor the name of key 5 picks ("SP K21 APP V..." or
// "SP MAX APP V...").
KD_flow_def_t KD_spectrum_pro_flow_update_fw();
// Appends the bytes as two hex digits each.
void buf_addbyteshex(std::string& out, std::span<const std::uint8_t> bytes);
