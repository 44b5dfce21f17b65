// "EMV continue": the first generate-AC (C32, reply C33) and the collection of the tags the
// payment server needs (C36).
//
// C33 holds, behind its u16 length, a C2 parameter this driver does not use, a C2 parameter with
// the card's language byte, the TLV (template E2 opened at the top level), an optional online
// PIN behind 9F A0 05, and a last byte that is not part of the TLV.
#include "base/codec.h"
#include "base/cursor.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/core/kd_icc.h"
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/xpi/xpi_codes.h"
#include "libnorvik/xpi/xpi_flows.h"
#include "libnorvik/xpi/xpi_keys.h"
#include "libnorvik/xpi/xpi_message.h"
#include "libnorvik/xpi/xpi_replies.h"
#include "libtagwise/tlv.h"

#include <algorithm>
#include <array>

namespace {

constexpr std::uint64_t kGenerateAcTimeoutMs = 150000;
constexpr std::uint64_t kTagsTimeoutMs = 5000;
// Upper bound on the length of each of ksn and pin taken from C33.
constexpr std::size_t kMaxPinField = 31;

// C32 after the amount and an empty parameter: seven parameters and the tag list of C33.
constexpr std::string_view kC32Rest =
    "C10100C10100C10100C10100C10101C10100C10100E116829F10345F289F419F0D9F0E9F0F9F029F038A919F1E";
// The tags C36 collects.
constexpr std::string_view kC36Tags =
    "5F2A82848A919A9C9F069F099F0D9F0E9F0F9F109F1A9F1E9F219F349f359F379F409F419F4C9F539F669F6B9F6E9F7C9F08"
    "9F119F5B9F6C9F6D71729F7C";
// Searched for as raw bytes in C33's data; the first occurrence is taken as the start of the PIN
// block.
constexpr std::array<std::uint8_t, 3> kPinMark = {0x9F, 0xA0, 0x05};

constexpr std::string_view kBadIcc = "Failed to parse icc data";
constexpr std::string_view kSwipedDuringEmv = "Received trackdata response during EMV";

int st_starting(KD_dev_t*, NextId*) { return kNextAlt; }

// C32 body: C1 and the stored amount (0 when unset), then the empty C1 00 parameter, then the
// fixed rest.
int st_generate_ac(KD_dev_t* dev, NextId*) {
  KD_messaging_clear_pending_messages(dev);
  base::Buffer p;
  p.push_back(0xC1);
  KD_xpi_append_amount(p, dev->store.get_uint(KD_XPI_KEY_AMOUNT).value_or(0));
  p.push_back(0xC1);
  p.push_back(0x00);
  p.add_hex_decoded(kC32Rest);
  KD_dev_xpi_add_buf_message(dev, "C32", std::move(p), true);
  KD_op_timeout_start(dev, kGenerateAcTimeoutMs);
  return kNext;
}

// The reply of C33 or C36 up to its body: code 21 is a swipe where a chip was expected.
int take_reply(KD_dev_t* dev, KD_xpi_msg_t& msg) {
  // Any status other than 1 is handed back unchanged; callers compare the result with kNext to
  // know that a body is ready.
  std::int64_t code = -1;
  const int status = KD_dev_xpi_response_emv(dev, &code, &msg);
  if (status != 1) return status;
  if (code == 21) {
    KD_dev_xpi_set_result(dev, KD_RESULT_DEVICE_ERROR, "%s", kSwipedDuringEmv.data());
    return kError;
  }
  return kNext;
}

int bad_icc(KD_dev_t* dev) {
  KD_dev_xpi_set_result(dev, KD_RESULT_BADREAD, "%s", kBadIcc.data());
  return kError;
}

// Puts the TLV saved by EMV start into the results first and the C33 tags after it. ksn and pin
// are set only when the reply carried them. needcomplete and goonline come from
// KD_xpi_c33_decision, using the stored debit flag, the transaction type and the contactless flag.
int st_generate_ac_reply(KD_dev_t* dev, NextId*) {
  KD_xpi_msg_t msg;
  if (const int status = take_reply(dev, msg); status != kNext) return status;
  base::Dict& results = KD_dev_results(dev);
  KD_icc_set(results, dev->store.get_text(KD_XPI_KEY_CARD_TLV).value_or(""), false);
  KD_xpi_card_read_t card;
  if (!KD_xpi_read_c33(msg.cursor().rest(), card)) return bad_icc(dev);
  KD_dev_xpi_set_card_language(dev, card.language);
  if (!card.ksn.empty()) results.set("ksn", card.ksn);
  if (!card.pin.empty()) results.set("pin", card.pin);
  KD_icc_set(results, card.tlv, true);

  const auto type = static_cast<KD_trantype_t>(dev->store.get_uint(KD_XPI_KEY_TRANTYPE).value_or(0));
  const KD_xpi_decision_t d = KD_xpi_c33_decision(dev->store.get_bool(KD_XPI_KEY_DEBIT).value_or(false), type,
                                                  dev->store.get_bool(KD_XPI_KEY_CLESS_CHIP).value_or(false));
  if (d.need_complete) results.set("needcomplete", "yes");
  if (d.go_online) results.set("goonline", "yes");
  return kNext;
}

// E1, then the tag list's length in bytes (half its hex length), then the list itself.
int st_collect(KD_dev_t* dev, NextId*) {
  base::Buffer p;
  p.push_back(0xE1);
  p.push_back(static_cast<std::uint8_t>(kC36Tags.size() / 2));
  p.add_hex_decoded(kC36Tags);
  KD_dev_xpi_add_buf_message(dev, "C36", std::move(p), true);
  KD_op_timeout_start(dev, kTagsTimeoutMs);
  return kNext;
}

int st_collect_reply(KD_dev_t* dev, NextId*) {
  KD_xpi_msg_t msg;
  if (const int status = take_reply(dev, msg); status != kNext) return status;
  KD_xpi_card_read_t card;
  if (!KD_xpi_read_c36(msg.cursor().rest(), card)) return bad_icc(dev);
  KD_icc_set(KD_dev_results(dev), card.tlv, true);
  return kNext;
}

// Re-encodes the bytes as TLV text. With open_e2, an E2 template is replaced by the tags inside
// it, and an E2 whose content does not parse fails the whole conversion. Without E2 the tags pass
// through unchanged.
std::optional<std::string> tlv_text(std::span<const std::uint8_t> bytes, bool open_e2) {
  std::string error;
  auto tlv = K_tlv_parse_tlv(base::hex_encode(bytes), error);
  if (!tlv) return std::nullopt;
  if (open_e2) {
    if (const auto e2 = K_tlv_tag_get_data_raw(*tlv, "E2")) {
      auto inner = K_tlv_parse_tlv(*e2, error);
      if (!inner) return std::nullopt;
      K_tlv_tag_remove(*tlv, "E2");
      tlv->merge(*inner);
    }
  }
  return K_tlv_output_tlv("", *tlv, error);
}

// A C2 parameter: its value.
std::optional<std::span<const std::uint8_t>> c2(base::Cursor& c) {
  if (c.read_byte() != 0xC2) return std::nullopt;
  const auto n = c.read_byte();
  return n ? c.read_bytes(*n) : std::nullopt;
}

}  // namespace

