// The transaction bodies and the parsers of their replies.
#include "libnorvik/idtech/idtech_emv.h"

#include "base/codec.h"
#include "base/text.h"
#include "libnorvik/core/kd_dev.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/core/kd_icc.h"
#include "libnorvik/idtech/idtech_codes.h"
#include "libnorvik/idtech/idtech_frame.h"
#include "libnorvik/idtech/idtech_messenger.h"
#include "libnorvik/idtech/idtech_msr.h"
#include "libnorvik/idtech/idtech_tlv.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace {

// The tags the reader is asked to return from a start and from a continue.
constexpr std::string_view kStartTags =
    "4F50575A5F205F245F255F2D5F34849F20DFEE12DFEE23DFEF4D829A9C5F2A9F099F1A9F339F35";
constexpr std::string_view kContinueTags = "959B9F029F039F109F139F269F279F349F369F379F4D9F4F5F2D99";
// The reader reads amount 0 as "no amount"; a token amount keeps EMV going.
constexpr std::uint64_t kZeroAmountStandIn = 123;

// One supported language: update_language matches `code` case-insensitively, and
// write_lang_tlv_buf writes `order` as the value of DF10.
struct LangRow {
  KD_lang_t lang;
  std::string_view code;   // as the card asks for it
  std::string_view order;  // DF10: the three codes, this one first, in ASCII hex
};
// The table is searched linearly in both directions; a language missing here gets no DF10 and is
// refused by update_language.
constexpr LangRow kLangs[] = {
    {KD_LANG_EN, "en", "656E66726573"},
    {KD_LANG_ES, "es", "6573656E6672"},
    {KD_LANG_FR, "fr", "6672656E6573"},
};

// True only for the Augusta device type; every other type takes the TLV-only reply layout and the
// length-prefixed TLV part in the branches below.
bool augusta(const KD_dev_t* dev) { return dev->dev_type == KD_DEV_TYPE_IDTECH_AUGUSTA; }

constexpr std::uint64_t kMaxAmount = 999999999999;  // 12 digits of 9F02

// 9F02 of the amount under `key`; false (reported) for an amount that has no 12-digit form,
// which is never cut to fit.
bool write_amount(KD_dev_t* dev, std::string& tlvs, std::uint64_t key) {
  // A missing amount reads as 0 and is then treated like a zero amount.
  std::uint64_t v = dev->store.get_uint(key).value_or(0);
  // The reader never sees amount 0, so both an unset and a zero amount go out as 123.
  if (v == 0) v = kZeroAmountStandIn;
  // Any value of 13 digits or more, e.g. 1000000000000, is refused and the whole body fails.
  if (v > kMaxAmount) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "amount %llu does not fit in 12 digits",
                        static_cast<unsigned long long>(v));
    return false;
  }
  char digits[16];
  // The value is zero-padded to 12 decimal digits, e.g. 1234 gives "000000001234"; the 16-byte
  // buffer holds those 12 digits and the terminating NUL.
  std::snprintf(digits, sizeof digits, "%012llu", static_cast<unsigned long long>(v));
  return KD_idtech_write_tlv_hex(tlvs, "9F02", digits);
}

// The TLV part of a body, after its length on the Spectrum Pro.
void append_tlvs(KD_dev_t* dev, std::string& out, const std::string& tlvs) {
  // `tlvs` is hex text, two characters per byte, so half its size is the byte count; Augusta
  // bodies carry no such length.
  if (!augusta(dev)) KD_nga_write_len(out, tlvs.size() / 2);
  out += tlvs;
}

// The second argument is true for every reader but the Augusta; the two flags it fills are not
// used by these parsers.
bool read_code(KD_dev_t* dev, base::Cursor& reply, std::uint16_t& code) {
  bool a = false;
  bool b = false;
  return KD_nga_read_response_code(reply, !augusta(dev), code, a, b);
}

