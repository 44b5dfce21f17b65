/*
 * Turns the tag text of an RBA EMV reply into a TLV dictionary and result entries, and turns a TLV
 * dictionary back into tag text for requests. KD_rba_tags_to_tlv first has KD_rba_tags_parse_enc
 * read encrypted card data. It then splits the body at FS and reads each field as kind, tag,
 * length, type and data: "T" fields go into the TLV, "D" fields into result keys and the outcome.
 * A Conversion carries the context, result dictionary, outcome and TLV through these steps, and
 * during an EMV exchange synthesise adds 9F34 and 9F53. KD_dev_rba_tags_to_tlv fills the context
 * from the device and writes a language change back to it.
 */
#include "libnorvik/rba/rba_tags.h"

#include "base/text.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_icc.h"
#include "libnorvik/rba/rba.h"
#include "libnorvik/rba/rba_card.h"
#include "libnorvik/rba/rba_keys.h"
#include "libnorvik/rba/rba_message.h"
#include "libtagwise/tlv.h"

#include <cstdio>
#include <vector>

namespace {

// This is the outcome's preset error text and is restored when a field can't be read. It is
// cleared only when the conversion ends in success.
constexpr const char* kParseFailure = "TLV parse failure";
// The error text for a D1003 or D1010 value found in neither table; the result is then
// GENERICFAIL.
constexpr const char* kUnknown = "UNKNOWN";

// D1003, the transaction status, by its first character.
struct StatusRow {
  char letter;
  const char* text;
  KD_result_t result;
};
// Rows are matched on the first character alone, so "A" and "Axyz" both count as Approved. The two
// success rows set only the error text, which is cleared at the end if nothing failed.
constexpr StatusRow kD1003[] = {
    {'A', "Approved", KD_RESULT_SUCCESS},
    {'D', "Declined by card", KD_RESULT_CARDDECLINE},
    {'C', "Complete", KD_RESULT_SUCCESS},
    {'E', "Error incompletion", KD_RESULT_DEVICE_ERROR},
    {'F', "FATAL ERROR", KD_RESULT_DEVICE_ERROR},
};

// D1010, why the transaction ended, by its whole data (any case).
struct ReasonRow {
  std::string_view reason;
  const char* text;
  KD_result_t result;
  bool contactless_differs;  // on a contactless read the result is 32 FAILURE_CLESS
};
// Rows are matched against the whole field data, ignoring case: "can" matches CAN, but "CANX"
// matches nothing and gives GENERICFAIL. CDIV and CDIVN are the only rows switched to
// FAILURE_CLESS when the result dictionary marks the read as rfid.
constexpr ReasonRow kD1010[] = {
    {"APBLK", "Application Blocked", KD_RESULT_CARDAPPBLOCKED, false},
    {"ARRT", "Timed out", KD_RESULT_TIMEOUT, false},
    {"ARSF", "Authorization send failure", KD_RESULT_DEVICE_ERROR, false},
    {"CABLK", "Card/Application blocked", KD_RESULT_CARDAPPBLOCKED, false},
    {"CAN", "Canceled", KD_RESULT_CANCEL, false},
    {"CDIV", "Card data invalid", KD_RESULT_FAILURE_ICC, true},
    {"CDIVN", "Card data invalid", KD_RESULT_FAILURE_ICC, true},
    {"CEXP", "Card or application expired", KD_RESULT_EXPIRED, false},
    {"CNSUP", "Card not supported", KD_RESULT_UNSUPPORTEDCARD, false},
    {"CRPRE", "Card removed", KD_RESULT_CARDREMOVED, false},
    {"CRSF", "Confirmation response failed", KD_RESULT_DEVICE_ERROR, false},
    {"FATAL", "FATAL ERROR", KD_RESULT_DEVICE_ERROR, false},
    {"T2CF", "Track 2 invalid", KD_RESULT_BADREAD, false},
    {"TPSF", "Transaction preparation send failed", KD_RESULT_DEVICE_ERROR, false},
    {"UITMO", "Timeout", KD_RESULT_TIMEOUT, false},
};

// Terminal tags the conversion reads.
constexpr std::uint64_t kTagScriptResults = 0xF11;  // becomes 9F5B
constexpr std::uint64_t kTagAccountType = 0x1000;
constexpr std::uint64_t kTagStatus = 0x1003;
constexpr std::uint64_t kTagLanguage = 0x100E;
constexpr std::uint64_t kTagReason = 0x1010;

struct CvmRow {
  std::uint64_t tag;
  std::uint32_t flag;
};
// Any of these D tags with data other than "0" sets its flag in the outcome's cvm bits, and
// synthesise turns the flags into a 9F34 method code.
constexpr CvmRow kCvmTags[] = {
    {0x101B, KD_RBA_CVM_D101B},
    {0x1002, KD_RBA_CVM_D1002},
    {0x101C, KD_RBA_CVM_D101C},
    {0x101D, KD_RBA_CVM_D101D},
};

// Method codes of 9F34 that the verification flags stand for.
constexpr unsigned kCvmOnlinePin = 0x02;      // D101B
constexpr unsigned kCvmSignature = 0x1E;      // D1002
constexpr unsigned kCvmNoCvm = 0x1F;          // D101C
constexpr unsigned kCvmD101DAdds = 0x04;      // D101D
// This method code is used when no flag is set, and it also selects "0" instead of "3" as the next
// byte of the built 9F34.
constexpr unsigned kCvmNotPerformed = 0x3F;

constexpr std::string_view kMastercardRid = "A000000004";

// One field of the tag text.
struct Field {
  // The character before the tag: 'T' marks an EMV tag and 'D' a terminal tag; fields of any other
  // kind are read but ignored.
  char kind = 0;
  std::string_view tag;
  char type = 0;
  std::string_view data;
};

// Reads a field; nothing with the reason logged when it breaks off.
const char* read_field(std::string_view text, Field& f) {
  // Example: "T9F02:06:h000000001000" gives kind 'T', tag "9F02", type 'h' and data
  // "000000001000". The length between the colons is skipped and never checked against the data.
  if (text.empty()) return "Could not read tag type prefix";
  f.kind = text[0];
  const std::size_t tag_end = text.find(':', 1);
  if (tag_end == std::string_view::npos) return "Could not read tag name";
  f.tag = text.substr(1, tag_end - 1);
  const std::size_t length_end = text.find(':', tag_end + 1);
  // At least one character, the type, must follow the second colon.
  if (length_end == std::string_view::npos || length_end + 1 >= text.size()) {
    return "Could not read tag data type prefix";
  }
  f.type = text[length_end + 1];
  f.data = text.substr(length_end + 2);
  // A type with no data is rejected, and so is the empty last field a trailing FS leaves.
  if (f.data.empty()) return "Could not read tag data";
  return nullptr;
}

// A hexadecimal tag number of up to 15 digits; 0 for anything else.
std::uint64_t tag_number(std::string_view tag) {
  // With at most 15 hex digits, n stays below 2^60. A result of 0 matches none of the tags
  // take_device_tag looks for.
  if (tag.empty() || tag.size() > 15) return 0;
  std::uint64_t n = 0;
  for (const char c : tag) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return 0;
    n = n * 16 + K_tlv_hexval(c);
  }
  return n;
}

