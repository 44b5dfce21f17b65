// The TCPX flows: one builder per flow, each in a file named after it, and the parsers of the
// replies they read.
//
// A builder answers the flow's shared, immutable definition; the entry table (tcpx_entry_points.cpp)
// installs it as the operation's flow, and flows insert each other as sub-machines. A request
// state sends its command and starts the operation timeout (5000 ms unless the flow says
// otherwise); a receive state waits for the reply, stops the timeout and checks the reply's id
// and status. Replies are read by small pure functions of the data after their status byte, so
// that they can be tested and fuzzed on their own.
#pragma once

#include "base/buffer.h"
#include "libnorvik/core/kd_dev.h"
#include "libnorvik/core/kd_load.h"
#include "libnorvik/tcpx/kd_vega.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// ---- Flows ----

// Identifies the terminal and opens the VEGA session (tcpx_flow_open.cpp).
KD_flow_def_t KD_tcpx_flow_open();
KD_flow_def_t KD_tcpx_flow_open_reboot();  // versions and session only
// VEGA EMV session (tcpx_flow_session.cpp).
KD_flow_def_t KD_tcpx_flow_session_open();
KD_flow_def_t KD_tcpx_flow_session_close();
// Session close, card removal, blank screen, logo (tcpx_flow_close.cpp).
KD_flow_def_t KD_tcpx_flow_close();
// The load identifier in the terminal's data table (tcpx_flow_loadid.cpp).
KD_flow_def_t KD_tcpx_flow_get_loadid();
KD_flow_def_t KD_tcpx_flow_save_loadid();
// The EMV parameter load (tcpx_flow_load.cpp).
KD_flow_def_t KD_tcpx_flow_emv_load();
// Prompts (tcpx_flow_pin.cpp, tcpx_flow_menu.cpp, tcpx_flow_cardclass.cpp, tcpx_flow_confirm.cpp).
KD_flow_def_t KD_tcpx_flow_pin();
KD_flow_def_t KD_tcpx_flow_menu();
KD_flow_def_t KD_tcpx_flow_cardclass();
KD_flow_def_t KD_tcpx_flow_confirm();
// Screen (tcpx_flow_screen.cpp): text of key 23, a blank screen, bitmap of key 29.
KD_flow_def_t KD_tcpx_flow_display_message();
KD_flow_def_t KD_tcpx_flow_clear_screen();
KD_flow_def_t KD_tcpx_flow_display_image();
// Cancels (tcpx_flow_cancel.cpp): of a prompt or swipe, the same ignoring error replies, of a chip
// insert wait (not on the unattended model) and of a hybrid reader's wait (only there).
KD_flow_def_t KD_tcpx_flow_cancel();
KD_flow_def_t KD_tcpx_flow_cancel_ignore_errors();
KD_flow_def_t KD_tcpx_flow_cancel_insert();
KD_flow_def_t KD_tcpx_flow_cancel_hybrid();
// Housekeeping (tcpx_flow_datetime.cpp, tcpx_flow_reboot.cpp, tcpx_flow_remove_card.cpp).
KD_flow_def_t KD_tcpx_flow_set_datetime();
KD_flow_def_t KD_tcpx_flow_reboot();
KD_flow_def_t KD_tcpx_flow_remove_card();
// The sale: card entry (tcpx_flow_payment_start.cpp, with payment begin) and the EMV stages on VEGA
// (tcpx_flow_emv_start.cpp, tcpx_flow_emv_continue.cpp, tcpx_flow_emv_complete.cpp, tcpx_flow_emv_cancel.cpp).
KD_flow_def_t KD_tcpx_flow_payment_start();
KD_flow_def_t KD_tcpx_flow_payment_begin();
KD_flow_def_t KD_tcpx_flow_emv_contact_start();
KD_flow_def_t KD_tcpx_flow_emv_continue();
KD_flow_def_t KD_tcpx_flow_emv_complete();
KD_flow_def_t KD_tcpx_flow_emv_cancel();

// ---- Store objects of the menu flow (keys 25 and 26) ----

using KD_tcpx_menu_entries_t = std::vector<std::string>;
using KD_tcpx_menu_values_t = std::vector<std::uint64_t>;

// ---- Reply parsers: `data` is what follows the reply's status byte ----

