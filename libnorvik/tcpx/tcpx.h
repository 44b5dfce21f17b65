// The Ingenico TCPX driver: terminals that speak the TCPX command set over a serial line (7E1,
// 115200 baud), with the terminal's EMV kernel, VEGA, behind the same line.
//
// This header is the driver's frame: its data record, the key plan of the operation argument
// store, the create function of the TCPX row of the driver table, and what every flow uses.
// The message layer is tcpx_message.h, the VEGA transport kd_vega.h.
//
// Entry points (the operation slots) are one table (tcpx_entry_points.cpp): each checks the EMV
// state, clears the store (fully: KD_TCPX_FIRST_KEY to KD_TCPX_LAST_KEY; partly: from
// KD_TCPX_FIRST_OPERATION_KEY, keeping the EMV transaction's keys before it), stores its
// arguments and installs its flow. Every flow of the table is built, so KD_tcpx_fill_entry_slots
// fills every slot of the table; info, loas and get_loadid (tcpx_driver.cpp) answer at once.
#pragma once

#include "base/buffer.h"
#include "base/dict.h"
#include "base/timer.h"
#include "libnorvik/core/kd_dev.h"
#include "libnorvik/tcpx/tcpx_message.h"
#include "libnorvik/tcpx/kd_vega.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

// ---- Operation argument store ----

enum KD_tcpx_key_t : std::uint64_t {
  // EMV transaction state, kept by a partial clear.
  KD_TCPX_KEY_EMV_ACTIVE = 1,        // bool: an EMV transaction is in progress on VEGA
  KD_TCPX_KEY_TRANTYPE = 2,          // uint: KD_trantype_t
  KD_TCPX_KEY_AMOUNT = 3,            // uint: hundredths
  KD_TCPX_KEY_DEBIT = 4,             // bool: the card is a debit card
  KD_TCPX_KEY_CARD_INTERFACE = 5,    // uint: where the card was read (1 MSR, 2 contact, 4 contactless)
  KD_TCPX_KEY_AID = 6,               // text: AID of the card application in use
  KD_TCPX_KEY_CARD_ICC = 7,          // text: hex BER-TLV the EMV start gave ("icc"), for the continue
  // Per operation.
  KD_TCPX_KEY_INTERFACES = 9,        // uint: KD_interface_t bits the payment may use
  KD_TCPX_KEY_CARD_WAIT_MS = 10,     // int: card entry timeout (absent: none)
  KD_TCPX_KEY_HOST_ICC = 11,         // text: hex BER-TLV of the host's response
  KD_TCPX_KEY_HOST_UNREACHABLE = 12, // bool
  KD_TCPX_KEY_EMV_CODE = 13,         // uint: response code of VEGA's last EMV message (255: none)
  KD_TCPX_KEY_EMV_DATA = 14,         // object: data of VEGA's last EMV message (VEGA TLV)
  KD_TCPX_KEY_APP_LIST = 15,         // object: applications VEGA offers
  KD_TCPX_KEY_VEGA_DECLINED = 16,    // bool
  KD_TCPX_KEY_PIN_BYPASSED = 17,     // bool: offline PIN was bypassed
  KD_TCPX_KEY_PIN_ACCOUNT = 18,      // text: account number for PIN entry
  KD_TCPX_KEY_SESSION_REOPEN = 19,   // bool: a session reopen was tried
  KD_TCPX_KEY_INIT_IMAGE = 20,       // object: initialisation image still to send
  KD_TCPX_KEY_TIMESTAMP = 21,        // int: seconds since the epoch
  KD_TCPX_KEY_CARD_CLASSES = 22,     // uint: KD_cardclass_t bits to offer
  KD_TCPX_KEY_TEXT = 23,             // text: prompt or display text
  KD_TCPX_KEY_MENU_TITLE = 24,       // text
  KD_TCPX_KEY_MENU_ENTRIES = 25,     // object: entry texts
  KD_TCPX_KEY_MENU_VALUES = 26,      // object: entry values (absent: an entry's index is its value)
  KD_TCPX_KEY_MENU_CHOICE = 27,      // uint: the value chosen
  KD_TCPX_KEY_SUPPRESS_ERRORS = 28,  // bool: the cancel flow ignores error replies
  KD_TCPX_KEY_BITMAP = 29,           // uint: bitmap to display (0: the logo)
  KD_TCPX_KEY_BEEP_PENDING = 30,     // bool
  KD_TCPX_KEY_DISPLAY_PENDING = 31,  // bool
  KD_TCPX_KEY_REMOVE_SHOWN = 32,     // bool: the remove-card message is shown
  KD_TCPX_KEY_EMV_RELOADED = 33,     // bool: the EMV parameters were reloaded in this operation
  KD_TCPX_KEY_OTHER_KEYS = 34,       // uint: keys that only showed a prompt again, this operation
  KD_TCPX_KEY_VEGA_EXCHANGES = 35,   // uint: EMV packets VEGA acknowledged, this operation
  KD_TCPX_KEY_END                    // one past the last key: stays last, so a clear reaches every key
};

