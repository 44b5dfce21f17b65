// "Encrypted card data": with TRA the terminal hands out the card just read encrypted (E06,
// reply E07); the clear "trackdata" and "account" of the result are replaced by the scheme,
// the masked value and the encrypted value.
//
// The reply after "E07": the code (two digits); with 00 the encryption kind (two digits, 08),
// the scheme identifier up to FS, FS, the data type (two digits, 1 to 5), one separator byte
// and the encrypted-data block in base64. The block: a u32 format word 0x02000000, a u16 length
// of the items, then items of a 3-byte tag, a BER length and the value.
#include "base/codec.h"
#include "base/cursor.h"
#include "base/wiping_allocator.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/core/kd_log.h"
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/xpi/xpi_flows.h"
#include "libnorvik/xpi/xpi_message.h"
#include "libnorvik/xpi/xpi_replies.h"
#include "libtagwise/tlv.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr std::uint64_t kTimeoutMs = 5000;
constexpr std::uint64_t kSupportedKind = 8;
constexpr std::uint32_t kFormat = 0x02000000;
constexpr std::string_view kSchemePrefix = "TransArmor|";

struct CodeRow {
  std::uint64_t code;
  std::string_view text;
};
constexpr CodeRow kCodes[] = {
    {1, "No Encrypted Track Data"},
    {2, "Crypto Error"},
    {99, "Command currently not supported"},
};

// What an item of the block does.
enum class Effect { track_first, track, account, emv_track, expiry, security_code, name };
struct TagRow {
  std::uint32_t tag;
  Effect effect;
  int kind;  // the masked value's data kind it sets (0: none)
};
constexpr TagRow kTags[] = {
    {0xDF9051, Effect::track_first, 1},     // encrypted track data; masked from track 1
    {0xDF9052, Effect::track, 2},           // encrypted track data; masked from track 2
    {0xDF9053, Effect::account, 3},         // encrypted account
    {0xDF9020, Effect::emv_track, 4},       // encrypted EMV track data; masked from tag 57
    {0xDF9003, Effect::expiry, 0},          // MMYY
    {0xDF9004, Effect::security_code, 0},
    {0xDF9008, Effect::name, 0},
};

KD_xpi_outcome_t fail(std::string text) { return KD_xpi_outcome_t::fail(KD_RESULT_DEVICE_ERROR, std::move(text)); }

std::string printf_text(const char* format, long long value) {
  char text[128];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The masked value of a data kind, from the clear result.
KD_xpi_outcome_t masked_value(int kind, const base::Dict& out, base::SecureString& masked) {
  const std::string_view trackdata = out.get_or("trackdata", "");
  const std::size_t semi = trackdata.find(';');
  switch (kind) {
    case 1:
      masked = trackdata.substr(0, semi);
      return {};
    case 2:
      masked = semi == std::string_view::npos ? std::string_view() : trackdata.substr(semi);
      return {};
    case 3:
      masked = out.get_or("account", "");
      return {};
    case 4: {
      std::string error;
      const auto icc = K_tlv_parse_tlv(out.get_or("icc", ""), error);
      if (!icc) return fail("Failed to parse icc data for masked track 2: " + error);
      std::string track2;
      if (!K_tlv_tag_get_data(*icc, "57", track2)) return fail("Failed to parse icc tag 57 for masked track 2");
      masked = ";";
      masked += track2;
      masked += "?";
      base::secure_zero({reinterpret_cast<std::uint8_t*>(track2.data()), track2.size()});
      return {};
    }
    default:
      masked.clear();
      return {};
  }
}

struct Item {
  std::uint32_t tag;
  std::string_view value;
};

// The next item; nothing at the end or where the block stops making sense.
std::optional<Item> next_item(base::Cursor& c) {
  const auto tag = c.read_uint(3, base::UintKind::big_endian);
  const auto first = tag ? c.read_byte() : std::nullopt;
  if (!first) return std::nullopt;
  std::uint64_t n = *first;
  if (n >= 0x80) {
    const std::size_t bytes = n - 0x80u;
    const auto wide = bytes >= 1 && bytes <= 4 ? c.read_uint(bytes, base::UintKind::big_endian) : std::nullopt;
    if (!wide) return std::nullopt;
    n = *wide;
  }
  const auto value = n <= c.remaining() ? c.read_text(static_cast<std::size_t>(n)) : std::nullopt;
  if (!value) return std::nullopt;
  return Item{static_cast<std::uint32_t>(*tag), *value};
}

// Walks the items into the result and replaces the clear card data.
KD_xpi_outcome_t apply_items(base::Cursor& items, base::Dict& out, std::string* decoded) {
  base::SecureString value, account;
  bool have_track = false, have_account = false;
  int kind = 5;
  while (const auto item = next_item(items)) {
    if (decoded != nullptr) *decoded += printf_text(" %06llX", item->tag);
    const auto row = std::find_if(std::begin(kTags), std::end(kTags), [&](const TagRow& r) { return r.tag == item->tag; });
    if (row == std::end(kTags)) continue;
    switch (row->effect) {
      case Effect::track_first:
        if (have_track) break;
        [[fallthrough]];
      case Effect::track:
      case Effect::emv_track:
        value = item->value;
        have_track = true;
        kind = row->kind;
        break;
      case Effect::account:
        account = item->value;
        have_account = true;
        kind = row->kind;
        break;
      case Effect::expiry:
        if (item->value.size() == 4) {
          base::SecureString swapped(item->value.substr(2, 2));
          swapped += item->value.substr(0, 2);
          out.set("expdate", swapped);
          base::wipe(swapped);
        }
        break;
      case Effect::security_code:
        out.set("cv", item->value);
        break;
      case Effect::name:
        out.set("cardholdername", item->value);
        break;
    }
  }
  KD_xpi_outcome_t outcome;
  base::SecureString masked;
  if (!have_track && !have_account) {
    outcome = fail("No encrypted payload");
  } else {
    outcome = masked_value(kind, out, masked);
  }
  if (outcome.ok()) {
    masked += "|";
    masked += have_track ? value : account;
    out.set(have_track ? "e_trackdata" : "e_account", masked);
  }
  out.remove("account");
  out.remove("trackdata");
  base::wipe(masked);
  base::wipe(value);
  base::wipe(account);
  return outcome;
}

int st_request(KD_dev_t* dev, NextId*) {
  KD_messaging_clear_pending_messages(dev);
  KD_xpi_send_command(dev, "E06", kTimeoutMs);
  return kNext;
}

int st_response(KD_dev_t* dev, NextId*) {
  auto msg = KD_dev_xpi_get_response(dev, 'E', 7).message;
  if (!msg) return kWait;
  KD_op_timeout_stop(dev);
  std::string decoded;
  const KD_xpi_outcome_t outcome = KD_xpi_read_e07(msg->rest(), KD_dev_results(dev), &decoded);
  if (!decoded.empty()) KD_dev_log(dev, KD_LOG_DEBUG, "%s", decoded.c_str());
  return KD_dev_xpi_apply(dev, outcome);
}

}  // namespace

