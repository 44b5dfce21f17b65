// The menu: a title (key 24) and up to 20 entries (key 25), each with an optional value (key 26);
// the customer's choice goes to key 27 as the entry's value, or its index from 0 without values.
// Used by the card-class choice here and by the EMV flows (language, application, account).
#include "base/state_machine_def.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/tcpx/tcpx.h"
#include "libnorvik/tcpx/tcpx_flows.h"

#include <cstdio>

namespace {

// Passed to KD_tcpx_request as the wait for the customer's choice, 150 seconds.
constexpr std::uint64_t kMenuTimeoutMs = 150000;
constexpr std::size_t kMaxEntries = 20;
// Values go out as four hex digits, so each must fit in 16 bits.
constexpr std::uint64_t kMaxValue = 0xFFFF;
constexpr char kRs = 0x1E;  // ends the title's fields and each entry
constexpr char kFs = 0x1C;  // between an entry's text and its value
// Shared by KD_tcpx_parse_menu and st_receive for replies that cannot be read.
constexpr std::string_view kBadReply = "menu selection response truncated or invalid";

struct MenuStatus {
  char status;
  KD_result_t result;
  std::string_view text;
};
// Non-'0' statuses KD_tcpx_parse_menu knows: '3' and '4' both cancel, '1' and '2' both mean
// invalid command; any other status gets an unknown-error text.
constexpr MenuStatus kStatuses[] = {
    {'5', KD_RESULT_TIMEOUT, "timeout"},
    {'3', KD_RESULT_CANCEL, "canceled"},
    {'4', KD_RESULT_CANCEL, "canceled"},
    {'1', KD_RESULT_INVALIDUSE, "menu selection failed - invalid command"},
    {'2', KD_RESULT_INVALIDUSE, "menu selection failed - invalid command"},
};

// Parses all of text in base 10 or 16, letters in either case only for 16; empty text or any other
// character gives nothing. "0A" is 10 in base 16 and nothing in base 10.
std::optional<std::uint64_t> number(std::string_view text, int base) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (digit < 0) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  return value;
}

int st_request(KD_dev_t* dev, NextId*) {
  // Removed first, so a failed or cancelled menu leaves no choice from an earlier menu behind.
  dev->store.remove(KD_TCPX_KEY_MENU_CHOICE);
  const auto* entries = dev->store.get_object<KD_tcpx_menu_entries_t>(KD_TCPX_KEY_MENU_ENTRIES);
  const auto* values = dev->store.get_object<KD_tcpx_menu_values_t>(KD_TCPX_KEY_MENU_VALUES);
  if (entries == nullptr || entries->empty()) {
    KD_tcpx_log_error(dev, KD_RESULT_INVALIDUSE, "Menu called with no entries given.");
    return kError;
  }
  if (entries->size() > kMaxEntries) {
    KD_tcpx_log_error(dev, KD_RESULT_INVALIDUSE, "Menu called with two many entries, max is 20 (given %llu).",
                      static_cast<unsigned long long>(entries->size()));
    return kError;
  }
  // Values are optional, but when given there must be exactly one per entry.
  if (values != nullptr && values->size() != entries->size()) {
    KD_tcpx_log_error(dev, KD_RESULT_INVALIDUSE, "Menu called with %llu entries, but %llu tags - these must match.",
                      static_cast<unsigned long long>(entries->size()), static_cast<unsigned long long>(values->size()));
    return kError;
  }
  for (std::size_t i = 0; values != nullptr && i < values->size(); ++i) {
    if ((*values)[i] > kMaxValue) {
      KD_tcpx_log_error(dev, KD_RESULT_INVALIDUSE, "Tag %d in menu (%llu) exceeds max value of %d (K_UINT16_MAX)",
                        static_cast<int>(i), static_cast<unsigned long long>((*values)[i]),
                        static_cast<int>(kMaxValue));
      return kError;
    }
  }
  // With title "Pay", entries "Debit" and "Credit" and values 1 and 2, an attended terminal gets
  // "031", "10101", "Pay", four RS, then "Debit" FS "0001" RS "Credit" FS "0002" RS.
  std::string payload = "0";
  payload += KD_tcpx_is_unattended(dev) ? "21" : "31";
  payload += "10101";
  payload += dev->store.get_text(KD_TCPX_KEY_MENU_TITLE).value_or("");
  payload.append(4, kRs);
  for (std::size_t i = 0; i < entries->size(); ++i) {
    payload += (*entries)[i];
    if (values != nullptr) {
      // FS, four hex digits and the terminating NUL take 6 of the 8 bytes, as values were checked
      // to be at most 0xFFFF.
      char value[8];
      std::snprintf(value, sizeof value, "%c%04X", kFs, static_cast<unsigned>((*values)[i]));
      payload += value;
    }
    payload += kRs;
  }
  return KD_tcpx_request(dev, "6C", payload, kMenuTimeoutMs);
}

