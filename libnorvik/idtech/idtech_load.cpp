// The load-data bodies: terminal configuration, AIDs and CAPKs, and the LOA id checks.
#include "libnorvik/idtech/idtech_emv.h"

#include "base/codec.h"
#include "base/text.h"
#include "libnorvik/core/kd_dev.h"
#include "libnorvik/core/kd_load.h"
#include "libnorvik/idtech/idtech_frame.h"
#include "libnorvik/idtech/idtech_messenger.h"
#include "libnorvik/idtech/idtech_tlv.h"

#include <string>
#include <vector>

namespace {

// LOA id -> the reader's major configuration and its contact terminal configuration (DFEE1E).
struct LoaRow {
  // Matched against the first character of the LOA_ID field.
  char id;
  // Returned as text by KD_idtech_get_loa_id_hex.
  std::string_view config;
  // Hex text of the eight DFEE1E bytes, which KD_idtech_get_term_config_contact spreads into
  // flags.
  std::string_view contact;
};
constexpr LoaRow kLoas[] = {
    {'1', "31", "F0DC3CF0C29E9400"}, {'2', "32", "D0DC20D0C41E1400"}, {'3', "33", "B0DC24F0C20E1400"},
    {'4', "34", "909C20F0C20E1400"}, {'5', "35", "D08C20D0C41E1400"},
};

// Which bits of DFEE1E carry the 40 flags, in flag order: byte, highest bit, lowest bit.
struct FlagBits {
  int byte, high, low;
};
// The rows cover 4, 6, 5, 4, 7, 7 and 7 bits, 40 in all. The eighth byte and every uncovered bit
// carry no flag and are written as 0.
constexpr FlagBits kFlagBits[] = {{0, 7, 4}, {1, 7, 2}, {2, 6, 2}, {3, 7, 4}, {4, 7, 1}, {5, 7, 1}, {6, 7, 1}};

// A TLV the load bodies write from a load-data field: tag, longest value in bytes (0: no limit),
// field, value when the field is not set.
struct TlvRow {
  std::string_view tag;
  // Twice this value is the longest hex text accepted and also the width the value is left-padded
  // to.
  std::size_t max_bytes;
  KD_emvfield_t field;
  // Used when the field is empty, and it goes through the same conversions as a set value.
  std::optional<std::string_view> fallback;
};

// The PARTIAL_MATCHING fallback is text for base::is_true, and the OFFLINE_FLOOR_LIMIT fallback is
// a decimal amount, because KD_idtech_write_aid converts both before writing.
constexpr TlvRow kAidRows[] = {
    {"9F09", 2, KD_EMVFIELD_AID_VERSION, "0002"},
    {"DFEE15", 1, KD_EMVFIELD_PARTIAL_MATCHING, "true"},
    {"9F1A", 2, KD_EMVFIELD_COUNTRYCODE, "0840"},
    {"5F2A", 2, KD_EMVFIELD_CURRENCYCODE, "0840"},
    {"5F36", 1, KD_EMVFIELD_CURRENCYEXP, "02"},
    {"9F1B", 4, KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, "0.00"},
    {"DF13", 5, KD_EMVFIELD_TAC_DEFAULT, std::nullopt},
    {"DF14", 5, KD_EMVFIELD_TAC_DENY, std::nullopt},
    {"DF15", 5, KD_EMVFIELD_TAC_ONLINE, std::nullopt},
    {"DF17", 4, KD_EMVFIELD_THRESHOLD_VALUE_BIASED, std::nullopt},
    {"DF18", 1, KD_EMVFIELD_TARGET_PERCENT_RANDOM, std::nullopt},
    {"DF19", 1, KD_EMVFIELD_MAX_PERCENT_BIASED, std::nullopt},
    {"DF25", 0, KD_EMVFIELD_DEFAULT_DDOL, std::nullopt},
    {"DF28", 0, KD_EMVFIELD_DEFAULT_TDOL, std::nullopt},
};

constexpr TlvRow kTerminalRows[] = {
    {"9F35", 1, KD_EMVFIELD_TERMTYPE, std::nullopt},
    {"9F33", 3, KD_EMVFIELD_TERMCAPS, std::nullopt},
    {"9F40", 5, KD_EMVFIELD_ADDLTERMCAPS, std::nullopt},
    {"9F1A", 2, KD_EMVFIELD_COUNTRYCODE, "0840"},
    {"5F2A", 2, KD_EMVFIELD_CURRENCYCODE, "0840"},
    {"5F36", 1, KD_EMVFIELD_CURRENCYEXP, "02"},
    {"9F4E", 0, KD_EMVFIELD_LOAD_ID, std::nullopt},
};

// Written ahead of the terminal rows; DFEE1E comes from the contact flags.
constexpr std::pair<std::string_view, std::string_view> kFixedTerminalTags[] = {
    {"DFEF4B", "100000"}, {"DFEE15", "01"}, {"DFEE16", "00"}, {"DFEE17", "07"}, {"DFEE18", "80"},
};

// CVM bits of the second terminal-capabilities byte.
constexpr std::uint8_t kPinBits[] = {0x80, 0x40, 0x10};
// This bit sits in the same byte as the PIN bits, and KD_idtech_validate_cvm_config tests it
// separately from them.
constexpr std::uint8_t kSignatureBit = 0x20;

std::string field(KD_dev_t* dev, std::string_view id, KD_emvfield_t f) {
  // A missing field reads as empty text, which callers treat as not set.
  return std::string(KD_load_get_emvfield(dev->load.get(), id, f, false).value_or(""));
}

std::uint64_t counter(KD_dev_t* dev, std::uint64_t key) {
  // Creates the key at 0 on first use, so a fresh load starts at the first RID and its first
  // entry.
  if (!dev->store.contains(key)) dev->store.set_uint(key, 0);
  return dev->store.get_uint(key).value_or(0);
}

const char* c(const std::string& s) { return s.c_str(); }

// The load loops' step: the next entry under the same RID, else entry 0 of the next RID.
template <class CountEntries>
bool advance(KD_dev_t* dev, std::uint64_t rid_key, std::uint64_t entry_key, const std::vector<std::string>& rids,
             CountEntries entries_of) {
  // Example with two RIDs holding 2 and 1 entries: (0,0) goes to (0,1), and (0,1) goes to (1,0).
  // At (1,0) it answers false.
  const std::uint64_t rid_index = counter(dev, rid_key);
  const std::uint64_t entry_index = counter(dev, entry_key);
  if (rid_index >= rids.size()) return false;
  if (entry_index + 1 < entries_of(rids[rid_index])) {
    dev->store.set_uint(entry_key, entry_index + 1);
    return true;
  }
  // Returning false at the last RID leaves both counters unchanged.
  if (rid_index + 1 >= rids.size()) return false;
  dev->store.set_uint(rid_key, rid_index + 1);
  dev->store.set_uint(entry_key, 0);
  return true;
}

// A decimal amount with `places` decimals as an integer that fits in 32 bits.
std::optional<std::uint32_t> money(std::string_view text, unsigned places) {
  const auto dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view frac = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  // Text with no digits on either side of the dot, or with more decimals than places, is refused.
  // The forms "5", "5." and ".5" are all accepted.
  if ((whole.empty() && frac.empty()) || frac.size() > places) return std::nullopt;
  std::uint64_t v = 0;
  auto add_digits = [&v](std::string_view digits) {
    for (const char ch : digits) {
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + static_cast<unsigned>(ch - '0');
      // The value is checked after each digit, so a long digit string stops before v can overflow
      // 64 bits.
      if (v > 0xFFFFFFFFu) return false;
    }
    return true;
  };
  if (!add_digits(whole) || !add_digits(frac)) return std::nullopt;
  // Missing decimals are scaled in. With 2 places, "12.5" gives 125 and then 1250, and "12" gives
  // 1200.
  for (std::size_t i = frac.size(); i < places; ++i) {
    v *= 10;
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::string hex32(std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  // Big-endian and always eight hex digits: 1250 becomes the bytes 00 00 04 E2.
  return base::hex_encode(b);
}

std::string left_pad(std::string_view v, std::size_t width) {
  // Text as long as the width or longer is returned unchanged and never cut.
  std::string out(v.size() < width ? width - v.size() : 0, '0');
  out += v;
  return out;
}

}  // namespace

// ---- LOA id ----

std::optional<std::string> KD_idtech_get_loa_id_hex(KD_dev_t* dev) {
  const std::string loa = field(dev, "", KD_EMVFIELD_LOA_ID);
  if (loa.empty()) {
    KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "[Terminal] Couldn't retrieve LOA ID for major terminal config");
    return std::nullopt;
  }
  KD_dev_log(dev, KD_LOG_DEBUG, "[Terminal] Selected config \"%s\"", loa.c_str());
  for (const LoaRow& row : kLoas) {
    // Only the first character of the LOA id is compared, and an id that matches no row yields
    // nothing without logging.
    if (row.id == loa[0]) return std::string(row.config);
  }
  return std::nullopt;
}

bool KD_idtech_validate_cvm_config(KD_dev_t* dev) {
  // The terminal capabilities must be exactly three bytes of hex.
  const auto caps = base::hex_decode(field(dev, "", KD_EMVFIELD_TERMCAPS));
  if (!caps || caps->size() != 3) {
    KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "[Terminal] couldn't validate term caps, formatting error");
    return false;
  }
  const std::uint8_t cvm = (*caps)[1];
  int pins = 0;
  // pins counts how many of the three PIN bits are set, from 0 to 3.
  for (const std::uint8_t bit : kPinBits) pins += (cvm & bit) != 0 ? 1 : 0;
  const bool signature = (cvm & kSignatureBit) != 0;
  const std::string loa = field(dev, "", KD_EMVFIELD_LOA_ID);
  bool need_pin = false;
  bool need_signature = false;
  // An empty LOA id falls to the default case and fails.
  switch (loa.empty() ? '\0' : loa[0]) {
    case '1':
      need_pin = need_signature = true;
      break;
    case '2':
    case '5':
      need_signature = true;
      break;
    case '3':
      need_pin = true;
      break;
    case '4':
      break;
    default:
      KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "[Terminal] couldn't validate term caps, unrecognized config type");
      return false;
  }
  const char* problem = nullptr;
  // PIN must be either all three bits or none, so one or two bits set fails either way. The checks
  // run in order and only the first mismatch is logged.
  if (need_pin && pins != 3) {
    problem = "[Terminal] device requires PIN CVM, please enable Online/Offline PIN in merchant EMV settings";
  } else if (!need_pin && pins != 0) {
    problem = "[Terminal] device cannot support PIN CVM, please disable Online/Offline PIN in merchant EMV settings";
  } else if (!need_signature && signature) {
    problem = "[Terminal] device cannot support signature CVM, please disable Signature in merchant EMV settings";
  } else if (need_signature && !signature) {
    problem = "[Terminal] device requires signature CVM, please enable Signature in merchant EMV settings";
  }
  if (problem == nullptr) return true;
  KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "%s", problem);
  return false;
}

