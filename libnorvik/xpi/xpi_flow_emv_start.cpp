// "EMV start": the card prompt (D30), the card entry (C30) and its reply (C31), then the
// encrypted card data with TRA.
//
// C31 code 0 carries the chip's TLV behind a u16 length; code 21 (the card was swiped at the
// chip prompt) carries track 2 and track 1 in two C2 parameters, the terminal's order, so
// "trackdata" is the second then the first, as on a swipe. The card's language is tag C2,
// which the tag table does not know: its raw value is read (xpi_flows.cpp).
#include "base/codec.h"
#include "base/cursor.h"
#include "base/money.h"
#include "base/wiping_allocator.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/core/kd_icc.h"
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/core/kd_msg.h"
#include "libnorvik/xpi/xpi.h"
#include "libnorvik/xpi/xpi_codes.h"
#include "libnorvik/xpi/xpi_flows.h"
#include "libnorvik/xpi/xpi_keys.h"
#include "libnorvik/xpi/xpi_message.h"
#include "libnorvik/xpi/xpi_replies.h"
#include "libtagwise/tlv.h"

#include <ctime>

namespace {

constexpr std::uint64_t kPromptTimeoutMs = 5000;
// Without a card-wait time of its own (payment begin) the card is awaited this long.
// The prompt's amount field holds at most this many characters, "$" included.
constexpr std::size_t kMaxAmountChars = 14;
// C30's amount for a purchase-like transaction of 0: the terminal needs one.
constexpr std::uint64_t kZeroAmountStandIn = 123;
// C30's transaction-kind byte for a refund, written twice in the body; every other type sends
// 0x00.
constexpr std::uint8_t kRefund = 0x20;

constexpr std::string_view kBadIcc = "Failed to parse icc data";
constexpr std::string_view kBadTracks = "Failed to parse trackdata";

// With no stored interface mask, only the swipe is offered.
std::uint64_t interfaces(KD_dev_t* dev) { return dev->store.get_uint(KD_XPI_KEY_INTERFACES).value_or(KD_INTERFACE_MSR); }

KD_trantype_t trantype(KD_dev_t* dev) {
  return static_cast<KD_trantype_t>(dev->store.get_uint(KD_XPI_KEY_TRANTYPE).value_or(0));
}

std::string_view message(KD_dev_t* dev, KD_msg_t id) { return KD_msg_to_string_dev(dev, id).value_or(""); }

// Drops the contactless flag and the card TLV of an earlier read, since EMV continue reads both.
int st_starting(KD_dev_t* dev, NextId*) {
  dev->store.remove(KD_XPI_KEY_CLESS_CHIP);
  dev->store.remove(KD_XPI_KEY_CARD_TLV);
  return kNextAlt;
}

// FS 1 FS 0 type FS 0 amount FS 0 insert/swipe FS 0 tap.
int st_prompt(KD_dev_t* dev, NextId*) {
  KD_messaging_clear_pending_messages(dev);
  const std::uint64_t ifaces = interfaces(dev);
  const std::uint64_t amount = dev->store.get_uint(KD_XPI_KEY_AMOUNT).value_or(0);
  base::Buffer p;
  // Each call writes a separator and then its text; the type, amount and card texts are appended
  // after the following "0" without a separator of their own.
  const auto field = [&p](std::string_view text) {
    p.push_back(kXpiFs);
    p.append(text);
  };
  field("1");
  field("0");
  p.append(KD_trantype_to_str(dev->current_lang, trantype(dev)));
  field("0");
  // An amount of zero, or one too large for int64, shows nothing. So does a formatted amount over
  // 14 characters, which is left out rather than cut.
  if (amount != 0 && amount <= static_cast<std::uint64_t>(INT64_MAX)) {
    const std::string money = "$" + base::cents_to_money(static_cast<std::int64_t>(amount));
    if (money.size() <= kMaxAmountChars) p.append(money);
  }
  field("0");
  // Insert and swipe share one field, with a space after the insert text; tap gets the last field.
  if ((ifaces & KD_INTERFACE_CONTACT) != 0) {
    p.append(message(dev, KD_MSG_INSERT));
    p.append(" ");
  }
  if ((ifaces & KD_INTERFACE_MSR) != 0) p.append(message(dev, KD_MSG_SWIPE));
  field("0");
  if ((ifaces & KD_INTERFACE_CONTACTLESS) != 0) p.append(message(dev, KD_MSG_TAP));
  KD_dev_xpi_add_buf_message(dev, "D30", std::move(p), false);
  KD_op_timeout_start(dev, kPromptTimeoutMs);
  return kNext;
}

int st_prompt_reply(KD_dev_t* dev, NextId*) { return KD_dev_xpi_response_file(dev, 'D', 30); }

// Packs the last two decimal digits: 45 gives 0x45, 7 gives 0x07 and 123 gives 0x23.
std::uint8_t bcd(int v) { return static_cast<std::uint8_t>(((v / 10) % 10) << 4 | (v % 10)); }

// Writes C1, a one-byte length and the bytes; an empty list gives C1 00.
void param(base::Buffer& out, std::initializer_list<std::uint8_t> value) {
  out.push_back(0xC1);
  out.push_back(static_cast<std::uint8_t>(value.size()));
  for (std::uint8_t b : value) out.push_back(b);
}

std::uint8_t language_char(KD_lang_t lang) {
  switch (lang) {
    case KD_LANG_ES:
      return '3';
    case KD_LANG_FR:
      return '2';
    default:
      return '1';
  }
}

// Fails on an unset transaction type. The date (YYMMDD) and time (hhmmss) parameters are BCD,
// taken from the loop's clock in local time; for example, a minute of 5 gives 0x05. The amount
// parameter goes through KD_xpi_append_amount instead of param. A stored card wait of 0 starts no
// timeout.
int st_card_entry(KD_dev_t* dev, NextId*) {
  const KD_trantype_t type = trantype(dev);
  if (type == 0) {
    KD_dev_xpi_set_result(dev, KD_RESULT_INVALIDUSE, "Failed to determine transaction type");
    return kError;
  }
  std::uint64_t amount = dev->store.get_uint(KD_XPI_KEY_AMOUNT).value_or(0);
  const bool purchase_like = type == KD_TRANTYPE_PURCHASE || type == KD_TRANTYPE_REFUND ||
                             type == KD_TRANTYPE_ACTIVATION || type == KD_TRANTYPE_RELOAD;
  // A purchase, refund, activation or reload of 0 is sent as 123; other types may send 0.
  if (purchase_like && amount == 0) amount = kZeroAmountStandIn;
  const std::uint8_t kind = type == KD_TRANTYPE_REFUND ? kRefund : 0x00;

  const std::time_t now = dev->loop->now();
  std::tm local{};
  localtime_r(&now, &local);
  base::Buffer p;
  param(p, {0x00});
  param(p, {0x01});
  param(p, {bcd(local.tm_year % 100), bcd(local.tm_mon + 1), bcd(local.tm_mday)});
  param(p, {bcd(local.tm_hour), bcd(local.tm_min), bcd(local.tm_sec)});
  param(p, {kind});
  param(p, {language_char(dev->current_lang)});
  param(p, {});
  p.push_back(0xC1);
  KD_xpi_append_amount(p, amount);
  param(p, {});
  param(p, {kind});
  KD_dev_xpi_add_buf_message(dev, "C30", std::move(p), true);
  const std::uint64_t wait = dev->store.get_uint(KD_XPI_KEY_CARD_WAIT_MS).value_or(KD_CARD_WAIT_DEFAULT_MS);
  if (wait != 0) KD_op_timeout_start(dev, wait);
  return kNext;
}

// A swipe (code 21) stores only trackdata and the rfid flag and returns early, so no card TLV or
// needcontinue is set. A chip read also sets the language, records a tap in CLESS_CHIP for
// KD_xpi_c33_decision, and keeps the TLV for EMV continue.
int st_card_entry_reply(KD_dev_t* dev, NextId*) {
  std::int64_t code = -1;
  KD_xpi_msg_t msg;
  const int status = KD_dev_xpi_response_emv(dev, &code, &msg);
  if (status != 1) return status;
  KD_xpi_card_read_t card;
  if (!KD_xpi_read_c31(code, msg.cursor().rest(), card)) {
    KD_dev_xpi_set_result(dev, KD_RESULT_BADREAD, "%s", (code == 21 ? kBadTracks : kBadIcc).data());
    return kError;
  }
  base::Dict& results = KD_dev_results(dev);
  if (code == 21) {
    results.set("trackdata", card.trackdata);
    if (card.rfid) results.set("rfid", "yes");
    return kNext;
  }
  KD_dev_xpi_set_card_language(dev, card.language);
  if (card.rfid) {
    results.set("rfid", "yes");
    dev->store.set_bool(KD_XPI_KEY_CLESS_CHIP, true);
  }
  KD_icc_set(results, card.tlv, true);
  dev->store.set_text(KD_XPI_KEY_CARD_TLV, card.tlv);
  results.set("needcontinue", "yes");
  results.set("goonline", "yes");
  return kNext;
}

// A C2 parameter's value without its last byte.
std::optional<std::string_view> track(base::Cursor& c) {
  if (c.read_byte() != 0xC2) return std::nullopt;
  const auto n = c.read_byte();
  if (!n) return std::nullopt;
  const auto value = c.read_text(*n);
  if (!value) return std::nullopt;
  return value->substr(0, value->empty() ? 0 : value->size() - 1);
}

std::optional<base::Dict> parse_tlv(std::span<const std::uint8_t> bytes) {
  std::string error;
  return K_tlv_parse_tlv(base::hex_encode(bytes), error);
}

}  // namespace

