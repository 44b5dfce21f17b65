/*
 * Parses three terminal replies: device information, the encryption type and the key id.
 * KD_xpi_parse_info checks the two-digit status, the length and the field count. It then reads the
 * model, the application version and the version block of the third field in that order, appending
 * name/value pairs to fields as it goes. The first problem ends it through fail, which keeps the
 * pairs gathered so far. The encryption and key-id parsers never fail and record whatever the body
 * holds.
 */
#include "libnorvik/xpi/xpi_info.h"

#include "base/cursor.h"
#include "base/text.h"
#include "libnorvik/xpi/xpi_message.h"
#include "libnorvik/xpi/xpi_models.h"

#include <optional>

namespace {

// After the status: shorter replies are not information replies.
constexpr std::size_t kMinInfoBytes = 90;
// Only fields 0 to 2 are read, yet at least four must be present.
constexpr std::size_t kMinInfoFields = 4;
// The model word ends at the first space and is capped at 127 characters.
constexpr std::size_t kMaxModelWord = 127;
// The third field is read as consecutive fixed widths: library 9, kernel 9, then serial 16.
constexpr std::size_t kLibraryChars = 9;
constexpr std::size_t kKernelChars = 9;
constexpr std::size_t kSerialChars = 16;
// The key id is kept to at most 63 characters.
constexpr std::size_t kMaxKeyid = 63;
// Version numbers beyond this many integer digits are not versions (and would overflow).
constexpr std::size_t kMaxVersionDigits = 6;

// Strips spaces only; a field made only of spaces becomes empty.
std::string_view trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// "08.24" -> 824; "8.2" -> 820; digits beyond the second decimal are dropped.
std::optional<std::int32_t> version_of(std::string_view text) {
  // Without a dot the whole text is the integer part, so "12" gives 1200. ".5", "1a" and "1.b"
  // give nullopt, and six integer digits at most means 999999 becomes 99999900, which still fits
  // in int32.
  const std::size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view decimals = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  const auto digits = [](std::string_view s) { return s.find_first_not_of("0123456789") == std::string_view::npos; };
  if (whole.empty() || whole.size() > kMaxVersionDigits || !digits(whole) || !digits(decimals)) return std::nullopt;
  std::int32_t value = 0;
  for (char c : whole) value = value * 10 + (c - '0');
  // Exactly two decimal places are appended, with missing ones padded by 0.
  for (std::size_t i = 0; i < 2; ++i) value = value * 10 + (i < decimals.size() ? decimals[i] - '0' : 0);
  return value;
}

// Keeps the fields already gathered in the reply and only sets result and error.
KD_xpi_info_reply_t fail(KD_xpi_info_reply_t reply, KD_result_t result, std::string error) {
  reply.result = result;
  reply.error = std::move(error);
  return reply;
}

}  // namespace

KD_xpi_info_reply_t KD_xpi_parse_info(std::string_view body) {
  KD_xpi_info_reply_t reply;
  base::Cursor cursor(body);
  // The status must read as 00; unreadable digits are reported as -1.
  const auto status = cursor.read_uint(2, base::UintKind::ascii);
  if (!status || *status != 0) {
    const long long shown = status ? static_cast<long long>(*status) : -1;
    return fail(std::move(reply), KD_RESULT_DEVICE_ERROR, "Could not pull device info: " + std::to_string(shown));
  }
  const std::string_view rest = cursor.rest_text();
  // The length is measured on what follows the two status digits.
  if (rest.size() < kMinInfoBytes) return fail(std::move(reply), KD_RESULT_DEVICE_ERROR, "Invalid response format");
  const auto fields = base::split(rest, static_cast<char>(kXpiFs));
  if (fields.size() < kMinInfoFields) {
    return fail(std::move(reply), KD_RESULT_DEVICE_ERROR, "Info parse failed: Not enough data.");
  }

  reply.fields.emplace_back("device_manuf", "Verifone");
  reply.fields.emplace_back("device_app", "XPI");
  // When there is no space, find returns npos and the min falls back to the 127 cap.
  const std::string_view model = fields[0].substr(0, std::min(fields[0].find(' '), kMaxModelWord));
  if (model.empty()) return fail(std::move(reply), KD_RESULT_DEVICE_ERROR, "Could not read model");
  reply.fields.emplace_back("device_model", model);
  // The model is stored before the support check, so an unsupported reply still carries it.
  reply.model = KD_xpi_model_from_str(model);
  if (*reply.model == KD_XPI_MODEL_UNSUPPORTED) {
    return fail(std::move(reply), KD_RESULT_DEVICE_UNSUPPORTED, "Unsupported device model: " + std::string(model));
  }

  const std::string_view version_field = trim(fields[1]);
  // The shown version loses its leading zeros, so "08.24" becomes "8.24" and an all-zero field
  // becomes empty. It is added before the support check.
  reply.fields.emplace_back("device_appver", version_field.substr(std::min(version_field.find_first_not_of('0'),
                                                                           version_field.size())));
  const auto version = version_of(version_field);
  if (!version || !KD_dev_xpi_version_is_supported(*version)) {
    // The error shows the normalized text when the version parsed, and the raw field otherwise.
    const std::string shown = version ? KD_xpi_version_text(*version) : std::string(version_field);
    return fail(std::move(reply), KD_RESULT_DEVICE_UNSUPPORTED, "Unsupported xpi version: " + shown);
  }
  // The version is set only once it is known to be supported.
  reply.version = *version;

  base::Cursor versions(fields[2]);
  // The library version is read only to check that it is present and to move past it.
  if (versions.read_text_up_to(kLibraryChars).empty()) {
    return fail(std::move(reply), KD_RESULT_DEVICE_ERROR, "Could not read library version");
  }
  const std::string_view kernel = versions.read_text_up_to(kKernelChars);
  if (kernel.empty()) return fail(std::move(reply), KD_RESULT_DEVICE_ERROR, "Could not read EMV Kernel version");
  reply.fields.emplace_back("device_kernver", kernel);
  // The serial is trimmed and kept in reply.serial rather than in fields.
  reply.serial = trim(versions.read_text_up_to(kSerialChars));
  if (reply.serial.empty()) return fail(std::move(reply), KD_RESULT_DEVICE_ERROR, "Could not read serial number");
  return reply;
}

KD_xpi_encryption_reply_t KD_xpi_parse_encryption(std::string_view body) {
  KD_xpi_encryption_reply_t reply;
  // The code is the first three bytes. NOE gives type 1 and TRA gives type 2, while any other code
  // keeps its default type but is still returned in code.
  reply.code = body.substr(0, 3);
  if (reply.code == "NOE") {
    reply.type = 1;
  } else if (reply.code == "TRA") {
    reply.type = 2;
  }
  return reply;
}

KD_xpi_keyid_reply_t KD_xpi_parse_keyid(std::string_view body) {
  KD_xpi_keyid_reply_t reply;
  base::Cursor cursor(body);
  // code is set only when two digits can be read; keyid is the text after the cursor, capped at 63
  // characters.
  if (const auto code = cursor.read_uint(2, base::UintKind::ascii)) reply.code = static_cast<std::int64_t>(*code);
  reply.keyid = cursor.rest_text().substr(0, kMaxKeyid);
  return reply;
}