bool KD_idtech_get_term_config_contact(KD_dev_t* dev, KD_idtech_term_flags_t& flags) {
  // The flags stay all false when no row matches.
  flags.fill(false);
  const std::string loa = field(dev, "", KD_EMVFIELD_LOA_ID);
  for (const LoaRow& row : kLoas) {
    if (loa.empty() || row.id != loa[0]) continue;
    const auto bytes = base::hex_decode(row.contact);
    std::size_t i = 0;
    for (const FlagBits& f : kFlagBits) {
      // Flags fill in table order, taking each byte's bits from high to low. For example, the
      // first four flags are bits 7, 6, 5 and 4 of byte 0.
      for (int bit = f.high; bit >= f.low; --bit) flags[i++] = ((*bytes)[f.byte] >> bit & 1) != 0;
    }
    return true;
  }
  return false;
}

std::string KD_idtech_term_config_to_hex(const KD_idtech_term_flags_t& flags) {
  std::uint8_t bytes[8] = {};
  std::size_t i = 0;
  for (const FlagBits& f : kFlagBits) {
    for (int bit = f.high; bit >= f.low; --bit) {
      // The inverse of KD_idtech_get_term_config_contact. Reading a row's flags and writing them
      // back gives the same bytes, except that bits no flag covers come back 0.
      if (flags[i++]) bytes[f.byte] = static_cast<std::uint8_t>(bytes[f.byte] | 1 << bit);
    }
  }
  // The result is always 8 bytes, so 16 hex digits.
  return base::hex_encode(bytes);
}