inline constexpr std::uint64_t KD_TCPX_FIRST_KEY = KD_TCPX_KEY_EMV_ACTIVE;
inline constexpr std::uint64_t KD_TCPX_FIRST_OPERATION_KEY = KD_TCPX_KEY_INTERFACES;  // a partial clear starts here
inline constexpr std::uint64_t KD_TCPX_LAST_KEY = KD_TCPX_KEY_END - 1;

// Bounds of one operation against a terminal that keeps answering: keys other than those a
// prompt waits for (each shows the prompt again), and EMV exchanges with VEGA (each answer of
// ours that VEGA acknowledged; a chip transaction takes about ten). Past them the operation
// fails with DEVICE_ERROR.
inline constexpr std::uint32_t KD_TCPX_MAX_OTHER_KEYS = 10;
inline constexpr std::uint32_t KD_TCPX_MAX_VEGA_EXCHANGES = 32;

// Counts one more of `key` (KD_TCPX_KEY_OTHER_KEYS or KD_TCPX_KEY_VEGA_EXCHANGES) in the store;
// false once the count passes `max`.
bool KD_tcpx_count(KD_dev_t* dev, KD_tcpx_key_t key, std::uint32_t max);

// The capability mask of a TCPX terminal: the generic mask without PIN entry (0x40).
inline constexpr std::uint32_t KD_TCPX_CAPS = 0x65201;

// ---- Driver data ----

struct KD_tcpx_data_t : KD_driver_data_t {
  explicit KD_tcpx_data_t(KD_dev_t& dev);

  // Members are freed in reverse order: the async queue first, the information last.
  base::Dict info;  // what the open flow learns: "serialnum", "device_model", "loadid", ...
  std::uint8_t in_seq_id = 0;                // sequence id of our next EMV packet to VEGA
  std::optional<std::uint8_t> out_seq_id;    // of VEGA's last EMV packet; none since the session opened
  base::Timer force_delay_timer;             // a flow's pause; its firing runs the flow
  base::Timer async_resend_timer;            // our EMV packet's resend interval
  std::uint64_t resend_interval_ms = KD_VEGA_RESEND_MS;
  std::uint32_t resend_count = 0;            // resends of the last EMV packet so far
  base::Buffer last_emv_command;             // the packed "F1" message, as on the wire
  std::deque<KD_tcpx_saved_msg_t> async_queue;
  std::optional<std::uint8_t> delivered_out_seq_id;  // VEGA's last EMV packet handed to a flow
  std::uint64_t app_version = 0;  // of the TCPX application, as the open flow read it (0: unknown)
  bool contactless = false;       // the terminal has a contactless reader
};

// The driver data of a TCPX device; nullptr for any other device.
KD_tcpx_data_t* KD_tcpx_data(KD_dev_t* dev);
const KD_tcpx_data_t* KD_tcpx_data(const KD_dev_t* dev);

// ---- Glue ----

// Fills the operation slots and the driver data of a new TCPX device (the core has already put
// the row's serial, reconnect and messaging settings on it).
bool KD_dev_create_tcpx(KD_dev_t* dev);

// Fills the slots of the entry table (tcpx_entry_points.cpp).
void KD_tcpx_fill_entry_slots(KD_dev_ops_t& ops);

// Removes the keys from KD_TCPX_FIRST_KEY (full) or from KD_TCPX_FIRST_OPERATION_KEY (partial) to
// KD_TCPX_LAST_KEY, and stops the operation timeout and both driver timers.
void KD_tcpx_clear_state(KD_dev_t* dev, bool full);

// Sets the result code and, for a non-empty format, "error" with the formatted text (logged as
// "TCPX error message: ..." at INFO).
void KD_tcpx_log_error(KD_dev_t* dev, KD_result_t result, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The unattended model ("device_model" "iUP250", any case).
bool KD_tcpx_is_unattended(const KD_dev_t* dev);
// The card application in use (key 6) is Interac's (AID beginning "A000000277", any case).
bool KD_vega_is_interac(const KD_dev_t* dev);

// Tests only: flow builder `build` (nullptr: the driver's own) serves the entry point named
// `slot` ("open", "payment_start", ...) on devices created from now on; false for an unknown
// name. Lets tests run the entry table's checks before the flows exist.
bool KD_tcpx_set_flow_for_test(std::string_view slot, KD_flow_def_t (*build)());
