// The service's vocabulary: the words of the POS protocol and of the INI as enumerations and
// bit sets, with their conversions. Name look-ups ignore case; value look-ups compare exactly.
// The tables themselves are in service/core/vocab_tables.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/core/gui.h"

// ---- Result codes, sent as v_errorcode -------------------------------------------------------

enum class v_errcode_t : int {
  FAILURE = 0,
  SUCCESS = 1,
  MISSING_PARAM = 2,
  INVALID_PARAM = 3,
  PENDING_TRAN = 4,
  UID_NOT_FOUND = 5,
  NONFINANCIAL = 6,
  INVALID_USE = 7,
  INTERNAL_ERROR = 8,
  PERMISSION_ERROR = 9,
  TREVALA_ERROR = 10,
  DEVICE_INUSE = 11,
  DEVICE_ERROR = 12,
  BAD_READ = 13,
  MAC_FAILURE = 14,
  EMV_CARD_DENY = 15,
  EMV_CARD_REMOVED = 16,
  CARD_NOT_SUPPORTED = 17,
  DEVICE_NOT_LOADED = 18,
  FALLBACK_NOTALLOWED = 19,
  CANCELED = 20,
  TIMEOUT = 21,
  FAILURE_CLOSE = 22,  // sent as "FAILURE" too; the device is closed after it
  INI_CANNOT_FIND = 23,
  INI_CANNOT_READ = 24,
  INI_CANNOT_WRITE = 25,
  INI_CANNOT_PARSE = 26,
  INI_INVALID_PARAM = 27,
};

// The name sent as v_errorcode; none for a value outside the table.
std::optional<std::string_view> v_errcode_from_enum(v_errcode_t code);

// ---- Request status, sent as v_status and kept as the status code of every state -------------

// In the CARD_ names, I is insert (contact chip), S swipe and T tap (contactless).
enum class v_status_t : int {
  WORKING = 0,
  CARD = 1,
  CARD_IST = 2,
  CARD_IT = 3,
  CARD_IS = 4,
  CARD_ST = 5,
  CARD_I = 6,
  CARD_S = 7,
  CARD_T = 8,
  EMVFLOW = 9,
  KEYED = 10,
  PIN = 11,
  CARDCLASS = 12,
  TIP = 13,
  CASHBACK = 14,
  SIGNATURE = 15,
  EMVCOMPLETE = 16,
  CONFIRM = 17,
  CONFIRMAMOUNT = 18,
  CONFIRMFOOD = 19,
  CONFIRMRETRY = 20,
  INPUT = 21,
  TREVALA = 22,
  REMOVECARD = 23,
  REVERSAL = 24,
  DEVICELOAD = 25,
  DEVICEPRINT = 26,
  DEVICEOPEN = 27,
  DEVICECLOSE = 28,
  DEVICEREBOOT = 29,
  CANCEL = 30,
};

// The name sent as v_status; "WORKING" for a value outside the table.
std::string_view v_status_from_enum(v_status_t status);

// Card interface bits as the device library counts them.
inline constexpr unsigned V_INTERFACE_SWIPE = 0x1;
inline constexpr unsigned V_INTERFACE_INSERT = 0x2;
inline constexpr unsigned V_INTERFACE_TAP = 0x4;

// The CARD_ status that names the offered interfaces; CARD for 0 or a value above 7.
v_status_t v_status_card_from_interfaces(unsigned interfaces);
// The status line of a card status: "Requesting card swipe or tap" ...; "Working..." otherwise.
std::string_view v_status_card_status_to_str(v_status_t status);

// ---- Actions (v_action): a request carries one; the record keeps its bit ----------------------