// ---- Terminal ----

bool KD_idtech_write_terminal(std::string& out, KD_dev_t* dev, const KD_idtech_term_flags_t& flags, base::Dict& info) {
  std::vector<std::pair<const TlvRow*, std::string>> rows;
  for (const TlvRow& row : kTerminalRows) {
    std::string value = field(dev, "", row.field);
    if (row.field == KD_EMVFIELD_LOAD_ID) {
      KD_dev_log(dev, KD_LOG_INFO, "Saving loadid from new load: %s", value.c_str());
      // The load id is recorded in info exactly as read, even when it is empty and before any
      // length check.
      info.set("loadid", value);
    }
    if (value.empty() && row.fallback) value = *row.fallback;
    const std::string tag(row.tag);
    if (value.empty()) {
      KD_dev_log(dev, KD_LOG_DEBUG, "[Terminal] No value set for tag <%s>", c(tag));
      continue;
    }
    // Values are hex text, so a limit of 3 bytes allows 6 characters, and a row with a limit of 0
    // has no limit.
    if (row.max_bytes != 0 && value.size() > 2 * row.max_bytes) {
      KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "[Terminal] Invalid value (too long) for tag <%s>: %s", c(tag),
                          c(value));
      // A value that is too long fails the whole body, while a failed TLV write below is only
      // logged.
      return false;
    }
    rows.emplace_back(&row, std::move(value));
  }
  // The count covers DFEE1E, the five fixed tags and each row kept. Rows skipped for having no
  // value are not counted.
  KD_nga_write_len(out, 1 + std::size(kFixedTerminalTags) + rows.size());
  KD_idtech_write_tlv_hex(out, "DFEE1E", KD_idtech_term_config_to_hex(flags));
  for (const auto& [tag, value] : kFixedTerminalTags) KD_idtech_write_tlv_hex(out, tag, value);
  for (const auto& [row, value] : rows) {
    const std::string tag(row->tag);
    KD_dev_log(dev, KD_LOG_DEBUG, "[Terminal] Writing tag <%s> = %s", c(tag), c(value));
    if (!KD_idtech_write_tlv_hex_leftpad(out, row->tag, value, 2 * row->max_bytes)) {
      KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "[Terminal] Bad write for tag <%s>: %s", c(tag), c(value));
    }
  }
  return true;
}