// Copied into a std::string so that `.c_str()` yields a NUL-terminated string for the printf-style
// log formats.
std::string text_of(std::uint16_t code) { return std::string(KD_nga_response_code_to_string(code)); }

// One reply TLV with its parts.
struct Tlv {
  // `whole` is the complete TLV as hex text, tag and length included, and is what gets appended to
  // the ICC data; `value` is only its value part.
  std::string whole;
  std::string value;
  // Both flags are filled by the TLV reader; a TLV with either flag set counts as flagged and is
  // kept out of every ICC string built here.
  bool f20 = false;
  bool f40 = false;
  // Both strings may hold card data, so they are wiped before their memory is freed.
  ~Tlv() {
    base::secure_wipe(whole);
    base::secure_wipe(value);
  }
  std::string_view tag() const { return KD_idtech_tlv_tag(whole); }
  // Case-insensitive, so a reply tag written "dfee23" still matches "DFEE23".
  bool is(std::string_view t) const { return base::iequals(tag(), t); }
  bool flagged() const { return f20 || f40; }
};

// On false the callers treat the rest of the reply as unreadable and fail the whole stage.
bool next_tlv(base::Cursor& in, Tlv& t) {
  auto whole = KD_idtech_read_next_tlv_strdup(in, &t.value, &t.f20, &t.f40);
  if (!whole) return false;
  t.whole = std::move(*whole);
  return true;
}

// Logs a reply TLV without its cardholder data.
void log_tlv(KD_dev_t* dev, const char* format, const Tlv& t) {
  const std::string shown = KD_idtech_tlv_for_log(t.whole);
  KD_dev_log(dev, KD_LOG_DEBUG, format, shown.c_str());
}

// A string that is wiped on destruction; used for ICC text, track data and decoded language bytes,
// so every return path clears them.
struct Wiped {
  std::string s;
  ~Wiped() { base::secure_wipe(s); }
};

// ---- Start ----

int start_fail(KD_dev_t* dev, KD_result_t r, const char* text) {
  // Returns KD_IDTECH_START_FAILED (0), which also converts to false when swipe_record returns it
  // as a bool.
  KD_idtech_log_error(dev, r, "%s", text);
  return KD_IDTECH_START_FAILED;
}

// The swipe record of a start reply, as its own buffer.
bool swipe_record(KD_dev_t* dev, base::Cursor& reply, base::Buffer& record) {
  // Augusta swipe layout: 06, one more byte, then the card record up to the end of the reply.
  if (augusta(dev)) {
    if (reply.remaining() < 2) return start_fail(dev, KD_RESULT_DEVICE_ERROR, "emv start magswipe response incorrectly formatted");
    if (reply.read_byte() != 0x06) return start_fail(dev, KD_RESULT_DEVICE_ERROR, "emv start magswipe response missing ACK");
    // The byte after the 06 is skipped; everything after it becomes the record, and the cursor is
    // moved to the end.
    reply.skip(1);
    record.append(reply.rest());
    reply.skip(reply.remaining());
    return true;
  }
  // Other readers: the TLVs are scanned for the first non-empty DFEE23, whose hex value is a whole
  // frame that KD_nga_parser_read_message unwraps into the record; every other TLV is skipped.
  while (!reply.at_end()) {
    Tlv t;
    if (!next_tlv(reply, t)) return start_fail(dev, KD_RESULT_GENERICFAIL, "emv start magswipe failed: couldn't read TLV tag");
    if (!t.is("DFEE23") || t.value.empty()) continue;
    base::Buffer frame;
    frame.add_hex_decoded(t.value);
    if (KD_nga_parser_read_message(&frame, &record) != KD_NGA_READ_OK) {
      return start_fail(dev, KD_RESULT_BADREAD, "emv start magstripe failed: swipe data corrupted");
    }
    return true;
  }
  return start_fail(dev, KD_RESULT_BADREAD, "emv start magstripe failed: swipe data not found");
}

