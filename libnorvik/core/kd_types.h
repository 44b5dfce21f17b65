// The vocabulary libnorvik shares with its drivers and callers: the result code of every
// operation and the enumerations of the public interface, with their text forms.
//
// Value enumerations take their enum type; bit sets (connections, interfaces, verify fields,
// card classes, log levels, capabilities) are plain std::uint32_t masks of the enum's bits.
// Every text function answers static text unless it returns std::string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// ---- Result codes ----

// Outcome of every operation. 1 SUCCESS is also the "accepted" answer of an operation start.
enum KD_result_t : std::uint32_t {
  KD_RESULT_NONE = 0,
  KD_RESULT_SUCCESS = 1,
  KD_RESULT_FUNCNOTSUPPORTED = 2,     // the driver has no slot for the operation
  KD_RESULT_CANNOTRUN = 3,
  KD_RESULT_VERSIONNOTSUPPORTED = 4,
  KD_RESULT_INVALIDUSE = 5,           // bad arguments, or no device / callback
  KD_RESULT_PARAMNOTSUPPORTED = 6,
  KD_RESULT_NOTFOUND = 7,
  KD_RESULT_OPRUNNING = 8,            // another operation is running on the device
  KD_RESULT_NOTOPEN = 9,
  KD_RESULT_ALREADYOPEN = 10,
  KD_RESULT_MUSTREBOOT = 11,
  KD_RESULT_GENERICFAIL = 12,
  KD_RESULT_DEVICECONNUNSUPPORTED = 13,
  KD_RESULT_DEVICE_SWAPPED = 14,
  KD_RESULT_DEVICE_UNSUPPORTED = 15,
  KD_RESULT_DEVICE_ERROR = 16,
  KD_RESULT_DEVICE_DISCONNECTED = 17,
  KD_RESULT_DECLINE = 18,
  KD_RESULT_CANCEL = 19,
  KD_RESULT_CORRECTION = 20,
  KD_RESULT_TIMEOUT = 21,
  KD_RESULT_BADREAD = 22,
  KD_RESULT_MACFAILURE = 23,
  KD_RESULT_BADPIN = 24,
  KD_RESULT_CARDDECLINE = 25,
  KD_RESULT_CARDREMOVED = 26,
  KD_RESULT_EXPIRED = 27,
  KD_RESULT_CARDAPPBLOCKED = 28,
  KD_RESULT_UNSUPPORTEDCARD = 29,
  KD_RESULT_CHIPCARDSWIPED = 30,
  KD_RESULT_FAILURE_ICC = 31,
  KD_RESULT_FAILURE_CLESS = 32,
  KD_RESULT_CLESS_OVERLIMIT = 33,
  KD_RESULT_DEVICENOTLOADED = 34,     // the terminal lacks the load data the operation needs
};

// "NONE", "SUCCESS", ... ; "UNKNOWN" for any other value.
std::string_view KD_result_to_str(KD_result_t result);

// ---- Log levels (bits) ----

enum KD_loglevel_t : std::uint32_t {
  KD_LOG_NONE = 0,
  KD_LOG_ERROR = 1,
  KD_LOG_WARN = 2,
  KD_LOG_INFO = 4,
  KD_LOG_DETAIL = 8,
  KD_LOG_TRACE = 16,
  KD_LOG_IO = 32,
  KD_LOG_DEBUG = 64,
  KD_LOG_ALL = 127,
};

// The name of one level: "NONE", "ERROR", ... "DEBUG"; "UNKNOWN" for a mask of several bits or
// any other value.
std::string_view KD_loglevel_to_str(std::uint32_t level);

// ---- Languages ----

enum KD_lang_t : std::uint32_t {
  KD_LANG_EN = 0,
  KD_LANG_ES = 1,
  KD_LANG_FR = 2,
};