// "51": a byte, then the serial number in 16 characters, spaces trimmed. The form with an inner
// space, "AAAAAA 000000BB", becomes "BBAAAAAA"; any other inner space is refused.
struct KD_tcpx_serial_t {
  std::string value;
  std::string given;        // as the terminal gave it, when it was normalised
  bool normalised = false;
  std::string error;        // the failure's text; empty on success
};
KD_tcpx_serial_t KD_tcpx_parse_serial(std::string_view data);

// "5D" "4": a byte, then fields separated by "/"; from the fourth on, each a component number and a
// version number (digits, any non-digits, digits).
struct KD_tcpx_versions_t {
  std::optional<std::string> kernel;  // "%02u.%02u" of the EMV kernel (component 3065)
  std::optional<std::string> app;     // of the TCPX application (component 829635)
  std::optional<std::uint64_t> app_version;
};
KD_tcpx_versions_t KD_tcpx_parse_versions(std::string_view data);

// "5D" "3": a byte, then the model.
std::string KD_tcpx_parse_model(std::string_view data);

// "5D" "5": with status "0" exactly two bytes, the second "C" when there is a contactless reader
// (nothing when the length is wrong); any other status: none.
std::optional<bool> KD_tcpx_parse_contactless(std::uint8_t status, std::string_view data);

// "60" "0": with status "0" or "2" a record of at least 300 bytes whose first 64 characters, up to
// the first zero byte, are the load identifier (nothing when it is shorter); any other status: none
// saved, an empty identifier.
std::optional<std::string> KD_tcpx_parse_loadid(std::uint8_t status, std::string_view data);

// "69": the PIN block, or the failure the status stands for.
struct KD_tcpx_pin_reply_t {
  KD_result_t result = KD_RESULT_SUCCESS;
  std::string error;  // the failure's text
  std::string pin;    // 16 characters of PIN block on success
  ~KD_tcpx_pin_reply_t();
};
KD_tcpx_pin_reply_t KD_tcpx_parse_pin(std::uint8_t status, std::string_view data);

// "6C": the value chosen (the entry's index from 0, or its value when the menu gave values), or
// the failure the status stands for.
struct KD_tcpx_menu_reply_t {
  KD_result_t result = KD_RESULT_SUCCESS;
  std::string error;
  std::uint64_t choice = 0;
};
KD_tcpx_menu_reply_t KD_tcpx_parse_menu(std::uint8_t status, std::string_view data);

// A swipe reply (card command 4, or 5 after its swipe status): "trackdata" ("%" track 1 "?" when
// track 1 is there and read, then ";" track 2 "?"), or the failure. Track data are wiped when the
// reply is freed.
struct KD_tcpx_swipe_t {
  KD_result_t result = KD_RESULT_SUCCESS;
  std::string error;
  std::string trackdata;
  ~KD_tcpx_swipe_t();
};
KD_tcpx_swipe_t KD_tcpx_parse_swipe(std::uint8_t status, std::string_view data);

// A chip insert reply (card command 7): the card is in (result SUCCESS), or the failure.
struct KD_tcpx_insert_t {
  KD_result_t result = KD_RESULT_SUCCESS;
  std::string error;
};
KD_tcpx_insert_t KD_tcpx_parse_insert(std::uint8_t status, std::string_view data);

// VEGA's application list: entries of a length byte and that many characters, empty ones
// skipped; nothing when an entry is cut short.
std::optional<std::vector<std::string>> KD_tcpx_parse_aid_list(std::string_view data);

// VEGA TLV data to standard hex BER-TLV, each tag logged under `label` with cardholder data
// masked; nothing when a tag does not parse.
std::optional<std::string> KD_tcpx_vega_tlv_to_std(KD_dev_t* dev, std::string_view data, std::string_view label);

// ---- The EMV exchange with VEGA (tcpx_emv.cpp) ----
// Every EMV stage sends a command, waits for VEGA's acknowledgement of it and then for VEGA's
// next message, which the stage dispatches on its service code.

inline constexpr std::uint64_t KD_TCPX_EMV_TIMEOUT_MS = 150000;