int start_swipe(KD_dev_t* dev, base::Cursor& reply, const base::Dict* driver, std::uint64_t e2e_key,
                std::uint64_t fallback_key, std::uint32_t interfaces, std::uint16_t code) {
  // A swipe reply is refused when the allowed interfaces no longer include the MSR bit.
  if ((interfaces & KD_INTERFACE_MSR) == 0) {
    return start_fail(dev, KD_RESULT_BADREAD, "Cancelling swipe because it exceeds the max number of allowed swipes");
  }
  base::Buffer record;
  if (!swipe_record(dev, reply, record)) return KD_IDTECH_START_FAILED;
  base::Cursor in(record.bytes());
  // The record's first byte is the card data type; an empty record logs type 0x00.
  const auto type = in.read_byte();
  if (!type || !KD_idtech_msr_format_valid(*type)) {
    KD_idtech_log_error(dev, KD_RESULT_UNSUPPORTEDCARD, "emv start magswipe failed: card data type unsupported (0x%02X)",
                        type.value_or(0));
    return KD_IDTECH_START_FAILED;
  }
  // The MSR reader may leave `error` null, so the message falls back to an empty text.
  const char* error = nullptr;
  KD_idtech_msr_t msr;
  const KD_result_t r = KD_idtech_read_msr(dev, driver, in, &error, &msr);
  if (r != KD_RESULT_SUCCESS) {
    KD_idtech_log_error(dev, r, "emv start parse magswipe data failed: %s", error != nullptr ? error : "");
    return KD_IDTECH_START_FAILED;
  }
  KD_dev_log(dev, KD_LOG_INFO, "Successful mag swipe");
  // The scheme and fallback flag go under the keys the driver chose, for its later steps.
  dev->store.set_text(e2e_key, KD_idtech_e2e_to_string(msr.scheme));
  dev->store.set_bool(fallback_key, msr.fallback);
  // Only the fallback response code marks "emv_fallback"; a non-EMV swipe does not.
  if (code == KD_NGA_RC_FALLBACK_SWIPE) KD_dev_results(dev).set("emv_fallback", "chipmalfunction");
  return KD_IDTECH_START_SWIPE;
}