// Code 21: after two bytes come two track parameters, then an optional third C2 that is skipped,
// then TLV in which a 9F39 of 91 marks a tap. Otherwise: a big-endian u16 length and exactly that
// many TLV bytes, with anything after them ignored; here a 9F39 of 07 marks a tap.
bool KD_xpi_read_c31(std::int64_t code, std::span<const std::uint8_t> rest, KD_xpi_card_read_t& out) {
  base::Cursor c(rest);
  if (code == 21) {
    if (!c.skip(2)) return false;
    const auto first = track(c);
    const auto second = first ? track(c) : std::nullopt;
    // A read without either track would be a payment without a card.
    if (!second || (first->empty() && second->empty())) return false;
    out.trackdata.assign(*second);
    out.trackdata += *first;
    if (c.peek() == 0xC2) {
      c.skip(1);
      const auto n = c.read_byte();
      // A third C2 that is cut short fails the read.
      if (!n || !c.skip(*n)) return false;
    }
    const auto tlv = parse_tlv(c.rest());
    if (!tlv) return false;
    out.rfid = K_tlv_tag_get_data_raw(*tlv, "9F39") == "91";
    return true;
  }
  const auto length = c.read_uint(2, base::UintKind::big_endian);
  const auto bytes = length ? c.read_bytes(*length) : std::nullopt;
  if (!bytes) return false;
  auto tlv = parse_tlv(*bytes);
  if (!tlv) return false;
  // C2 is read for the language and then removed, so it is not part of the icc output.
  out.language = KD_xpi_card_language(KD_xpi_tlv_byte(*tlv, "C2"));
  K_tlv_tag_remove(*tlv, "C2");
  out.rfid = K_tlv_tag_get_data_raw(*tlv, "9F39") == "07";
  std::string error;
  const auto text = K_tlv_output_tlv("", *tlv, error);
  if (!text) return false;
  out.tlv = *text;
  return true;
}

// State 6 runs the encrypted-card-data flow as a sub-machine, with KD_xpi_pre_tra passed alongside
// it; the definition is built once and reused.
KD_flow_def_t KD_dev_xpi_flow_emv_start() {
  static const auto def =
      Builder("EMV start")
          .add_state(1, "Starting", st_starting, KD_dev_xpi_cleanup_emv_state())
          .add_state(2, "Sending card request", st_prompt)
          .add_state(3, "Processing card response", st_prompt_reply)
          .add_state(4, "Requesting card entry", st_card_entry)
          .add_state(5, "Processing card entry response", st_card_entry_reply)
          .add_sub_machine(6, "Requesting encrypted card data", KD_dev_xpi_flow_enc_card_data(), KD_xpi_pre_tra)
          .build();
  return def;
}
