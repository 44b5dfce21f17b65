// What the EMV stages on VEGA share: the acknowledgement and the next message of each exchange,
// the stop codes, the amount answer, the tags of the end of a stage and the menus they show.
#include "base/text.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/core/kd_icc.h"
#include "libnorvik/tcpx/tcpx.h"
#include "libnorvik/tcpx/tcpx_flows.h"
#include "libtagwise/tlv.h"

#include <string>

namespace {

constexpr std::uint8_t kRequestCode = 0xFF;  // VEGA asks for something
constexpr std::uint8_t kAnswerCode = 1;
constexpr std::uint64_t kZeroAmountSent = 123;  // VEGA refuses an amount of 0

// Writes the value as two bytes, low byte first: a length of 4 gives 04 00, and 0x0103 gives 03
// 01.
void add_u16_le(base::Buffer& buf, std::size_t value) {
  buf.push_back(static_cast<std::uint8_t>(value & 0xFF));
  buf.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

// One standard TLV as a log shows it: tag and length, and the value masked for cardholder data.
std::string shown_tlv(std::string_view tlv) {
  std::string error;
  const auto parsed = K_tlv_parse_tlv(tlv, error);
  // Anything that does not parse as exactly one TLV is masked whole, with one '*' for each
  // character of the input, so nothing of it reaches the log.
  if (!parsed || parsed->size() != 1) return std::string(tlv.size(), '*');
  const auto& [tag, value] = *parsed->begin();
  if (!K_tlv_tag_is_cardholder_data(tag)) return std::string(tlv);
  // Keeps the tag and length, which are everything before the value, and puts one '*' for each
  // character of the value.
  std::string shown(tlv.substr(0, tlv.size() - value.size()));
  shown.append(value.size(), '*');
  return shown;
}

}  // namespace

// Reads VEGA's records one after another and joins the standard TLVs they give. If any record
// fails to read, the result is nullopt, never a partial string. Empty data skips the loop and
// gives an empty string, which counts as success. With a device, each record is logged at DEBUG
// under `label`, and cardholder values are masked.
std::optional<std::string> KD_tcpx_vega_tlv_to_std(KD_dev_t* dev, std::string_view data, std::string_view label) {
  base::Cursor parser(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  std::string out;
  while (parser.remaining() > 0) {
    auto tlv = KD_vega_read_next_tlv_strdup(parser);
    if (!tlv) {
      // The partial result holds card data, so it is wiped before it is dropped. The log copy and
      // each record are wiped after use for the same reason.
      base::secure_wipe(out);
      return std::nullopt;
    }
    if (dev != nullptr) {
      std::string shown = shown_tlv(*tlv);
      KD_dev_log(dev, KD_LOG_DEBUG, "%.*s - tag: %s", static_cast<int>(label.size()), label.data(), shown.c_str());
      base::secure_wipe(shown);
    }
    out += *tlv;
    base::secure_wipe(*tlv);
  }
  return out;
}

// Any result of KD_vega_receive_ack other than kNext is passed on as it is. Each acknowledged
// exchange adds one to key 35. The 32nd still passes, and the 33rd fails the operation with
// DEVICE_ERROR.
int KD_tcpx_emv_receive_ack(KD_dev_t* dev, std::string_view name, std::uint64_t timeout_ms) {
  const int r = KD_vega_receive_ack(dev, name);
  if (r != kNext) return r;
  // Each exchange starts the step's timeout afresh: only a count ends a VEGA that keeps asking
  // (or restarting) without end.
  if (!KD_tcpx_count(dev, KD_TCPX_KEY_VEGA_EXCHANGES, KD_TCPX_MAX_VEGA_EXCHANGES)) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "%.*s failed: more than %u exchanges with VEGA",
                      static_cast<int>(name.size()), name.data(), KD_TCPX_MAX_VEGA_EXCHANGES);
    return kError;
  }
  KD_op_timeout_start(dev, timeout_ms);
  return kNext;
}

// Records the code and the data of a received packet for the later steps: stop, request_code and
// stage_tags. When the packet has no data, key 14 is removed so an earlier message's data is not
// read as this one's. With no packet, the store stays unchanged.
KD_vega_emv_read_t KD_tcpx_emv_receive(KD_dev_t* dev, std::string_view name) {
  KD_vega_emv_read_t emv = KD_vega_receive_emv(dev, name);
  if (!emv.has_packet()) return emv;
  dev->store.set_uint(KD_TCPX_KEY_EMV_CODE, emv.code);
  if (emv.data) {
    dev->store.set_bytes(KD_TCPX_KEY_EMV_DATA, emv.data->bytes());
  } else {
    dev->store.remove(KD_TCPX_KEY_EMV_DATA);
  }
  const std::string_view scode_name = KD_vega_scode_to_str(emv.scode);
  KD_dev_log(dev, KD_LOG_DEBUG, "Received SCODE = %.*s", static_cast<int>(scode_name.size()), scode_name.data());
  return emv;
}