int start_icc(KD_dev_t* dev, base::Cursor& reply, std::uint64_t icc_key) {
  KD_dev_log(dev, KD_LOG_INFO, "Successful EMV start - proceeding to AUTH");
  const char* const kAes = "emv start icc failed: AES mode not supported";
  // On the Augusta the mode byte comes before the TLVs, and bit 0x02 (AES) ends the start.
  if (augusta(dev)) {
    const auto mode = reply.read_byte();
    if (!mode) return start_fail(dev, KD_RESULT_GENERICFAIL, "emv start icc failed: couldn't read TLV tag");
    if ((*mode & 0x02) != 0) return start_fail(dev, KD_RESULT_FUNCNOTSUPPORTED, kAes);
  }
  // `icc` collects the whole text of each TLV not taken out below; `masked` and `encrypted` hold
  // track data.
  Wiped icc, masked, encrypted;
  bool have_encrypted = false;
  bool have_masked = false;
  while (!reply.at_end()) {
    Tlv t;
    if (!next_tlv(reply, t)) return start_fail(dev, KD_RESULT_GENERICFAIL, "emv start icc failed: couldn't read TLV tag");
    log_tlv(dev, "emv start tag: %s", t);
    // DFEE25 carries the response code, which has already been read.
    if (t.is("DFEE25")) continue;
    if (t.is("DFEE26")) {
      // Other readers carry the mode in DFEE26: its first two hex characters are the mode byte,
      // tested for the same AES bit.
      const auto mode = base::hex_decode(t.value.substr(0, 2));
      if (!augusta(dev) && mode && !mode->empty() && ((*mode)[0] & 0x02) != 0) {
        return start_fail(dev, KD_RESULT_FUNCNOTSUPPORTED, kAes);
      }
      continue;
    }
    // The value is hex-decoded into bytes that are used as the language text; the TLV is not
    // skipped, so 5F2D also goes into the ICC data.
    if (t.is("5F2D") && !t.value.empty()) {
      Wiped lang{std::string(base::Buffer(base::hex_decode(t.value).value_or(base::Bytes{})).view())};
      idtech::update_language(dev, lang.s);
    } else if (t.is("DFEF4D") && !t.value.empty() && !have_encrypted) {
      encrypted.s = t.value;
      have_encrypted = true;
      continue;
    } else if (t.is("57") && !t.value.empty() && t.f20 && !t.f40 && !have_masked) {
      masked.s = t.value;
      have_masked = true;
      continue;
    } else if (t.is("DFEE12") && !t.value.empty() && !t.flagged()) {
      KD_dev_results(dev).set("e_id", "Vexora|" + t.value);
      continue;
    } else if ((t.is("DFEE12") || t.is("DFEE23") || t.is("DFEF4D")) && t.value.empty()) {
      continue;
    }
    // Flagged TLVs never reach the ICC data.
    if (!t.flagged()) icc.s += t.whole;
  }
  // A start without DFEF4D fails, even when every other TLV was read.
  if (!have_encrypted) {
    return start_fail(dev, KD_RESULT_FAILURE_ICC, "Encrypted track data (tag DFEF4D) was missing.");
  }
  // With a masked track "AB" and encrypted "CD" the result is "AB|CD"; without a masked track it
  // is just "CD".
  Wiped tracks{have_masked ? masked.s + "|" + encrypted.s : encrypted.s};
  KD_dev_results(dev).set("e_trackdata", tracks.s);
  // An empty ICC string is passed on as "yes".
  KD_icc_set(KD_dev_results(dev), icc.s.empty() ? "yes" : icc.s, true);
  // Kept so that the continue parser can lay its own tags over the start's.
  dev->store.set_text(icc_key, icc.s);
  // Read and removed by KD_idtech_pre_continue, which runs the continue only when this is set.
  KD_dev_results(dev).set("needcontinue", "yes");
  return KD_IDTECH_START_STARTED;
}

}  // namespace

// ---- Language ----

void idtech::write_lang_tlv_buf(std::string& out, KD_lang_t lang) {
  // Appends nothing for a language that is not in kLangs.
  for (const LangRow& row : kLangs) {
    if (row.lang == lang) KD_idtech_write_tlv_hex(out, "DF10", row.order);
  }
}

void idtech::update_language(KD_dev_t* dev, std::string_view language) {
  if (dev == nullptr || language.empty()) return;
  const LangRow* chosen = nullptr;
  for (const LangRow& row : kLangs) {
    // The whole text must match, e.g. "FR" matches "fr" but "fra" matches nothing.
    if (base::iequals(row.code, language)) chosen = &row;
  }
  const std::string_view current = KD_lang_to_string(dev->current_lang);
  if (chosen == nullptr) {
    KD_dev_log(dev, KD_LOG_WARN, "Requested language \"%.*s\" is unsupported, keeping current language setting \"%.*s\".",
               static_cast<int>(language.size()), language.data(), static_cast<int>(current.size()), current.data());
    return;
  }
  // An unchanged language leaves the results and the log untouched.
  if (chosen->lang == dev->current_lang) return;
  const std::string_view next = KD_lang_to_string(chosen->lang);
  KD_dev_results(dev).set("language", next);
  KD_dev_log(dev, KD_LOG_INFO, "Changing language from \"%.*s\" to \"%.*s\" due to card or user request.",
             static_cast<int>(current.size()), current.data(), static_cast<int>(next.size()), next.data());
  dev->current_lang = chosen->lang;
}

// ---- Bodies ----

