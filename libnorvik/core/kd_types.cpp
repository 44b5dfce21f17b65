/*
 * Turns libnorvik's result codes and public enumerations into text, and some texts back into
 * values, through tables of value and name rows read by norvik::name_or, find_value and join_bits.
 * A single value is looked up as it is. A bit mask is either joined from one row per bit, in table
 * order, or, for interfaces and verify fields, looked up whole among rows that list every
 * combination. A text with no matching row falls back to a fixed value: English for languages,
 * KD_DEV_TYPE_NONE for device types, no bit for connections.
 */
#include "libnorvik/core/kd_types.h"

#include "libnorvik/core/kd_table.h"

using norvik::NameRow;

namespace {

// The name for any value without a row; input types use the lowercase "unknown" instead.
constexpr std::string_view kUnknown = "UNKNOWN";

// One row per KD_result_t value, in the enum's order.
constexpr NameRow kResults[] = {
    {0, "NONE"},
    {1, "SUCCESS"},
    {2, "FUNCNOTSUPPORTED"},
    {3, "CANNOTRUN"},
    {4, "VERSIONNOTSUPPORTED"},
    {5, "INVALIDUSE"},
    {6, "PARAMNOTSUPPORTED"},
    {7, "NOTFOUND"},
    {8, "OPRUNNING"},
    {9, "NOTOPEN"},
    {10, "ALREADYOPEN"},
    {11, "MUSTREBOOT"},
    {12, "GENERICFAIL"},
    {13, "DEVICECONNUNSUPPORTED"},
    {14, "DEVICE_SWAPPED"},
    {15, "DEVICE_UNSUPPORTED"},
    {16, "DEVICE_ERROR"},
    {17, "DEVICE_DISCONNECTED"},
    {18, "DECLINE"},
    {19, "CANCEL"},
    {20, "CORRECTION"},
    {21, "TIMEOUT"},
    {22, "BADREAD"},
    {23, "MACFAILURE"},
    {24, "BADPIN"},
    {25, "CARDDECLINE"},
    {26, "CARDREMOVED"},
    {27, "EXPIRED"},
    {28, "CARDAPPBLOCKED"},
    {29, "UNSUPPORTEDCARD"},
    {30, "CHIPCARDSWIPED"},
    {31, "FAILURE_ICC"},
    {32, "FAILURE_CLESS"},
    {33, "CLESS_OVERLIMIT"},
    {34, "DEVICENOTLOADED"},
};

// Only single bits and 0 have rows, so a mask of several levels, such as 3, reads UNKNOWN.
constexpr NameRow kLogLevels[] = {
    {0, "NONE"}, {1, "ERROR"}, {2, "WARN"}, {4, "INFO"}, {8, "DETAIL"}, {16, "TRACE"}, {32, "IO"}, {64, "DEBUG"},
};

// kLangs serves both directions: KD_lang_to_string and KD_lang_from_string; the long names are
// only written.
constexpr NameRow kLangs[] = {{KD_LANG_EN, "EN"}, {KD_LANG_ES, "ES"}, {KD_LANG_FR, "FR"}};
constexpr NameRow kLangsLong[] = {{KD_LANG_EN, "ENGLISH"}, {KD_LANG_ES, "ESPANOL"}, {KD_LANG_FR, "FRANCAIS"}};

// KD_DEV_TYPE_NONE has no row, so it reads UNKNOWN and is what an unmatched text turns into.
constexpr NameRow kDevTypes[] = {
    {KD_DEV_TYPE_INGENICO_RBA, "ingenico_rba"},
    {KD_DEV_TYPE_INGENICO_TCPX, "ingenico_tcpx"},
    {KD_DEV_TYPE_VERIFONE_VX, "verifone_vx"},
    {KD_DEV_TYPE_IDTECH_SPECTRUM_PRO, "idtech_spectrum_pro"},
    {KD_DEV_TYPE_IDTECH_AUGUSTA, "idtech_augusta"},
};

// Also the order of the names in a mask's text.
constexpr NameRow kConns[] = {
    {KD_CONN_HID, "HID"}, {KD_CONN_SERIAL, "SERIAL"}, {KD_CONN_BLUETOOTH, "BLUETOOTH"},
    {KD_CONN_IP, "IP"},   {KD_CONN_IPCLIENT, "IPCLIENT"},
};

// Every combination of the three interface bits, in the order they are tested.
constexpr NameRow kInterfaces[] = {
    {7, "CONTACT|CONTACTLESS|MSR"},
    {6, "CONTACT|CONTACTLESS"},
    {5, "CONTACTLESS|MSR"},
    {3, "CONTACT|MSR"},
    {2, "CONTACT"},
    {4, "CONTACTLESS"},
    {1, "MSR"},
};

// Every combination of the three verify bits.
constexpr NameRow kKeyedVerify[] = {
    {7, "EXP|CVV|ZIP"}, {6, "CVV|ZIP"}, {3, "EXP|CVV"}, {5, "EXP|ZIP"}, {4, "ZIP"}, {2, "CVV"}, {1, "EXP"},
};

constexpr NameRow kPinTypes[] = {
    {KD_PIN_TYPE_DUKPT, "DUKPT"}, {KD_PIN_TYPE_MASTERSESSION, "MASTERSESSION"}, {KD_PIN_TYPE_SECCODE, "SECCODE"},
};

constexpr NameRow kCardClasses[] = {
    {KD_CARDCLASS_CREDIT, "CREDIT"}, {KD_CARDCLASS_DEBIT, "DEBIT"}, {KD_CARDCLASS_EBTCB, "EBTCB"},
    {KD_CARDCLASS_EBTFS, "EBTFS"},   {KD_CARDCLASS_GIFT, "GIFT"},
};

constexpr NameRow kInputTypes[] = {
    {KD_INPUT_TYPE_NONE, "none"},
    {KD_INPUT_TYPE_PHONENUM, "phonenum"},
    {KD_INPUT_TYPE_INVOICENUM, "invoicenum"},
    {KD_INPUT_TYPE_ZIP, "zip"},
};

// Names of the bits of a mask joined by "|", "NONE" when none is set; `mask` answers the
// interface and verify texts, whose unnamed bits alone read "UNKNOWN".
std::string_view combination(std::span<const NameRow> rows, std::uint32_t named_bits, std::uint32_t mask) {
  // No row holds 0, so without this check an empty mask would read UNKNOWN.
  if (mask == 0) return "NONE";
  // Masking drops the bits no row names: interfaces 0x0B is 8|3 and reads "CONTACT|MSR", while 8
  // alone masks to 0, finds no row and reads UNKNOWN.
  return norvik::name_or(rows, mask & named_bits, kUnknown);
}

}  // namespace