// Debit always needs completion and goes online. For credit, refund, activation, reload, cash-out
// and administrative stay offline. Any other type goes online and needs completion unless the chip
// was read contactless. Example: a credit purchase by tap gives go_online true and need_complete
// false.
KD_xpi_decision_t KD_xpi_c33_decision(bool debit, KD_trantype_t type, bool contactless_chip) {
  const bool offline_type = !debit && (type == KD_TRANTYPE_REFUND || type == KD_TRANTYPE_ACTIVATION ||
                                       type == KD_TRANTYPE_RELOAD || type == KD_TRANTYPE_CASHOUT ||
                                       type == KD_TRANTYPE_ADMINISTRATIVE);
  return {.need_complete = debit || (!contactless_chip && !offline_type), .go_online = debit || !offline_type};
}

// After the u16 length come the unused C2 and the language C2; an empty language leaves
// out.language as it was. The data after them must hold at least one byte, or the read fails.
bool KD_xpi_read_c33(std::span<const std::uint8_t> rest, KD_xpi_card_read_t& out) {
  base::Cursor c(rest);
  if (!c.skip(2) || !c2(c)) return false;
  const auto language = c2(c);
  if (!language) return false;
  if (!language->empty()) out.language = KD_xpi_card_language((*language)[0]);
  std::span<const std::uint8_t> data = c.rest();
  if (data.empty()) return false;
  data = data.first(data.size() - 1);

  std::vector<std::uint8_t> kept(data.begin(), data.end());
  // When the mark is found, its length byte and block give ksn (the first field) and pin (the
  // rest). kept becomes the data before the mark plus whatever follows the block, so the PIN never
  // reaches the TLV. A block that runs past the data fails the read.
  const auto mark = std::search(data.begin(), data.end(), kPinMark.begin(), kPinMark.end());
  if (mark != data.end()) {
    const auto at = static_cast<std::size_t>(mark - data.begin());
    base::Cursor pin(data.subspan(at + kPinMark.size()));
    const auto n = pin.read_byte();
    const auto block = n ? pin.read_bytes(*n) : std::nullopt;
    if (!block) return false;
    base::Cursor fields(*block);
    out.ksn = KD_xpi_read_field(fields).substr(0, kMaxPinField);
    out.pin = fields.rest_text().substr(0, kMaxPinField);
    kept.assign(data.begin(), mark);
    kept.insert(kept.end(), pin.rest().begin(), pin.rest().end());
  }
  auto text = tlv_text(kept, true);
  // kept is wiped whether or not the TLV converted.
  base::secure_zero(kept);
  if (!text) return false;
  out.tlv = std::move(*text);
  return true;
}

// After the u16 length the reply must open with E2. A short-form length is ignored, and a long
// form 0x8n skips its n length bytes (0x81 skips one). The content is then read to the end without
// opening E2 again.
bool KD_xpi_read_c36(std::span<const std::uint8_t> rest, KD_xpi_card_read_t& out) {
  base::Cursor c(rest);
  if (!c.skip(2) || c.read_byte() != 0xE2) return false;
  const auto length = c.read_byte();
  if (!length || (*length > 0x7F && !c.skip(*length - 0x80u))) return false;
  auto text = tlv_text(c.rest(), false);
  if (!text) return false;
  out.tlv = std::move(*text);
  return true;
}

KD_flow_def_t KD_dev_xpi_flow_emv_continue() {
  static const auto def = Builder("EMV continue")
                              .add_state(1, "Starting", st_starting, KD_dev_xpi_cleanup_emv_state())
                              .add_state(2, "Sending C32", st_generate_ac)
                              .add_state(3, "Processing response", st_generate_ac_reply)
                              .add_state(4, "Sending C36", st_collect)
                              .add_state(5, "Processing response", st_collect_reply)
                              .build();
  return def;
}