bool KD_idtech_write_start_payment(KD_dev_t* dev, std::string& out, bool flag, std::uint64_t interface_key,
                                   std::uint64_t amount_key, std::uint64_t trantype_key) {
  // The contact bit of the stored interfaces must be set; a missing entry counts as 0 and fails.
  if ((dev->store.get_uint(interface_key).value_or(0) & KD_INTERFACE_CONTACT) == 0) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "emv start called when emv support is disabled");
    return false;
  }
  // The device loop's clock is used, in local time.
  const std::time_t now = dev->loop->now();
  std::tm local{};
  localtime_r(&now, &local);
  // Six digits each; the room is for any int in the three fields, which localtime_r keeps in range
  // but the compiler cannot know.
  char date[40];
  char time[40];
  // tm_year counts from 1900 and tm_mon from 0, hence the %100 and the +1; the fields are YYMMDD
  // and HHMMSS.
  std::snprintf(date, sizeof date, "%02d%02d%02d", local.tm_year % 100, local.tm_mon + 1, local.tm_mday);
  std::snprintf(time, sizeof time, "%02d%02d%02d", local.tm_hour, local.tm_min, local.tm_sec);
  std::string type = "00";
  // The 9C value is 00 for any type not listed, 20 for the five listed types, and 30 for a balance
  // inquiry.
  switch (dev->store.get_uint(trantype_key).value_or(0)) {
    case KD_TRANTYPE_REFUND:
    case KD_TRANTYPE_RELOAD:
    case KD_TRANTYPE_CASHOUT:
    case KD_TRANTYPE_ADMINISTRATIVE:
    case KD_TRANTYPE_NON_FINANCIAL:
      type = "20";
      break;
    case KD_TRANTYPE_BALANCE_INQUIRY:
      type = "30";
      break;
    default:
      break;
  }
  std::string tlvs;
  // The amount is written first; when it cannot be written, nothing is appended to `out`.
  if (!write_amount(dev, tlvs, amount_key)) return false;
  KD_idtech_write_tlv_hex(tlvs, "9F03", "000000000000");
  KD_idtech_write_tlv_hex(tlvs, "9A", date);
  KD_idtech_write_tlv_hex(tlvs, "9F21", time);
  idtech::write_lang_tlv_buf(tlvs, dev->current_lang);
  KD_idtech_write_tlv_hex(tlvs, "DFEE1A", kStartTags);
  KD_idtech_write_tlv_hex(tlvs, "9C", type);
  // The body begins with the flag byte and a fixed field, then the TLV part.
  out += flag ? "01" : "00";
  out += "FFFFFFFF";
  append_tlvs(dev, out, tlvs);
  return true;
}

bool KD_idtech_write_continue_payment(KD_dev_t* dev, std::string& out, std::uint64_t amount_key) {
  std::string tlvs;
  if (!write_amount(dev, tlvs, amount_key)) return false;
  idtech::write_lang_tlv_buf(tlvs, dev->current_lang);
  KD_idtech_write_tlv_hex(tlvs, "DFEE1A", kContinueTags);
  // The continue body has a fixed prefix before its TLV part.
  out += "00FFFF";
  append_tlvs(dev, out, tlvs);
  return true;
}

bool KD_idtech_write_complete_payment(KD_dev_t* dev, std::string& out, std::uint64_t host_key,
                                      std::uint64_t offline_key) {
  // A true offline flag gives "00"; a false or missing one gives "01". The host's text follows as
  // stored, with DF10 appended directly and no length.
  out += dev->store.get_bool(offline_key).value_or(false) ? "00" : "01";
  out += dev->store.get_text(host_key).value_or("");
  idtech::write_lang_tlv_buf(out, dev->current_lang);
  return true;
}

// True only for the five types listed; every other type, including an unknown value, gives false.
bool KD_idtech_continue_cancels(std::uint64_t trantype) {
  switch (trantype) {
    case KD_TRANTYPE_REFUND:
    case KD_TRANTYPE_ACTIVATION:
    case KD_TRANTYPE_RELOAD:
    case KD_TRANTYPE_CASHOUT:
    case KD_TRANTYPE_ADMINISTRATIVE:
      return true;
    default:
      return false;
  }
}

