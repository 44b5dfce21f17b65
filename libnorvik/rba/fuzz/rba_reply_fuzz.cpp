// Arbitrary reply bodies through every RBA reply reader, each with the properties its callers
// rely on. One row per reader: a reader added to the driver adds its row here.
#include "base/testing/fuzz_check.h"
#include "libnorvik/rba/rba_replies.h"
#include "libnorvik/rba/rba_replies_load.h"

#include <string>
#include <string_view>

namespace {

constexpr char kFs = 0x1C;
constexpr char kGs = 0x1D;

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// "07.": the fields put back together are the body; a field's text is trimmed and short.
void unit_data(std::string_view body) {
  const auto fields = KD_rba_unit_fields(body);
  std::string joined;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) joined += kFs;
    joined += fields[i];
    const std::string_view text = KD_rba_unit_field_text(fields[i]);
    FUZZ_CHECK(text.size() <= 127);
    FUZZ_CHECK(text.empty() || (!blank(text.front()) && !blank(text.back())));
  }
  FUZZ_CHECK(joined == body);
}

// "61." one entry: the value follows exactly "2" group GS index GS and holds no FS; the stored
// form of any serial is at least 8 characters and ends with it.
void config_value(std::string_view body) {
  const auto value = KD_rba_config_value(body, "4", "10");
  if (value) {
    FUZZ_CHECK(body.starts_with(std::string("24") + kGs + "10" + kGs));
    FUZZ_CHECK(value->find(kFs) == std::string_view::npos);
    FUZZ_CHECK(body.substr(6, value->size()) == *value);
  }
  const std::string stored = KD_rba_stored_serial(body);
  FUZZ_CHECK(stored.size() >= 8 && stored.ends_with(body));
}

// Load id: hexadecimal digits only, taken from the start of the value.
void loadid(std::string_view body) {
  const std::string_view id = KD_rba_loadid(body);
  for (const char c : id) FUZZ_CHECK(hex(c));
  if (!id.empty()) FUZZ_CHECK(KD_rba_config_value(body, "14", "3")->starts_with(id));
}

// Encryption: a value or a reason, never both; a value only after status 2, group 91 and
// index 1 (each separator is skipped whatever it is).
void encryption(std::string_view body) {
  const KD_rba_encryption_reply_t reply = KD_rba_encryption(body);
  FUZZ_CHECK(reply.value.has_value() != (reply.error != nullptr));
  if (reply.value) FUZZ_CHECK(body.starts_with("291") && body.size() >= 6 && body[4] == '1');
}

// Settings: entries only after a status, never more than the pieces, values without separators.
void settings(std::string_view body) {
  const KD_rba_settings_reply_t reply = KD_rba_settings(body);
  if (!reply.status) FUZZ_CHECK(reply.pieces == 0 && reply.entries.empty());
  FUZZ_CHECK(reply.entries.size() <= reply.pieces);
  for (const auto& entry : reply.entries) {
    FUZZ_CHECK(entry.value.find(kFs) == std::string_view::npos && entry.value.find(kGs) == std::string_view::npos);
  }
  if (const auto number = KD_rba_decimal(body)) FUZZ_CHECK(KD_rba_decimal(std::to_string(*number)) == number);
}

// "11.", "29.", "33.01".
void small_replies(std::string_view body) {
  if (const auto status = KD_rba_status(body)) FUZZ_CHECK(*status <= 99);
  if (const auto value = KD_rba_variable_value(body)) FUZZ_CHECK(body[0] == '2' && value->size() + 8 == body.size());
  FUZZ_CHECK(KD_rba_card_flag(body).has_value() == (body.size() > 10));
}

// "63.": a CRC only for a readable status and after an FS; "62." and "91." verdicts by their
// first byte.
void file_replies(std::string_view body) {
  const KD_rba_find_reply_t found = KD_rba_find_file(body);
  FUZZ_CHECK(found.status.has_value() == (!body.empty() && body[0] >= '0' && body[0] <= '9'));
  if (found.crc) FUZZ_CHECK(found.status && body.find(kFs) != std::string_view::npos);
  FUZZ_CHECK(KD_rba_upload_accepted(body) == body.starts_with('0'));
  if (KD_rba_upload_accepted(body)) FUZZ_CHECK(KD_rba_print_accepted(body));
}

// E2E "61.": held only after status 2 and never for an empty value; the value read back from
// a reply that holds it is held again in any letter case.
void e2e_item(std::string_view body) {
  FUZZ_CHECK(!KD_rba_config_holds(body, 91, 15, ""));
  if (KD_rba_config_holds(body, 91, 15, "KEY0001")) {
    FUZZ_CHECK(body.starts_with('2'));
    FUZZ_CHECK(KD_rba_config_holds(body, 91, 15, "key0001"));
    FUZZ_CHECK(!KD_rba_config_holds(body, 91, 15, "KEY000"));
  }
  const std::string reply = std::string("291") + kGs + "15" + kGs + std::string(body.substr(0, body.find(kFs)));
  const std::size_t end = reply.find_last_not_of(' ');
  const bool value = end != std::string::npos && end >= 7;  // the value starts after "291" GS "15" GS
  FUZZ_CHECK(KD_rba_config_holds(reply, 91, 15, reply.substr(7, value ? end - 6 : 0)) == value);
}

constexpr void (*kReaders[])(std::string_view body) = {
    unit_data, config_value, loadid, encryption, settings, small_replies, file_replies, e2e_item,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (const auto reader : kReaders) reader(body);
  return 0;
}
