// The vocabulary tables behind service/core/vocab.h, as data, with the look-up helpers that
// every conversion uses. Tables are searched from the top, so where two rows share a name
// or a value the first one wins.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/text.h"
#include "service/core/vocab.h"

namespace vocab {

template <typename V>
struct Row {
  V value;
  std::string_view name;
};

// The name of the first row holding `value`.
template <typename V, std::size_t N>
constexpr std::optional<std::string_view> name_of(const Row<V> (&table)[N], V value) {
  for (const Row<V>& row : table) {
    if (row.value == value) return row.name;
  }
  return std::nullopt;
}

// The value of the first row named `name`, case ignored.
template <typename V, std::size_t N>
std::optional<V> value_of(const Row<V> (&table)[N], std::string_view name) {
  for (const Row<V>& row : table) {
    if (base::iequals(row.name, name)) return row.value;
  }
  return std::nullopt;
}

// The name of the first row whose bits share one with `bits`.
template <typename V, std::size_t N>
constexpr std::optional<std::string_view> name_of_any_bit(const Row<V> (&table)[N], V bits) {
  for (const Row<V>& row : table) {
    if ((row.value & bits) != 0) return row.name;
  }
  return std::nullopt;
}

// Or-s the values of the "|"-separated words of `text` into `bits`; empty words are skipped.
// An unknown word goes to on_unknown(word), which answers whether to go on; the result is
// false when it stopped the parse.
template <typename V, std::size_t N, typename OnUnknown>
bool parse_words(const Row<V> (&table)[N], std::string_view text, V& bits, OnUnknown&& on_unknown) {
  while (!text.empty()) {
    const std::size_t bar = text.find('|');
    const std::string_view word = text.substr(0, bar);
    text = bar == std::string_view::npos ? std::string_view{} : text.substr(bar + 1);
    if (word.empty()) continue;
    if (const std::optional<V> bit = value_of(table, word)) {
      bits = static_cast<V>(bits | *bit);
    } else if (!on_unknown(word)) {
      return false;
    }
  }
  return true;
}

// v_errorcode: 0 and 22 both send "FAILURE".
inline constexpr Row<v_errcode_t> errcodes[] = {
    {v_errcode_t::FAILURE, "FAILURE"},
    {v_errcode_t::SUCCESS, "SUCCESS"},
    {v_errcode_t::MISSING_PARAM, "MISSING_PARAM"},
    {v_errcode_t::INVALID_PARAM, "INVALID_PARAM"},
    {v_errcode_t::PENDING_TRAN, "PENDING_TRAN"},
    {v_errcode_t::UID_NOT_FOUND, "UID_NOT_FOUND"},
    {v_errcode_t::NONFINANCIAL, "NONFINANCIAL"},
    {v_errcode_t::INVALID_USE, "INVALID_USE"},
    {v_errcode_t::INTERNAL_ERROR, "INTERNAL_ERROR"},
    {v_errcode_t::PERMISSION_ERROR, "PERMISSION_ERROR"},
    {v_errcode_t::TREVALA_ERROR, "TREVALA_ERROR"},
    {v_errcode_t::DEVICE_INUSE, "DEVICE_INUSE"},
    {v_errcode_t::DEVICE_ERROR, "DEVICE_ERROR"},
    {v_errcode_t::BAD_READ, "BAD_READ"},
    {v_errcode_t::MAC_FAILURE, "MAC_FAILURE"},
    {v_errcode_t::EMV_CARD_DENY, "EMV_CARD_DENY"},
    {v_errcode_t::EMV_CARD_REMOVED, "EMV_CARD_REMOVED"},
    {v_errcode_t::CARD_NOT_SUPPORTED, "CARD_NOT_SUPPORTED"},
    {v_errcode_t::DEVICE_NOT_LOADED, "DEVICE_NOT_LOADED"},
    {v_errcode_t::FALLBACK_NOTALLOWED, "FALLBACK_NOTALLOWED"},
    {v_errcode_t::CANCELED, "CANCELED"},
    {v_errcode_t::TIMEOUT, "TIMEOUT"},
    {v_errcode_t::FAILURE_CLOSE, "FAILURE"},
    {v_errcode_t::INI_CANNOT_FIND, "INI_CANNOT_FIND"},
    {v_errcode_t::INI_CANNOT_READ, "INI_CANNOT_READ"},
    {v_errcode_t::INI_CANNOT_WRITE, "INI_CANNOT_WRITE"},
    {v_errcode_t::INI_CANNOT_PARSE, "INI_CANNOT_PARSE"},
    {v_errcode_t::INI_INVALID_PARAM, "INI_INVALID_PARAM"},
};

// v_status.
inline constexpr Row<v_status_t> statuses[] = {
    {v_status_t::WORKING, "WORKING"},
    {v_status_t::CARD, "CARD"},
    {v_status_t::CARD_IST, "CARD_IST"},
    {v_status_t::CARD_IT, "CARD_IT"},
    {v_status_t::CARD_IS, "CARD_IS"},
    {v_status_t::CARD_ST, "CARD_ST"},
    {v_status_t::CARD_I, "CARD_I"},
    {v_status_t::CARD_S, "CARD_S"},
    {v_status_t::CARD_T, "CARD_T"},
    {v_status_t::EMVFLOW, "EMVFLOW"},
    {v_status_t::KEYED, "KEYED"},
    {v_status_t::PIN, "PIN"},
    {v_status_t::CARDCLASS, "CARDCLASS"},
    {v_status_t::TIP, "TIP"},
    {v_status_t::CASHBACK, "CASHBACK"},
    {v_status_t::SIGNATURE, "SIGNATURE"},
    {v_status_t::EMVCOMPLETE, "EMVCOMPLETE"},
    {v_status_t::CONFIRM, "CONFIRM"},
    {v_status_t::CONFIRMAMOUNT, "CONFIRMAMOUNT"},
    {v_status_t::CONFIRMFOOD, "CONFIRMFOOD"},
    {v_status_t::CONFIRMRETRY, "CONFIRMRETRY"},
    {v_status_t::INPUT, "INPUT"},
    {v_status_t::TREVALA, "TREVALA"},
    {v_status_t::REMOVECARD, "REMOVECARD"},
    {v_status_t::REVERSAL, "REVERSAL"},
    {v_status_t::DEVICELOAD, "DEVICELOAD"},
    {v_status_t::DEVICEPRINT, "DEVICEPRINT"},
    {v_status_t::DEVICEOPEN, "DEVICEOPEN"},
    {v_status_t::DEVICECLOSE, "DEVICECLOSE"},
    {v_status_t::DEVICEREBOOT, "DEVICEREBOOT"},
    {v_status_t::CANCEL, "CANCEL"},
};

// The CARD_ status of each combination of interface bits (1 swipe, 2 insert, 4 tap).
inline constexpr v_status_t card_status_by_interfaces[8] = {
    v_status_t::CARD,     // none
    v_status_t::CARD_S,   // swipe
    v_status_t::CARD_I,   // insert
    v_status_t::CARD_IS,  // insert, swipe
    v_status_t::CARD_T,   // tap
    v_status_t::CARD_ST,  // swipe, tap
    v_status_t::CARD_IT,  // insert, tap
    v_status_t::CARD_IST, // all three
};

// The status line while a card is requested.
inline constexpr Row<v_status_t> card_status_texts[] = {
    {v_status_t::CARD_IST, "Requesting card"},
    {v_status_t::CARD_IT, "Requesting card insert or tap"},
    {v_status_t::CARD_IS, "Requesting card insert or swipe"},
    {v_status_t::CARD_ST, "Requesting card swipe or tap"},
    {v_status_t::CARD_I, "Requesting card insert"},
    {v_status_t::CARD_S, "Requesting card swipe"},
    {v_status_t::CARD_T, "Requesting card tap"},
};
inline constexpr std::string_view status_text_default = "Working...";

// v_action, in the order the protocol lists them.
inline constexpr Row<v_action_t> actions[] = {
    {V_ACTION_TXNREQUEST, "txnrequest"},
    {V_ACTION_TXNSTART, "txnstart"},
    {V_ACTION_TXNFINISH, "txnfinish"},
    {V_ACTION_CARDREQUEST, "cardrequest"},
    {V_ACTION_DEVICELOAD, "deviceload"},
    {V_ACTION_DEVICEINFO, "deviceinfo"},
    {V_ACTION_DEVICEUPLOAD, "deviceupload"},
    {V_ACTION_DEVICEPRINT, "deviceprint"},
    {V_ACTION_DEVICEREBOOT, "devicereboot"},
    {V_ACTION_REQSIGNATURE, "reqsignature"},
    {V_ACTION_REQCONFIRM, "reqconfirm"},
    {V_ACTION_REQINPUT, "reqinput"},
    {V_ACTION_DEVICEPOLEMSG, "devicepolemsg"},
    {V_ACTION_PASSTHROUGH, "passthrough"},
    {V_ACTION_PASSTHROUGHMAC, "passthroughmac"},
    {V_ACTION_STATUS, "status"},
    {V_ACTION_CANCEL, "cancel"},
    {V_ACTION_PING, "ping"},
    {V_ACTION_VERSION, "version"},
    {V_ACTION_MODIFYCONFIG, "modifyconfig"},
    {V_ACTION_SHUTDOWN, "shutdown"},
    {V_ACTION_HIDLIST, "hidlist"},
    {V_ACTION_USBLIST, "usblist"},
    {V_ACTION_SERIALLIST, "seriallist"},
    {V_ACTION_BLUETOOTHLIST, "bluetoothlist"},
    {V_ACTION_DEVICETYPES, "devicetypes"},
};

// Actions whose running request a cancel may stop.
inline constexpr v_action_t cancelable_actions[] = {
    V_ACTION_TXNREQUEST,   V_ACTION_TXNSTART,     V_ACTION_TXNFINISH,    V_ACTION_CARDREQUEST,
    V_ACTION_PASSTHROUGH,  V_ACTION_PASSTHROUGHMAC, V_ACTION_DEVICELOAD,  V_ACTION_DEVICEINFO,
    V_ACTION_DEVICEUPLOAD, V_ACTION_DEVICEPRINT,  V_ACTION_DEVICEREBOOT, V_ACTION_REQSIGNATURE,
    V_ACTION_REQCONFIRM,   V_ACTION_REQINPUT,
};

// v_flags words.
inline constexpr Row<v_flags_t> flags[] = {
    {V_FLAG_DEVICEONLY, "deviceonly"},
    {V_FLAG_GUIONLY, "guionly"},
    {V_FLAG_KEY, "key"},
    {V_FLAG_AVS, "avs"},
    {V_FLAG_CVV, "cvv"},
    {V_FLAG_GIFTPIN, "giftpin"},
    {V_FLAG_ENCRYPTEDONLY, "encryptedonly"},
    {V_FLAG_NOTIP, "notip"},
    {V_FLAG_NOCASHBACK, "nocashback"},
    {V_FLAG_NOCONFIRM, "noconfirm"},
    {V_FLAG_NOSIGNATURE, "nosignature"},
    {V_FLAG_DELAYRESPONSE, "delayresponse"},
};
inline constexpr std::string_view unknown_flag_text = "unrecognized flag: ";

// vantrel/guimode words.
inline constexpr Row<v_gui_mode_t> gui_modes[] = {
    {V_GUI_MODE_NORMAL, "normal"},
    {V_GUI_MODE_TOUCHSCREEN, "touchscreen"},
    {V_GUI_MODE_FULLSCREEN, "fullscreen"},
};

// vantrel/serialquirks words.
inline constexpr Row<v_serial_flags_t> serial_quirks[] = {
    {V_SERIAL_IGNORE_TERMIOS_FAILURE, "ignore_termios_failure"},
    {V_SERIAL_NO_FLUSH_ON_CLOSE, "no_flush_on_close"},
    {V_SERIAL_NO_RESTORE_ON_CLOSE, "no_restore_on_close"},
    {V_SERIAL_ASYNC_TIMEOUT, "async_timeout"},
    {V_SERIAL_BUSY_POLLING, "busy_polling"},
};

// vantrel/unsupportedcard words (a true value stands for all of them).
inline constexpr Row<unsigned> unsupportedcard_requests[] = {
    {V_UNSUPPORTEDCARD_TXNREQ, "txnreq"},
    {V_UNSUPPORTEDCARD_CARDREQ, "cardreq"},
};

// Card classes, in the order of precedence when a value holds several. Naming a value, the
// other-debit bit counts as DEBIT.
inline constexpr Row<v_cardclass_t> cardclasses[] = {
    {V_CARDCLASS_CREDIT, "CREDIT"},
    {V_CARDCLASS_DEBIT, "DEBIT"},
    {V_CARDCLASS_EBTFS, "EBTFS"},
    {V_CARDCLASS_EBTCB, "EBTCB"},
    {V_CARDCLASS_GIFT, "GIFT"},
    {V_CARDCLASS_INTERAC, "INTERAC"},
};
inline constexpr std::string_view cardclass_unknown = "UNKNOWN";  // the name of 0

// Receipt card types by card class, when no card type text is known; first match wins.
inline constexpr Row<v_cardclass_t> receipt_cardtypes[] = {
    {V_CARDCLASS_OTHERDEBIT, "OTHERDEBIT"},
    {V_CARDCLASS_GIFT, "GIFT"},
    {V_CARDCLASS_INTERAC, "INTERAC"},
    {V_CARDCLASS_EBTFS | V_CARDCLASS_EBTCB, "EBT"},
};

// Why a card was refused.
inline constexpr Row<v_cardreject_reason_t> cardreject_reasons[] = {
    {v_cardreject_reason_t::BAD_SWIPE, "BAD_SWIPE"},
    {v_cardreject_reason_t::BAD_TAP, "BAD_TAP"},
    {v_cardreject_reason_t::BAD_INSERT, "BAD_INSERT"},
    {v_cardreject_reason_t::CHIP_CARD_SWIPED, "CHIP_CARD_SWIPED"},
    {v_cardreject_reason_t::OVER_TRAN_LIMIT_TAP, "OVER_TRAN_LIMIT_TAP"},
    {v_cardreject_reason_t::RETRY, "RETRY"},
    {v_cardreject_reason_t::UNSUPPORTED_CARD, "UNSUPPORTED_CARD"},
};

// v_flowflags, joined in this order.
inline constexpr Row<v_flowflags_t> flowflags[] = {
    {V_FLOWFLAG_SIGCAPTURED, "SIGCAPTURED"},
    {V_FLOWFLAG_REVERSED, "REVERSED"},
};

// Display languages of the device library, by language code.
inline constexpr Row<int> display_languages[] = {
    {2, "fr"},
    {1, "es"},
};

// Log-id types of the logging hooks.
inline constexpr Row<int> logid_types[] = {
    {0, "NONE"}, {1, "SYS"}, {2, "CONN"}, {3, "K_CONN"}, {4, "TRAN"},
};
inline constexpr std::string_view logid_type_unknown = "-";

}  // namespace vocab