// The acknowledgement of our last command; on it, the operation timeout starts with `timeout_ms`.
int KD_tcpx_emv_receive_ack(KD_dev_t* dev, std::string_view name, std::uint64_t timeout_ms);
// VEGA's next EMV message, with its code also stored as key 13 and its data as key 14 (logged
// "Received SCODE = ..."). The operation timeout keeps running.
KD_vega_emv_read_t KD_tcpx_emv_receive(KD_dev_t* dev, std::string_view name);
// What a stage does with a stop code of VEGA's EMV_STOP_TRANSACTION.
enum class KD_tcpx_stop_t : std::uint8_t {
  fail,     // ends the stage with the row's result and text
  tags,     // the card's tags of the end of the stage, then success
  decline,  // the same, then "card declined"
  reload,   // the parameters are reloaded and the stage starts again
};
struct KD_tcpx_stop_row_t {
  std::uint8_t code;
  KD_tcpx_stop_t what;
  KD_result_t result;
  const char* text;
};
// Handles EMV_STOP_TRANSACTION: key 1 removed; a `fail` row (or, for a code no row has,
// `other_format` with the code, 16) ends the stage; otherwise answers 1 with the row's action.
int KD_tcpx_emv_stop(KD_dev_t* dev, std::span<const KD_tcpx_stop_row_t> rows, const char* other_format,
                     KD_tcpx_stop_t* what) __attribute__((format(printf, 3, 0)));
// The unexpected service code of key 13's message: 16 with its name and value.
int KD_tcpx_emv_unexpected(KD_dev_t* dev, std::uint8_t scode);
// Checks that VEGA's request came with response code 0xFF (16 "unexpected response code").
bool KD_tcpx_emv_request_code(KD_dev_t* dev);
// Answers EMV_GET_AMOUNT with the amount of key 3 (0 goes as 123).
int KD_tcpx_emv_send_amount(KD_dev_t* dev);
// The tags of key 14 merged into "icc" (each logged as "<label> - tag: ..."); `failure` when one
// does not parse; "card declined" (25) when VEGA declined (key 16).
int KD_tcpx_emv_stage_tags(KD_dev_t* dev, std::string_view label, const char* failure);
// Sets up the menu flow's keys: title, entries and (when given) values.
void KD_tcpx_set_menu(KD_dev_t* dev, std::string title, std::vector<std::string> entries,
                      std::optional<std::vector<std::uint64_t>> values);
// The card came by the chip reader (key 5).
bool KD_tcpx_card_is_contact(const KD_dev_t* dev);

// ---- The VEGA initialisation image (tcpx_init_image.cpp) ----

// The image of the load data (none: an image without RIDs and AIDs), or nothing with `error` set
// when a value cannot be written (not hex, wider than its field, an amount that is not a number).
// `log` (when given) receives the lines the load logs, in order.
std::optional<base::Buffer> KD_tcpx_init_image(const KD_load_t* ld, std::string* error,
                                               std::vector<std::string>* log = nullptr);

// The chunks of EMV_INIT: a flag byte (1: more follow, 0: the last) and at most 497 bytes.
inline constexpr std::size_t KD_TCPX_INIT_CHUNK = 497;

// ---- Steps the flows share (tcpx_steps.cpp) ----

inline constexpr std::uint64_t KD_TCPX_TIMEOUT_MS = 5000;

// Sends id + payload and starts the operation timeout; answers 1.
int KD_tcpx_request(KD_dev_t* dev, std::string_view id, std::string_view payload,
                    std::uint64_t timeout_ms = KD_TCPX_TIMEOUT_MS);

// The next generic reply for a receive state: 1 with its id, status and data (the operation
// timeout stopped), 5 while none came, 4 on a protocol error (already recorded under `name`).
struct KD_tcpx_reply_t {
  std::string id;
  std::uint8_t status = 0;
  base::Buffer data;
  bool is(std::string_view want_id, char want_status = '0') const {
    return id == want_id && status == static_cast<std::uint8_t>(want_status);
  }
};
int KD_tcpx_receive_reply(KD_dev_t* dev, std::string_view name, KD_tcpx_reply_t& reply);

// The same for a card reply: its command, status and data.
struct KD_tcpx_card_reply_t {
  std::uint8_t command = 0;
  std::uint8_t status = 0;
};
int KD_tcpx_receive_card_reply(KD_dev_t* dev, std::string_view name, KD_tcpx_card_reply_t& reply);

// A reply's status byte as a text shows it: "?" for a byte that does not print (a zero would end
// the text).
char KD_tcpx_status_char(std::uint8_t status);

// The message in the device's current language (empty for an id without text).
std::string KD_tcpx_message(const KD_dev_t* dev, KD_msg_t id);