std::string_view KD_lang_to_string(KD_lang_t lang);       // "EN", "ES", "FR", else "UNKNOWN"
std::string_view KD_lang_to_string_long(KD_lang_t lang);  // "ENGLISH", "ESPANOL", "FRANCAIS", else "UNKNOWN"
// "en", "es", "fr" in any case; anything else is English.
KD_lang_t KD_lang_from_string(std::string_view text);

// ---- Device types ----

enum KD_dev_type_t : std::uint32_t {
  KD_DEV_TYPE_NONE = 0,
  KD_DEV_TYPE_INGENICO_RBA = 1,
  KD_DEV_TYPE_INGENICO_TCPX = 2,
  KD_DEV_TYPE_VERIFONE_VX = 3,
  KD_DEV_TYPE_IDTECH_SPECTRUM_PRO = 4,
  KD_DEV_TYPE_IDTECH_AUGUSTA = 5,
};

// "ingenico_rba", "ingenico_tcpx", "verifone_vx", "idtech_spectrum_pro", "idtech_augusta";
// "UNKNOWN" for any other value.
std::string_view KD_dev_type_to_str(KD_dev_type_t type);
// One of the five texts in any case; KD_DEV_TYPE_NONE for anything else.
KD_dev_type_t KD_dev_type_from_string(std::string_view text);

// ---- Connection types (bits) ----

enum KD_conn_t : std::uint32_t {
  KD_CONN_NONE = 0,
  KD_CONN_HID = 1,
  KD_CONN_SERIAL = 2,
  KD_CONN_BLUETOOTH = 4,
  KD_CONN_IP = 8,
  KD_CONN_IPCLIENT = 16,  // a terminal that dialled in to our IP server
};

// One value: "NONE", "HID", "SERIAL", "BLUETOOTH", "IP", "IPCLIENT", else "UNKNOWN".
std::string_view KD_conn_to_string(std::uint32_t conn);
// A mask: the names of its bits in the order HID, SERIAL, BLUETOOTH, IP, IPCLIENT joined by
// "|", or "NONE" when none of them is set.
std::string KD_conns_to_string(std::uint32_t conns);
// "|"-separated names, each compared without regard to case. Only HID, SERIAL, BLUETOOTH and
// IP add their bit: an IP client is never asked for, it is what the IP server accepts.
std::uint32_t KD_conn_from_string(std::string_view text);

// ---- Card interfaces (bits) ----

enum KD_interface_t : std::uint32_t {
  KD_INTERFACE_NONE = 0,
  KD_INTERFACE_MSR = 1,          // swipe
  KD_INTERFACE_CONTACT = 2,      // chip
  KD_INTERFACE_CONTACTLESS = 4,  // tap
};

// "CONTACT|CONTACTLESS|MSR", "CONTACT|MSR", ... for the interface bits of the mask, "NONE" for 0,
// "UNKNOWN" when only other bits are set.
std::string_view KD_interface_to_string(std::uint32_t interfaces);

// A payment start without a card-wait time of its own (a negative one) waits this long for the card.
inline constexpr std::int64_t KD_CARD_WAIT_DEFAULT_MS = 150000;
// The card prompt of a mask is a message text: KD_interface_to_display_string in kd_msg.h.

// ---- Keyed-entry verification (bits) ----

enum KD_keyedverify_t : std::uint32_t {
  KD_KEYEDVERIFY_NONE = 0,
  KD_KEYEDVERIFY_EXP = 1,
  KD_KEYEDVERIFY_CVV = 2,
  KD_KEYEDVERIFY_ZIP = 4,
};

// The names of the set bits in the order EXP, CVV, ZIP joined by "|"; "NONE" for 0, "UNKNOWN"
// when only other bits are set.
std::string_view KD_keyedverify_to_string(std::uint32_t verify);

// ---- PIN types ----

enum KD_pin_type_t : std::uint32_t {
  KD_PIN_TYPE_DUKPT = 1,
  KD_PIN_TYPE_MASTERSESSION = 2,
  KD_PIN_TYPE_SECCODE = 3,  // security code
};