KD_xpi_outcome_t KD_xpi_read_e07(std::string_view body, base::Dict& out, std::string* decoded) {
  base::Cursor c(body);
  const auto code = c.read_uint(2, base::UintKind::ascii);
  if (code != 0u) {
    for (const CodeRow& row : kCodes) {
      if (code == row.code) return fail(std::string(row.text));
    }
    return fail(printf_text("Unknown response code (%lld)", code ? static_cast<long long>(*code) : -1));
  }
  const auto kind = c.read_uint(2, base::UintKind::ascii);
  if (kind != kSupportedKind) {
    return fail(printf_text("Unknown or unsuppored encrypted used (%lld)", kind ? static_cast<long long>(*kind) : -1));
  }
  const std::string_view scheme = KD_xpi_read_field(c);
  const auto type = c.read_uint(2, base::UintKind::ascii);
  if (!type || *type < 1 || *type > 5) {
    return fail(printf_text("Unknown data type returned (%lld)", type ? static_cast<long long>(*type) : -1));
  }
  c.skip(1);
  out.set("e_id", std::string(kSchemePrefix) + std::string(scheme));

  auto block = base::base64_decode(c.rest_text());
  if (!block) return fail("Could not decode encrypted payload");
  base::Cursor b(*block);
  const auto format = b.read_uint(4, base::UintKind::big_endian);
  const auto length = b.read_uint(2, base::UintKind::big_endian);
  if (decoded != nullptr) {
    *decoded = "Encrypted Data Payload Decoded: " + std::to_string(block->size()) + " bytes, tags:";
  }
  // From here on the clear card data go, whatever the block holds: the terminal encrypts.
  if (format != kFormat || !length || *length == 0) {
    base::secure_zero(*block);
    out.remove("account");
    out.remove("trackdata");
    if (format != kFormat) {
      return fail(printf_text("Unsupported Encrypted TLV format (%lld)", format ? static_cast<long long>(*format) : -1));
    }
    return fail("No encrypted payload");
  }
  base::Cursor items(b.read_up_to(*length));
  const KD_xpi_outcome_t outcome = apply_items(items, out, decoded);
  base::secure_zero(*block);
  return outcome;
}

KD_flow_def_t KD_dev_xpi_flow_enc_card_data() {
  static const auto def = Builder("Encrypted card data")
                              .add_state(1, "Requesting encrypted data", st_request)
                              .add_state(2, "Processing encrypted data", st_response)
                              .build();
  return def;
}