bool insert(base::Dict& tlv, std::string_view tag, char type, std::string_view data, std::string& error) {
  // Only 'h' is taken as hexadecimal data; every other type is inserted as ASCII.
  return type == 'h' ? K_tlv_tag_insert_binary(tlv, tag, data, error) : K_tlv_tag_insert_ascii(tlv, tag, data, error);
}

// The conversion's running state.
struct Conversion {
  const KD_rba_tags_ctx_t& ctx;
  base::Dict& result;
  KD_rba_tags_result_t& out;
  // The TLV is built up field by field and written out as text at the end of KD_rba_tags_to_tlv.
  base::Dict tlv{true};
};

void take_emv_tag(Conversion& c, const Field& f) {
  // Tags unknown to K_tlv_tag_name are dropped without a log entry.
  if (!K_tlv_tag_name(f.tag)) return;  // not a tag we know: left out quietly
  if (f.type != 'h' && f.type != 'a') {
    KD_dev_log(c.ctx.log, KD_LOG_ERROR, "Unknown tag data type '%c'", f.type);
    return;
  }
  std::string error;
  // A tag that fails to insert is logged and skipped, and the conversion carries on.
  if (!insert(c.tlv, f.tag, f.type, f.data, error)) {
    const std::string tag(f.tag);
    KD_dev_log(c.ctx.log, KD_LOG_ERROR, "Failed to parse TLV tag ('%s'): %s", tag.c_str(), error.c_str());
  }
}