std::string_view KD_pin_type_to_string(KD_pin_type_t type);  // "DUKPT", "MASTERSESSION", "SECCODE", else "UNKNOWN"

// ---- Card classes (bits) ----

enum KD_cardclass_t : std::uint32_t {
  KD_CARDCLASS_CREDIT = 1,
  KD_CARDCLASS_DEBIT = 2,
  KD_CARDCLASS_EBTCB = 4,  // EBT cash benefit
  KD_CARDCLASS_EBTFS = 8,  // EBT food stamps
  KD_CARDCLASS_GIFT = 16,
};

// The names of the set bits ("CREDIT", "DEBIT", "EBTCB", "EBTFS", "GIFT") joined by "|", or
// "NONE" when none is set.
std::string KD_cardclasses_to_string(std::uint32_t classes);

// ---- Input types ----

enum KD_input_type_t : std::uint32_t {
  KD_INPUT_TYPE_NONE = 0,
  KD_INPUT_TYPE_PHONENUM = 1,
  KD_INPUT_TYPE_INVOICENUM = 2,
  KD_INPUT_TYPE_ZIP = 3,
};

std::string_view KD_inputtype_to_str(KD_input_type_t type);  // "none", "phonenum", "invoicenum", "zip", else "unknown"

// ---- Transaction types ----
// Their text is a message in the caller's language: KD_trantype_to_str in kd_msg.h.

enum KD_trantype_t : std::uint32_t {
  KD_TRANTYPE_PURCHASE = 1,
  KD_TRANTYPE_REFUND = 2,
  KD_TRANTYPE_VERIFICATION = 3,
  KD_TRANTYPE_BALANCE_INQUIRY = 4,
  KD_TRANTYPE_ACTIVATION = 5,
  KD_TRANTYPE_RELOAD = 6,
  KD_TRANTYPE_CASHOUT = 7,
  KD_TRANTYPE_ADMINISTRATIVE = 8,
  KD_TRANTYPE_NON_FINANCIAL = 9,
};

// ---- EMV status (sent to a payment's EMV-status callback) ----

enum KD_emvstatus_t : std::uint32_t {
  KD_EMVSTATUS_IDLE = 0,  // also sent at the end of every operation
  KD_EMVSTATUS_REQUESTING_PIN = 1,
  KD_EMVSTATUS_WAITING_CARD_REMOVAL = 2,
  KD_EMVSTATUS_REQUESTING_ACCOUNT_TYPE = 3,
  KD_EMVSTATUS_REQUESTING_LANGUAGE = 4,
  KD_EMVSTATUS_REQUESTING_APPLICATION = 5,
};

// ---- Device capabilities (bits of KD_dev_capabilities) ----

enum KD_caps_t : std::uint32_t {
  KD_CAPS_EMV_CONTACT = 0x1,
  KD_CAPS_EMV_CONTACTLESS = 0x2,
  KD_CAPS_MAC = 0x4,
  KD_CAPS_E2E = 0x8,              // end-to-end encryption of card data
  KD_CAPS_SIGNATURE = 0x10,
  KD_CAPS_KEYED = 0x20,
  KD_CAPS_PIN = 0x40,
  KD_CAPS_GIFT_PIN = 0x80,
  KD_CAPS_CARDCLASS = 0x200,      // card-class selection on the terminal
  KD_CAPS_AMOUNT_PROMPT = 0xC00,  // tip and cashback amount selection
  KD_CAPS_CONFIRM = 0x1000,
  KD_CAPS_INPUT = 0x2000,         // free-form input (phone, invoice, zip)
  KD_CAPS_DISPLAY_TEXT = 0x4000,  // free-text display
  KD_CAPS_UPLOAD = 0x8000,
  KD_CAPS_PRINT = 0x10000,
  KD_CAPS_REBOOT = 0x20000,
  KD_CAPS_OWN_LOAD_ID = 0x40000,  // the terminal keeps its own load id (KD_dev_get_loadidentifier)
  KD_CAPS_POLE_DISPLAY = 0x80000,
};