bool KD_idtech_pre_continue(KD_dev_t* dev, int* status, NextId*) {
  base::Dict& results = KD_dev_results(dev);
  // A missing entry reads as "". The entry is removed before the decision, so it cannot carry over
  // into a later payment.
  const bool needed = base::is_true(results.get_or("needcontinue", ""));
  results.remove("needcontinue");
  if (needed) return true;
  *status = kDone;
  return false;
}

// ---- Replies ----

int KD_idtech_process_start_payment_result(KD_dev_t* dev, base::Cursor& reply, const base::Dict* driver,
                                           std::uint64_t e2e_key, std::uint64_t fallback_key, std::uint64_t icc_key,
                                           std::uint32_t interfaces) {
  std::uint16_t code = 0;
  if (!read_code(dev, reply, code)) {
    return start_fail(dev, KD_RESULT_DEVICE_ERROR, "emv start response is missing the response code");
  }
  switch (code) {
    case KD_NGA_RC_FALLBACK_SWIPE:
    case KD_NGA_RC_NON_EMV_SWIPE:
      return start_swipe(dev, reply, driver, e2e_key, fallback_key, interfaces, code);
    case KD_NGA_RC_EMV_STARTED:
      return start_icc(dev, reply, icc_key);
    case KD_NGA_RC_TIMEOUT:
      return start_fail(dev, KD_RESULT_TIMEOUT, "emv start - timeout");
    case KD_NGA_RC_MSR_FAILED:
      return start_fail(dev, KD_RESULT_BADREAD, "emv start - bad swipe read");
    case KD_NGA_RC_CARD_COM_ERROR:
      return start_fail(dev, KD_RESULT_CARDREMOVED, "emv start - card removed prematurely");
    case KD_NGA_RC_NO_MATCHING_APP:
      return start_fail(dev, KD_RESULT_UNSUPPORTEDCARD, "emv start - unsupported card (no matching AID)");
    default:
      KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "emv start - unexpected error code 0x%02X: %s", code,
                          text_of(code).c_str());
      return KD_IDTECH_START_FAILED;
  }
}

bool KD_idtech_process_continue_payment_result(KD_dev_t* dev, base::Cursor& reply, std::uint64_t icc_key,
                                               std::uint64_t started_key) {
  std::uint16_t code = 0;
  if (!read_code(dev, reply, code)) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "emv continue response is missing the response code");
    return false;
  }
  // Augusta continue and complete replies have one byte between the code and the TLVs.
  if (augusta(dev)) reply.skip(1);
  switch (code) {
    case KD_NGA_RC_APPROVED_OFFLINE:
    case KD_NGA_RC_GO_ONLINE:
      break;
    case KD_NGA_RC_DECLINED_OFFLINE:
      KD_idtech_log_error(dev, KD_RESULT_CARDDECLINE, "emv continue - declined by card");
      return false;
    case KD_NGA_RC_DECLINED:
      KD_idtech_log_error(dev, KD_RESULT_DECLINE, "emv continue - declined");
      return false;
    case KD_NGA_RC_TIMEOUT:
      KD_idtech_log_error(dev, KD_RESULT_TIMEOUT, "emv continue - timeout");
      return false;
    case KD_NGA_RC_INVALID_ARG:
      KD_idtech_log_error(dev, KD_RESULT_BADPIN, "emv continue - bad or canceled PIN");
      // A bad or canceled PIN also clears the started marker, which the other declines leave in
      // place.
      dev->store.remove(started_key);
      return false;
    case KD_NGA_RC_CARD_COM_ERROR:
      KD_idtech_log_error(dev, KD_RESULT_CARDREMOVED, "emv continue - card removed prematurely");
      return false;
    default:
      KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "emv continue - unexpected error code 0x%02X: %s", code,
                          text_of(code).c_str());
      return false;
  }
  KD_dev_log(dev, KD_LOG_INFO, code == KD_NGA_RC_GO_ONLINE ? "Successful AUTH - GO ONLINE"
                                                           : "Successful AUTH - APPROVED OFFLINE");
  Wiped icc;
  while (!reply.at_end()) {
    Tlv t;
    if (!next_tlv(reply, t)) {
      KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "emv continue - icc failed: couldn't read TLV tag");
      return false;
    }
    // Flagged TLVs, the response code and mode tags, and an empty 99 are left out of the ICC data.
    if (t.flagged() || t.is("DFEE25") || t.is("DFEE26") || (t.is("99") && t.value.empty())) continue;
    const std::string shown = KD_idtech_tlv_for_log(t.whole);
    const std::string tag(t.tag());
    // Half the hex length is the byte count, e.g. eight hex characters give "4 bytes".
    const std::string bytes = std::to_string(t.value.size() / 2) + " bytes";
    KD_dev_log(dev, KD_LOG_DEBUG, "emv continue - tag: %s %s %s", tag.c_str(), bytes.c_str(), shown.c_str());
    // The card can change the language again here; the 5F2D TLV is still appended to the ICC data.
    if (t.is("5F2D") && !t.value.empty()) {
      Wiped lang{std::string(base::Buffer(base::hex_decode(t.value).value_or(base::Bytes{})).view())};
      idtech::update_language(dev, lang.s);
    }
    icc.s += t.whole;
  }
  // The start's tags with this stage's over them: a tag the card gave again (its TVR, a new
  // cryptogram) is sent once, with its new value.
  KD_icc_set(KD_dev_results(dev), dev->store.get_text(icc_key).value_or(""), true);
  KD_icc_set(KD_dev_results(dev), icc.s, true);
  // Approved offline ends the transaction; going online asks the flow for the host's answer and
  // the complete step.
  if (code == KD_NGA_RC_APPROVED_OFFLINE) {
    dev->store.remove(started_key);
  } else {
    KD_dev_results(dev).set("needcomplete", "yes");
    KD_dev_results(dev).set("goonline", "yes");
  }
  return true;
}