// ---- AIDs ----

int KD_idtech_write_aid(std::string& out, KD_dev_t* dev, std::uint64_t rid_key, std::uint64_t aid_key) {
  // Reads the RID and AID counters, creating them at 0 if needed. KD_idtech_increment_aid moves
  // them on between calls.
  const std::uint64_t rid_index = counter(dev, rid_key);
  const std::uint64_t aid_index = counter(dev, aid_key);
  const auto rids = KD_load_get_rids(dev->load.get());
  // END means every RID is done, while END_OF_RID means only this RID's AIDs are done.
  if (rid_index >= rids.size()) return KD_IDTECH_LOAD_END;
  const std::string& rid = rids[rid_index];
  // A RID must be 10 hex digits (5 bytes). An AID must be 10 to 32 hex digits of even length (5 to
  // 16 bytes).
  if (rid.size() != 10 || !base::is_hex(rid)) {
    KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "Invalid RID length: %zu bytes", rid.size() / 2);
    return KD_IDTECH_LOAD_ERROR;
  }
  KD_dev_log(dev, KD_LOG_DEBUG, "Loading AID (%d, %d)", static_cast<int>(rid_index), static_cast<int>(aid_index));
  const auto aids = KD_load_get_aids(dev->load.get(), rid, KD_LOAD_AIDS_CONTACT);
  if (aid_index >= aids.size()) return KD_IDTECH_LOAD_END_OF_RID;
  const std::string& aid = aids[aid_index];
  if (aid.size() < 10 || aid.size() > 32 || aid.size() % 2 != 0 || !base::is_hex(aid)) {
    KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "Invalid AID length: %zu bytes", aid.size() / 2);
    return KD_IDTECH_LOAD_ERROR;
  }
  std::string exp = field(dev, aid, KD_EMVFIELD_CURRENCYEXP);
  if (exp.empty()) exp = "02";
  // The exponent is padded to an even length and decoded as one byte giving the decimal places, so
  // "2" becomes "02" and means 2 places. Anything that is not a single hex byte falls back to 2.
  const auto exp_byte = base::hex_decode(left_pad(exp, exp.size() + exp.size() % 2));
  const unsigned places = exp_byte && exp_byte->size() == 1 ? (*exp_byte)[0] : 2;

  std::vector<std::pair<const TlvRow*, std::string>> rows;
  for (const TlvRow& row : kAidRows) {
    std::string value = field(dev, aid, row.field);
    if (value.empty() && row.fallback) value = *row.fallback;
    const std::string tag(row.tag);
    if (value.empty()) {
      KD_dev_log(dev, KD_LOG_DEBUG, "[AID %s] No value set for tag <%s>", c(aid), c(tag));
      continue;
    }
    if (row.field == KD_EMVFIELD_PARTIAL_MATCHING) {
      // Any text that base::is_true rejects becomes 00.
      value = base::is_true(value) ? "01" : "00";
    } else if (row.field == KD_EMVFIELD_THRESHOLD_VALUE_BIASED || row.field == KD_EMVFIELD_OFFLINE_FLOOR_LIMIT) {
      // Example: a floor limit of "0.00" with 2 places gives 0, written as 00000000.
      const auto amount = money(value, places);
      if (!amount) {
        KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "[AID %s] Value for tag <%s> was not a valid monetary amount: %s",
                            c(aid), c(tag), c(value));
        return KD_IDTECH_LOAD_ERROR;
      }
      value = hex32(*amount);
    }
    if (row.max_bytes != 0 && value.size() > 2 * row.max_bytes) {
      KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "[AID %s] Invalid value (too long) for tag <%s>: %s", c(aid),
                          c(tag), c(value));
      return KD_IDTECH_LOAD_ERROR;
    }
    rows.emplace_back(&row, std::move(value));
  }
  // The body is laid out as the AID length in bytes as little-endian hex, then the AID, then the
  // TLV count, then the TLVs.
  KD_nga_write_len(out, aid.size() / 2);
  out += aid;
  KD_nga_write_len(out, rows.size());
  for (const auto& [row, value] : rows) {
    const std::string tag(row->tag);
    KD_dev_log(dev, KD_LOG_DEBUG, "[AID %s] Writing tag <%s> = %s", c(aid), c(tag), c(value));
    if (!KD_idtech_write_tlv_hex_leftpad(out, row->tag, value, 2 * row->max_bytes)) {
      KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "[AID %s] Bad write for tag <%s>: %s", c(aid), c(tag), c(value));
    }
  }
  return KD_IDTECH_LOAD_WRITTEN;
}