// Key 1 is removed first, so on every path the EMV transaction no longer counts as in progress.
// The stored code (0 if absent) is looked up in `rows`, and the first match decides. A fail row
// sets its result and text. A decline row also sets key 16. `*what` is written only when the
// result is kNext.
int KD_tcpx_emv_stop(KD_dev_t* dev, std::span<const KD_tcpx_stop_row_t> rows, const char* other_format,
                     KD_tcpx_stop_t* what) {
  dev->store.remove(KD_TCPX_KEY_EMV_ACTIVE);
  const auto code = static_cast<std::uint8_t>(dev->store.get_uint(KD_TCPX_KEY_EMV_CODE).value_or(0));
  for (const KD_tcpx_stop_row_t& row : rows) {
    if (row.code != code) continue;
    if (row.what == KD_tcpx_stop_t::fail) {
      KD_tcpx_log_error(dev, row.result, "%s", row.text);
      return kError;
    }
    if (row.what == KD_tcpx_stop_t::decline) dev->store.set_bool(KD_TCPX_KEY_VEGA_DECLINED, true);
    *what = row.what;
    return kNext;
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // `other_format` gets the code as its only argument, so it needs exactly one integer conversion.
  KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, other_format, code);
#pragma GCC diagnostic pop
  return kError;
}

int KD_tcpx_emv_unexpected(KD_dev_t* dev, std::uint8_t scode) {
  const std::string_view name = KD_vega_scode_to_str(scode);
  KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "Received message with unexpected service code: %.*s (0x%02X)",
                    static_cast<int>(name.size()), name.data(), scode);
  return kError;
}

// The answer is true only for 0xFF. An absent code counts as 0, so it fails with DEVICE_ERROR.
bool KD_tcpx_emv_request_code(KD_dev_t* dev) {
  const auto code = dev->store.get_uint(KD_TCPX_KEY_EMV_CODE).value_or(0);
  if (code == kRequestCode) return true;
  KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "unexpected response code (0x%02X)", static_cast<unsigned>(code));
  return false;
}

// The body is two fields, each a 16-bit little-endian length followed by text. The first is the
// amount in decimal and the second is "0". An amount of 1250 gives 04 00 "1250" 01 00 "0". An
// amount of 0, or none, gives 03 00 "123" 01 00 "0".
int KD_tcpx_emv_send_amount(KD_dev_t* dev) {
  if (!KD_tcpx_emv_request_code(dev)) return kError;
  std::uint64_t amount = dev->store.get_uint(KD_TCPX_KEY_AMOUNT).value_or(0);
  if (amount == 0) amount = kZeroAmountSent;
  const std::string text = std::to_string(amount);
  base::Buffer data;
  add_u16_le(data, text.size());
  data.append(text);
  add_u16_le(data, 1);
  data.append(std::string_view("0"));
  return KD_vega_send_emv_buf(dev, KD_VEGA_EMV_GET_AMOUNT, kAnswerCode, data, 0);
}

// Absent data reads as empty, which converts to empty tags and succeeds. The tags go into the
// results before the decline test, so a declined card still reports them.
int KD_tcpx_emv_stage_tags(KD_dev_t* dev, std::string_view label, const char* failure) {
  const auto bytes = dev->store.get_bytes(KD_TCPX_KEY_EMV_DATA);
  const std::string_view data = bytes ? std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())
                                      : std::string_view();
  auto tags = KD_tcpx_vega_tlv_to_std(dev, data, label);
  if (!tags) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s", failure);
    return kError;
  }
  KD_icc_set(KD_dev_results(dev), *tags, true);
  base::secure_wipe(*tags);
  if (dev->store.get_bool(KD_TCPX_KEY_VEGA_DECLINED).value_or(false)) {
    KD_tcpx_log_error(dev, KD_RESULT_CARDDECLINE, "card declined");
    return kError;
  }
  return kNext;
}

// All three keys are removed first. Without that, a menu given without values would keep the
// previous menu's values and not use its entries' indexes.
void KD_tcpx_set_menu(KD_dev_t* dev, std::string title, std::vector<std::string> entries,
                      std::optional<std::vector<std::uint64_t>> values) {
  dev->store.remove(KD_TCPX_KEY_MENU_TITLE);
  dev->store.remove(KD_TCPX_KEY_MENU_ENTRIES);
  dev->store.remove(KD_TCPX_KEY_MENU_VALUES);
  dev->store.set_text(KD_TCPX_KEY_MENU_TITLE, title);
  dev->store.set_object(KD_TCPX_KEY_MENU_ENTRIES, std::make_unique<KD_tcpx_menu_entries_t>(std::move(entries)));
  if (values) dev->store.set_object(KD_TCPX_KEY_MENU_VALUES, std::make_unique<KD_tcpx_menu_values_t>(std::move(*values)));
}

bool KD_tcpx_card_is_contact(const KD_dev_t* dev) {
  // An absent interface counts as 0, so the answer is false until an interface is stored.
  return dev->store.get_uint(KD_TCPX_KEY_CARD_INTERFACE).value_or(0) == KD_INTERFACE_CONTACT;
}