enum v_action_t : std::uint32_t {
  V_ACTION_NONE = 0,
  V_ACTION_TXNREQUEST = 0x1,
  V_ACTION_TXNSTART = 0x2,
  V_ACTION_TXNFINISH = 0x4,
  V_ACTION_CARDREQUEST = 0x8,
  V_ACTION_PASSTHROUGH = 0x10,
  V_ACTION_PASSTHROUGHMAC = 0x20,
  V_ACTION_DEVICELOAD = 0x40,
  V_ACTION_DEVICEINFO = 0x80,
  V_ACTION_DEVICEUPLOAD = 0x100,
  V_ACTION_DEVICEPRINT = 0x200,
  V_ACTION_DEVICEREBOOT = 0x400,
  V_ACTION_DEVICEPOLEMSG = 0x800,
  V_ACTION_REQSIGNATURE = 0x1000,
  V_ACTION_REQCONFIRM = 0x2000,
  V_ACTION_REQINPUT = 0x4000,
  V_ACTION_STATUS = 0x8000,
  V_ACTION_CANCEL = 0x10000,
  V_ACTION_PING = 0x20000,
  V_ACTION_VERSION = 0x40000,
  V_ACTION_MODIFYCONFIG = 0x80000,
  V_ACTION_SHUTDOWN = 0x100000,
  V_ACTION_HIDLIST = 0x200000,
  V_ACTION_USBLIST = 0x400000,
  V_ACTION_SERIALLIST = 0x800000,
  V_ACTION_BLUETOOTHLIST = 0x1000000,
  V_ACTION_DEVICETYPES = 0x2000000,
};

// The bit of an action word ("TxnRequest" is txnrequest); V_ACTION_NONE for empty or unknown.
v_action_t v_action_from_str(std::string_view word);

// Whether a request with this action may be canceled while it runs: the transactions, the
// device requests and the stand-alone prompts; not devicepolemsg and not the immediate actions.
// (A record that is already canceling is not cancelable either; the record checks that.)
bool v_action_is_cancelable(v_action_t action);

// ---- Request flags (v_flags), words joined with "|" -------------------------------------------

using v_flags_t = std::uint32_t;
inline constexpr v_flags_t V_FLAGS_ERROR = 0;       // the list did not parse
inline constexpr v_flags_t V_FLAGS_NOT_GIVEN = 0x2;  // empty text or empty list
inline constexpr v_flags_t V_FLAG_DEVICEONLY = 0x4;
inline constexpr v_flags_t V_FLAG_GUIONLY = 0x8;
inline constexpr v_flags_t V_FLAG_KEY = 0x10;
inline constexpr v_flags_t V_FLAG_AVS = 0x20;
inline constexpr v_flags_t V_FLAG_CVV = 0x40;
inline constexpr v_flags_t V_FLAG_GIFTPIN = 0x80;
inline constexpr v_flags_t V_FLAG_ENCRYPTEDONLY = 0x100;
inline constexpr v_flags_t V_FLAG_NOTIP = 0x200;
inline constexpr v_flags_t V_FLAG_NOCASHBACK = 0x400;
inline constexpr v_flags_t V_FLAG_NOCONFIRM = 0x800;
inline constexpr v_flags_t V_FLAG_NOSIGNATURE = 0x1000;
inline constexpr v_flags_t V_FLAG_DELAYRESPONSE = 0x2000;

// The bit of one flag word; 0 for empty or unknown.
v_flags_t v_flag_from_str(std::string_view word);

// Parses a v_flags list. V_FLAGS_NOT_GIVEN for an empty text or a list of no words; on the
// first unknown word V_FLAGS_ERROR with "unrecognized flag: <word>" in `error`.
v_flags_t v_parse_flags(std::string_view text, std::string& error);

// ---- INI word lists (unknown words are skipped, an empty value gives 0) -----------------------

// vantrel/guimode: normal 0, touchscreen 1, fullscreen 2, or-ed.
v_gui_mode_t v_parse_gui_mode(std::string_view value);