void take_status(Conversion& c, std::string_view data) {
  // This is set before the search, so an unmatched letter leaves "UNKNOWN" as the error text.
  c.out.error = kUnknown;
  for (const StatusRow& row : kD1003) {
    if (!data.empty() && data[0] == row.letter) {
      c.out.error = row.text;
      // A success row leaves the result alone, so a failure set earlier by another field stands.
      if (row.result != KD_RESULT_SUCCESS) c.out.result = row.result;
      return;
    }
  }
  c.out.result = KD_RESULT_GENERICFAIL;
}

void take_reason(Conversion& c, std::string_view data) {
  c.out.error = kUnknown;
  for (const ReasonRow& row : kD1010) {
    if (!base::iequals(row.reason, data)) continue;
    c.out.error = row.text;
    KD_result_t result = row.result;
    // The "rfid" entry must already be in the result dictionary when the reason is read; this code
    // doesn't set it.
    if (row.contactless_differs && base::is_true(c.result.get_or("rfid"))) result = KD_RESULT_FAILURE_CLESS;
    if (result != KD_RESULT_SUCCESS) c.out.result = result;
    return;
  }
  c.out.result = KD_RESULT_GENERICFAIL;
}

void take_device_tag(Conversion& c, const Field& f) {
  const std::uint64_t tag = tag_number(f.tag);
  switch (tag) {
    case kTagScriptResults:
      // The first F11 field wins: later F11 fields, or a 9F5B already taken from the card, keep it
      // out. An insert failure here is ignored.
      if (!c.tlv.contains("9F5B")) {
        std::string error;
        insert(c.tlv, "9F5B", f.type, f.data, error);
      }
      return;
    case kTagAccountType:
      // Data beginning with '1' means savings; anything else, "0" included, means checking.
      c.result.set("accounttype", f.data.starts_with('1') ? "savings" : "checking");
      return;
    case kTagStatus:
      take_status(c, f.data);
      return;
    case kTagLanguage: {
      const KD_lang_t lang = KD_lang_from_string(f.data);
      // A language is reported only when it differs from the device's current one.
      if (lang != c.ctx.current_lang) {
        c.out.language = lang;
        c.result.set("language", f.data);
      }
      return;
    }
    case kTagReason:
      take_reason(c, f.data);
      return;
    default:
      break;
  }
  // Reached only by tags that no case returned on; the CVM tags have no case of their own.
  for (const CvmRow& row : kCvmTags) {
    if (row.tag == tag && f.data != "0") c.out.cvm |= row.flag;
  }
}

// During an EMV transaction the host needs 9F34 and, for Mastercard, 9F53 even when the card
// gave none; they follow from what the terminal reported.
void synthesise(Conversion& c) {
  std::string error;
  // Later flags override earlier ones, so D101B with D101C yields 0x1F. D101D then adds 4: with
  // D1002 that gives 0x22, written "220300". With no flags set the code is 0x3F, written "3F0000".
  if (!c.tlv.contains("9F34")) {
    unsigned code = 0;
    if (c.out.cvm & KD_RBA_CVM_D101B) code = kCvmOnlinePin;
    if (c.out.cvm & KD_RBA_CVM_D1002) code = kCvmSignature;
    if (c.out.cvm & KD_RBA_CVM_D101C) code = kCvmNoCvm;
    if (c.out.cvm & KD_RBA_CVM_D101D) code += kCvmD101DAdds;
    if (code == 0) code = kCvmNotPerformed;
    // The six hex characters and the terminator fit in eight bytes.
    char text[8];
    std::snprintf(text, sizeof text, "%02X0%s00", code, code == kCvmNotPerformed ? "0" : "3");
    K_tlv_tag_insert_binary(c.tlv, "9F34", text, error);
  }
  if (!c.tlv.contains("9F53")) {
    // The AID is taken from 4F, or from 84 when the card gave no 4F.
    const std::string* aid = c.tlv.get("4F");
    if (aid == nullptr) aid = c.tlv.get("84");
    // Only the AID's first ten characters are compared, ignoring case; a shorter AID never
    // matches.
    if (aid != nullptr && aid->size() >= kMastercardRid.size() &&
        base::iequals(std::string_view(*aid).substr(0, kMastercardRid.size()), kMastercardRid)) {
      K_tlv_tag_insert_binary(c.tlv, "9F53", c.ctx.category_hex, error);
    }
  }
}