std::string_view KD_result_to_str(KD_result_t result) { return norvik::name_or(kResults, result, kUnknown); }

std::string_view KD_loglevel_to_str(std::uint32_t level) { return norvik::name_or(kLogLevels, level, kUnknown); }

std::string_view KD_lang_to_string(KD_lang_t lang) { return norvik::name_or(kLangs, lang, kUnknown); }

std::string_view KD_lang_to_string_long(KD_lang_t lang) { return norvik::name_or(kLangsLong, lang, kUnknown); }

KD_lang_t KD_lang_from_string(std::string_view text) {
  // A text with no row, such as "DE", gives KD_LANG_EN.
  return static_cast<KD_lang_t>(norvik::find_value(kLangs, text).value_or(KD_LANG_EN));
}

std::string_view KD_dev_type_to_str(KD_dev_type_t type) { return norvik::name_or(kDevTypes, type, kUnknown); }

KD_dev_type_t KD_dev_type_from_string(std::string_view text) {
  return static_cast<KD_dev_type_t>(norvik::find_value(kDevTypes, text).value_or(KD_DEV_TYPE_NONE));
}

std::string_view KD_conn_to_string(std::uint32_t conn) {
  // kConns has no row for 0, so NONE is answered first; a mask of several bits, such as 3, matches
  // no single row and reads UNKNOWN.
  if (conn == KD_CONN_NONE) return "NONE";
  return norvik::name_or(kConns, conn, kUnknown);
}

std::string KD_conns_to_string(std::uint32_t conns) {
  // join_bits leaves the text empty when no named bit is set, which becomes NONE; 0x0A gives
  // "SERIAL|IP".
  std::string out = norvik::join_bits(kConns, conns);
  return out.empty() ? std::string("NONE") : out;
}

std::uint32_t KD_conn_from_string(std::string_view text) {
  std::uint32_t conns = 0;
  // Each "|"-separated part is looked up on its own, so "HID|IPCLIENT|IP" gives 1|8 = 9 and an
  // empty or unknown part adds nothing.
  while (!text.empty()) {
    const auto bar = text.find('|');
    const auto part = text.substr(0, bar);
    if (auto bit = norvik::find_value(kConns, part); bit && *bit != KD_CONN_IPCLIENT) conns |= *bit;
    // npos + 1 wraps to 0, so without this break the last part would never be removed and the loop
    // would not end.
    if (bar == std::string_view::npos) break;
    // A trailing "|" leaves an empty text, which ends the loop.
    text.remove_prefix(bar + 1);
  }
  return conns;
}

std::string_view KD_interface_to_string(std::uint32_t interfaces) {
  // All three interface bits are named, so only bits above 4 are dropped.
  return combination(kInterfaces, KD_INTERFACE_MSR | KD_INTERFACE_CONTACT | KD_INTERFACE_CONTACTLESS, interfaces);
}

std::string_view KD_keyedverify_to_string(std::uint32_t verify) {
  return combination(kKeyedVerify, KD_KEYEDVERIFY_EXP | KD_KEYEDVERIFY_CVV | KD_KEYEDVERIFY_ZIP, verify);
}

std::string_view KD_pin_type_to_string(KD_pin_type_t type) { return norvik::name_or(kPinTypes, type, kUnknown); }

std::string KD_cardclasses_to_string(std::uint32_t classes) {
  // As with connections, an empty join means no named class bit was set.
  std::string out = norvik::join_bits(kCardClasses, classes);
  return out.empty() ? std::string("NONE") : out;
}

// The fallback is lowercase to match this table's lowercase names.
std::string_view KD_inputtype_to_str(KD_input_type_t type) { return norvik::name_or(kInputTypes, type, "unknown"); }