// vantrel/serialquirks: the serial flags handed to the device library.
using v_serial_flags_t = std::uint32_t;
inline constexpr v_serial_flags_t V_SERIAL_IGNORE_TERMIOS_FAILURE = 0x1;
inline constexpr v_serial_flags_t V_SERIAL_NO_FLUSH_ON_CLOSE = 0x2;
inline constexpr v_serial_flags_t V_SERIAL_NO_RESTORE_ON_CLOSE = 0x4;
inline constexpr v_serial_flags_t V_SERIAL_ASYNC_TIMEOUT = 0x8;
inline constexpr v_serial_flags_t V_SERIAL_BUSY_POLLING = 0x10;
v_serial_flags_t v_parse_serial_flags(std::string_view value);

// vantrel/unsupportedcard: which requests may return an unsupported card to the POS.
inline constexpr unsigned V_UNSUPPORTEDCARD_TXNREQ = 0x1;
inline constexpr unsigned V_UNSUPPORTEDCARD_CARDREQ = 0x2;
// A true value (base::is_true) gives both bits; otherwise the words "txnreq" and "cardreq".
unsigned v_unsupportedcard_req_type(std::string_view value);

// ---- Card classes (v_cardclass and the merchant's card classes) --------------------------------

using v_cardclass_t = std::uint32_t;
inline constexpr v_cardclass_t V_CARDCLASS_CREDIT = 0x2;
inline constexpr v_cardclass_t V_CARDCLASS_DEBIT = 0x4;
inline constexpr v_cardclass_t V_CARDCLASS_OTHERDEBIT = 0x8;  // always together with DEBIT
inline constexpr v_cardclass_t V_CARDCLASS_EBTFS = 0x10;
inline constexpr v_cardclass_t V_CARDCLASS_EBTCB = 0x20;
inline constexpr v_cardclass_t V_CARDCLASS_GIFT = 0x40;
inline constexpr v_cardclass_t V_CARDCLASS_INTERAC = 0x80;

// The class named by a v_cardclass word ("credit" ... "interac"); 0 for empty or unknown.
v_cardclass_t v_cardclass_from_str(std::string_view word);
// 0 is "UNKNOWN"; a value with bit 0x1 has no name; otherwise the name of its first class.
std::optional<std::string_view> v_cardclass_to_str(v_cardclass_t cardclass);

// The card type printed on receipts, from the best card type text known (the reply's cardtype,
// else the payment server's, else the card brand) and the card class; empty when there is none.
std::string v_cardtype_str(std::string_view cardtype, v_cardclass_t cardclass);

// ---- Card reject reasons and flow flags --------------------------------------------------------

// Why the card of a card status was refused (v_txn_t::reject_reason), as status requests report it.
enum class v_cardreject_reason_t : int {
  NONE = 0,  // none reported
  BAD_SWIPE = 1,
  BAD_TAP = 2,
  BAD_INSERT = 3,
  CHIP_CARD_SWIPED = 4,
  OVER_TRAN_LIMIT_TAP = 5,
  RETRY = 6,
  UNSUPPORTED_CARD = 7,
};

// 1 "BAD_SWIPE" ... 7 "UNSUPPORTED_CARD"; none for any other value.
std::optional<std::string_view> v_cardreject_reason_to_str(v_cardreject_reason_t reason);

using v_flowflags_t = std::uint32_t;
inline constexpr v_flowflags_t V_FLOWFLAG_SIGCAPTURED = 0x1;
inline constexpr v_flowflags_t V_FLOWFLAG_REVERSED = 0x2;
// The names of the set bits joined with "|", in table order; empty for none.
std::string v_flowflags_to_str(v_flowflags_t flags);

// ---- Display language and log ids ---------------------------------------------------------------

// The device library's language (0 English, 1 Spanish, 2 French) for the first language text
// given and not empty, in the order: reply, card data, request. "fr" and "es" in any case.
int v_get_display_language(const std::string* reply_language, const std::string* card_language,
                           const std::string* request_language);

// Log-id types of the logging hooks: 0 "NONE", 1 "SYS", 2 "CONN", 3 "K_CONN", 4 "TRAN"; "-" else.
std::string_view v_logging_logid_type_to_str(int type);