bool KD_idtech_process_complete_payment_result(KD_dev_t* dev, base::Cursor& reply, std::uint64_t started_key) {
  std::uint16_t code = 0;
  if (!read_code(dev, reply, code)) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "emv complete response is missing the response code");
    return false;
  }
  if (augusta(dev)) reply.skip(1);
  switch (code) {
    case KD_NGA_RC_APPROVED_OFFLINE:
    case KD_NGA_RC_DECLINED_OFFLINE:
    case KD_NGA_RC_APPROVED:
    case KD_NGA_RC_DECLINED:
      break;
    case KD_NGA_RC_TIMEOUT:
      KD_idtech_log_error(dev, KD_RESULT_TIMEOUT, "emv complete - timeout");
      return false;
    case KD_NGA_RC_CARD_COM_ERROR:
      KD_idtech_log_error(dev, KD_RESULT_CARDREMOVED, "emv complete - card removed prematurely");
      return false;
    default:
      KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "emv complete - unexpected error code 0x%02X: %s", code,
                          text_of(code).c_str());
      return false;
  }
  KD_dev_log(dev, KD_LOG_INFO, "TXN RESULT: %s", text_of(code).c_str());
  // The marker is cleared for all four final codes, before the TLVs are read, so a later read
  // failure still leaves it removed.
  dev->store.remove(started_key);
  Wiped icc;
  while (!reply.at_end()) {
    Tlv t;
    if (!next_tlv(reply, t)) {
      KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "emv complete - icc failed: couldn't read TLV tag");
      return false;
    }
    if (t.flagged() || t.is("DFEE25") || t.is("DFEE26")) continue;
    log_tlv(dev, "emv complete - tag: %s", t);
    icc.s += t.whole;
  }
  // The ICC data is set for declines too, and only then is the decline reported.
  KD_icc_set(KD_dev_results(dev), icc.s, true);
  if (code == KD_NGA_RC_DECLINED_OFFLINE || code == KD_NGA_RC_DECLINED) {
    KD_idtech_log_error(dev, KD_RESULT_DECLINE, "emv complete - transaction declined");
    return false;
  }
  return true;
}