std::vector<std::string_view> fields_of(std::string_view body) {
  std::vector<std::string_view> fields;
  // An empty body gives no fields, which KD_rba_tags_to_tlv reports as no data.
  if (body.empty()) return fields;
  for (;;) {
    const std::size_t at = body.find(rba::kFs);
    // Example: "a", FS, "b" gives "a" and "b", while "a", FS gives "a" and an empty last field.
    fields.push_back(body.substr(0, at));
    if (at == std::string_view::npos) return fields;
    body.remove_prefix(at + 1);
  }
}

// The value of an encrypted-data field: after its second ':' and the data-type character.
std::string_view enc_value(std::string_view field) {
  const std::size_t first = field.find(':');
  const std::size_t second = first == std::string_view::npos ? first : field.find(':', first + 1);
  // Example: "TFF21:20:hABCD" gives "ABCD". A field that ends at the type character gives an empty
  // view, as does one with fewer than two colons.
  if (second == std::string_view::npos || second + 2 > field.size()) return {};
  return field.substr(second + 2);
}

bool field_is(std::string_view field, std::string_view tag) {
  // T or D is accepted in either case, then only the four characters after it are compared,
  // ignoring case, so "dff1e:..." matches "FF1E".
  return field.size() >= 5 && (field[0] == 'T' || field[0] == 't' || field[0] == 'D' || field[0] == 'd') &&
         base::iequals(field.substr(1, 4), tag);
}

}  // namespace

// The converted TLV text is wiped when the result is destroyed, as are the partial output in
// KD_rba_dict_to_rba_tags and the temporary at the end of KD_rba_tags_to_tlv.
KD_rba_tags_result_t::~KD_rba_tags_result_t() { base::secure_wipe(tlv); }

std::optional<std::string> KD_rba_dict_to_rba_tags(const base::Dict& tlv, std::string_view tag_list,
                                                   std::string& error) {
  std::vector<std::string_view> tags;
  // Example: "9F02|*5A||9F34" gives three tags with 5A required; empty pieces between bars are
  // skipped.
  for (std::string_view rest = tag_list; !rest.empty();) {
    const std::size_t bar = rest.find('|');
    if (const std::string_view tag = rest.substr(0, bar); !tag.empty()) tags.push_back(tag);
    rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
  }
  if (tags.empty()) {
    error = "no tags requested";
    return std::nullopt;
  }
  std::string out;
  for (std::string_view tag : tags) {
    const bool required = tag.starts_with('*');
    if (required) tag.remove_prefix(1);
    const auto value = K_tlv_tag_get_data_raw(tlv, tag);
    // A missing optional tag is left out silently. A missing required tag wipes what was built so
    // far and fails the whole request.
    if (!value) {
      if (!required) continue;
      error = "required tag (" + std::string(tag) + ") not found";
      base::secure_wipe(out);
      return std::nullopt;
    }
    char count[24];
    // The value is hex text, so half its length is the byte count: 12 hex digits give "06", and
    // the field reads "T9F02:06:h...".
    std::snprintf(count, sizeof count, "%02zX", value->size() / 2);
    out.append("T").append(base::to_upper(tag)).append(":").append(count).append(":h").append(*value);
    out += rba::kFs;
  }
  // This drops the FS after the last field. When every tag was optional and absent, the result is
  // an empty string, not nothing.
  if (!out.empty()) out.pop_back();
  return out;
}

std::optional<std::string> KD_rba_tlv_to_rba_tags(std::string_view tlv, std::string_view tag_list, std::string& error) {
  const std::optional<base::Dict> parsed = K_tlv_parse_tlv(tlv, error);
  if (!parsed) return std::nullopt;
  return KD_rba_dict_to_rba_tags(*parsed, tag_list, error);
}