bool KD_idtech_increment_aid(KD_dev_t* dev, std::uint64_t rid_key, std::uint64_t aid_key) {
  // Counts only contact AIDs, which matches what KD_idtech_write_aid reads.
  return advance(dev, rid_key, aid_key, KD_load_get_rids(dev->load.get()), [dev](const std::string& rid) {
    return KD_load_get_aids(dev->load.get(), rid, KD_LOAD_AIDS_CONTACT).size();
  });
}

// ---- CAPKs ----

int KD_idtech_write_capk(std::string* out, KD_dev_t* dev, std::uint64_t rid_key, std::uint64_t capk_key) {
  if (out == nullptr || dev == nullptr) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "Called write_capk() with null buffer or device");
    return KD_IDTECH_LOAD_ERROR;
  }
  const std::uint64_t rid_index = counter(dev, rid_key);
  const std::uint64_t key_index = counter(dev, capk_key);
  const KD_load_t* ld = dev->load.get();
  // The CAPK RIDs come from their own list, separate from the AID RIDs.
  const auto rids = KD_load_capks_rids(ld);
  if (rid_index >= rids.size()) return KD_IDTECH_LOAD_END;
  const std::string& rid = rids[rid_index];
  if (rid.size() != 10) {
    KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "Invalid CAPK RID length: %zu bytes", rid.size() / 2);
    return KD_IDTECH_LOAD_ERROR;
  }
  const auto indexes = KD_loaddata_capk_key_indexes(ld, rid);
  if (key_index >= indexes.size()) return KD_IDTECH_LOAD_END_OF_RID;
  const std::string& index = indexes[key_index];
  const std::string checksum(KD_load_capk_checksum(ld, rid, index).value_or(""));
  const std::string exponent(KD_load_capk_exponent(ld, rid, index).value_or(""));
  const std::string modulus(KD_load_capk_modulus(ld, rid, index).value_or(""));
  // Hex digits are rounded up to whole bytes, so 255 digits make 128 bytes.
  const std::size_t modulus_bytes = (modulus.size() + 1) / 2;
  const char* problem = nullptr;
  std::size_t length = 0;
  // The checks run in order and only the first problem is logged. The logged length is that of the
  // failing value in bytes, which is its hex characters halved.
  if (index.empty() || index.size() > 2) {
    problem = "Invalid CAPK key length: %zu bytes";
    length = index.size();
  } else if (checksum.size() != 40) {
    problem = "Invalid CAPK checksum length: %zu bytes";
    length = checksum.size();
  } else if (exponent.empty() || exponent.size() > 8) {
    problem = "Invalid CAPK exponent length: %zu bytes";
    length = exponent.size();
  } else if (modulus.empty() || modulus_bytes >= 65536) {
    problem = "Invalid CAPK modulus length: %zu bytes";
    length = modulus.size();
  }
  if (problem != nullptr) {
    KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, problem, length / 2);
    return KD_IDTECH_LOAD_ERROR;
  }
  KD_dev_log(dev, KD_LOG_DEBUG, "Loading CAPK (%d, %d):\n    rid : %s\n    key : %s\n    hash: %s\n    exp : %s\n    mod : %s\n",
             static_cast<int>(rid_index), static_cast<int>(key_index), c(rid), c(index), c(checksum), c(exponent),
             c(modulus));
  *out += rid;
  *out += left_pad(index, 2);
  *out += "0101";
  *out += checksum;
  *out += left_pad(exponent, 8);
  // The record so far holds the RID, the index padded to one byte, the fixed 0101, the checksum
  // and the exponent padded to four bytes. Next come the modulus length in bytes as little-endian
  // hex and the modulus padded to whole bytes.
  KD_nga_write_len(*out, modulus_bytes);
  *out += left_pad(modulus, modulus.size() + modulus.size() % 2);
  return KD_IDTECH_LOAD_WRITTEN;
}