// Stores the choice under KD_TCPX_KEY_MENU_CHOICE; with values the choice is the value that came
// back and is not checked against the list.
int st_receive(KD_dev_t* dev, NextId*) {
  KD_tcpx_reply_t reply;
  const int r = KD_tcpx_receive_reply(dev, "menu selection", reply);
  if (r != kNext) return r;
  if (reply.id != "6C") {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "menu selection failed, received response to wrong command");
    return kError;
  }
  const KD_tcpx_menu_reply_t menu = KD_tcpx_parse_menu(reply.status, reply.data.view());
  if (menu.result != KD_RESULT_SUCCESS) {
    KD_tcpx_log_error(dev, menu.result, "%s", menu.error.c_str());
    return kError;
  }
  // Without values the choice indexes the entries: one beyond them is no choice at all.
  const auto* entries = dev->store.get_object<KD_tcpx_menu_entries_t>(KD_TCPX_KEY_MENU_ENTRIES);
  const bool values = dev->store.get_object<KD_tcpx_menu_values_t>(KD_TCPX_KEY_MENU_VALUES) != nullptr;
  if (!values && (entries == nullptr || menu.choice >= entries->size())) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "%.*s", static_cast<int>(kBadReply.size()), kBadReply.data());
    return kError;
  }
  dev->store.set_uint(KD_TCPX_KEY_MENU_CHOICE, menu.choice);
  return kNext;
}

}  // namespace

KD_tcpx_menu_reply_t KD_tcpx_parse_menu(std::uint8_t status, std::string_view data) {
  KD_tcpx_menu_reply_t out;
  if (status == '0') {
    // Two decimal digits, the entry from 1; then, when the menu had values, four hex digits.
    const auto index = number(data.substr(0, 2), 10);
    // More than three bytes means a value follows; four or five bytes then fail, since the value
    // needs six.
    const bool has_value = data.size() > 3;
    const auto value = has_value && data.size() >= 6 ? number(data.substr(2, 4), 16) : std::nullopt;
    if (data.size() < 2 || !index || *index == 0 || (has_value && !value)) {
      out.result = KD_RESULT_DEVICE_ERROR;
      out.error = kBadReply;
      return out;
    }
    // "03" without values gives choice 2; "030012" gives the value 0x12, that is 18. Index 0 is
    // rejected because entries count from 1.
    out.choice = has_value ? *value : *index - 1;
    return out;
  }
  for (const MenuStatus& row : kStatuses) {
    if (row.status == static_cast<char>(status)) {
      out.result = row.result;
      out.error = row.text;
      return out;
    }
  }
  // The fixed text plus one status character fits the 64 bytes.
  char text[64];
  std::snprintf(text, sizeof text, "menu selection failed - unknown error (%c)", KD_tcpx_status_char(status));
  out.result = KD_RESULT_DEVICE_ERROR;
  out.error = text;
  return out;
}

KD_flow_def_t KD_tcpx_flow_menu() {
  // KD_tcpx_flow_cancel() is attached to the request state only.
  static const auto def = Builder("menu")
                              .add_state(1, "Requesting user menu selection", st_request, KD_tcpx_flow_cancel())
                              .add_state(2, "Receiving user menu selection", st_receive)
                              .build();
  return def;
}