KD_result_t KD_rba_tags_parse_enc(std::string_view body, std::uint32_t encryption, base::Dict& result,
                                  std::string& error, const KD_log_dev_t* log) {
  // Encryption types 0 and 1, or a body with no FS, have no encrypted parts to read and count as
  // success.
  if (encryption < 2 || body.find(rba::kFs) == std::string_view::npos) return KD_RESULT_SUCCESS;
  std::string_view first, second, data;
  // When a tag appears in more than one field, the last field wins.
  for (const std::string_view field : fields_of(body)) {
    if (field_is(field, "FF1E")) first = enc_value(field);
    if (field_is(field, "FF1F")) second = enc_value(field);
    if (field_is(field, "FF21")) data = enc_value(field);
  }
  bool ok = true;
  // Type 4 reads FF1F alone and then drops "trackdata" from the result. The other types need FF21
  // and pass FF1E and FF1F along with it. When the needed field is missing, nothing is read and
  // the step succeeds.
  if (encryption == 4 && !second.empty()) {
    ok = KD_rba_parse_enc_onguard(second, true, result, error);
    result.remove("trackdata");
  } else if (encryption != 4 && !data.empty()) {
    ok = KD_rba_parse_enc(encryption, data, first, second, result, error);
  }
  if (ok) return KD_RESULT_SUCCESS;
  KD_dev_log(log, KD_LOG_ERROR, "%s", error.c_str());
  return KD_RESULT_DEVICE_ERROR;
}

KD_rba_tags_result_t KD_rba_tags_to_tlv(std::string_view body, const KD_rba_tags_ctx_t& ctx, base::Dict& result) {
  KD_rba_tags_result_t out;
  // out.error is also the string KD_rba_tags_parse_enc writes into, so an encryption failure
  // returns carrying its message.
  out.error = kParseFailure;
  if (const KD_result_t enc = KD_rba_tags_parse_enc(body, ctx.encryption, result, out.error, ctx.log);
      enc != KD_RESULT_SUCCESS) {
    out.result = enc;
    return out;
  }
  const std::vector<std::string_view> fields = fields_of(body);
  if (fields.empty()) {
    KD_dev_log(ctx.log, KD_LOG_ERROR, "%s: No data", "KD_dev_rba_tags_to_tlv");
    out.result = KD_RESULT_DEVICE_ERROR;
    return out;
  }
  Conversion c{ctx, result, out};
  for (const std::string_view text : fields) {
    Field field;
    if (const char* why = read_field(text, field)) {
      KD_dev_log(ctx.log, KD_LOG_ERROR, "RBA TLV parse error: %s", why);
      // One unreadable field discards everything converted so far, CVM flags and any language
      // change included.
      out = KD_rba_tags_result_t{};
      out.result = KD_RESULT_DEVICE_ERROR;
      out.error = kParseFailure;
      return out;
    }
    // Lowercase kinds pass read_field but are ignored here.
    if (field.kind == 'T') take_emv_tag(c, field);
    if (field.kind == 'D') take_device_tag(c, field);
  }
  // synthesise depends on the CVM flags, so it runs only after every field has been read.
  if (ctx.emv_state) synthesise(c);
  KD_dev_log_tlv(ctx.log, KD_LOG_DETAIL, c.tlv);
  std::string error;
  // When the TLV can't be written out, out.tlv stays empty and the result is kept as it is.
  if (auto text = K_tlv_output_tlv("", c.tlv, error)) {
    out.tlv = std::move(*text);
    base::secure_wipe(*text);
  }
  // On failure the error text is the one set by the last status or reason row that matched, or
  // "UNKNOWN".
  if (out.result == KD_RESULT_SUCCESS) out.error.clear();
  return out;
}

KD_rba_tags_result_t KD_dev_rba_tags_to_tlv(KD_dev_t* dev, std::string_view body) {
  const KD_dev_rba_t* rba = KD_dev_rba(dev);
  std::string category;
  // The 9F53 category code is prepared up front, whether or not synthesise ends up using it.
  KD_icc_gen_9F53(dev->load.get(), &category);
  KD_rba_tags_ctx_t ctx;
  // Without RBA state the encryption type is 0, so no encrypted data is read.
  ctx.encryption = rba != nullptr ? rba->encryption : 0;
  ctx.emv_state = dev->store.get_bool(KD_RBA_KEY_EMV_STATE).value_or(false);
  ctx.current_lang = dev->current_lang;
  ctx.category_hex = category;
  ctx.log = dev;
  KD_rba_tags_result_t out = KD_rba_tags_to_tlv(body, ctx, KD_dev_results(dev));
  // A language the terminal reported becomes the device's current one at once, with the pending
  // flag raised beside it.
  if (out.language) {
    dev->store.set_bool(KD_RBA_KEY_LANGUAGE_PENDING, true);
    dev->current_lang = *out.language;
  }
  return out;
}