bool KD_idtech_increment_capk(KD_dev_t* dev, std::uint64_t rid_key, std::uint64_t capk_key) {
  // Walks the CAPK RID list and each RID's key indexes, keeping the counters in step with
  // KD_idtech_write_capk.
  return advance(dev, rid_key, capk_key, KD_load_capks_rids(dev->load.get()), [dev](const std::string& rid) {
    return KD_loaddata_capk_key_indexes(dev->load.get(), rid).size();
  });
}

// ---- Load id ----

bool KD_idtech_get_loadid_from_terminal_tags(KD_dev_t* dev, base::Cursor& in, std::optional<std::string>* loadid) {
  if (dev == nullptr || loadid == nullptr) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "NULL params passed to get_loadid_from_terminal_tags()");
    return false;
  }
  // Cleared first, so when no 9F4E tag is found it stays empty while the call still answers true.
  loadid->reset();
  while (!in.at_end()) {
    std::string value;
    // Each pass consumes one TLV, and an unreadable one stops the scan with false.
    const auto tlv = KD_idtech_read_next_tlv_strdup(in, &value, nullptr, nullptr);
    if (!tlv) {
      KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "get loadid failed: couldn't read TLV tag");
      return false;
    }
    // The first four characters of the tag are compared without regard to case.
    if (tlv->size() >= 4 && base::iequals(tlv->substr(0, 4), "9F4E")) {
      *loadid = std::move(value);
      // Returns at the first match, leaving any later TLVs unread in the cursor.
      return true;
    }
  }
  return true;
}
