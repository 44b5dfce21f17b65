/*
 * Turns the two-digit code of an XPI reply into a state-machine status, a device result and an
 * error text, using one lookup table per reply family. map_code reads the code and finds its row.
 * Success rows give status 1 together with the offset where the body starts; other rows and
 * unknown codes give status 4. The EMV parser first checks the reply id and treats a leading EOT
 * as a cancel. The device wrappers take the next message (status 5 while there is none), stop the
 * operation timeout, and through apply set the device's result only on status 4.
 */
#include "libnorvik/xpi/xpi_codes.h"

#include "base/cursor.h"
#include "base/frame.h"
#include "base/text.h"
#include "libnorvik/core/kd_engine.h"

#include <algorithm>

namespace {

// Marks rows whose text must include the code itself; format_code replaces the marker, so file
// code 3 reads "Unknown response code (3)".
constexpr std::string_view kUnknownCode = "Unknown response code (%lld)";

// Code -1 is what map_code uses when two digits could not be read, so this row gives the text for
// an unreadable code.
constexpr KD_xpi_code_row_t kEmvCodes[] = {
    {0, KD_RESULT_SUCCESS, ""},
    {21, KD_RESULT_SUCCESS, ""},  // track data instead of a chip reply: the caller decides
    {-1, KD_RESULT_DEVICE_ERROR, "Could not parse card entry response"},
    {1, KD_RESULT_DEVICE_ERROR, "Invalid command code"},
    {2, KD_RESULT_DEVICE_ERROR, "Invalid format"},
    {3, KD_RESULT_DEVICE_ERROR, "Response has more packets"},
    {4, KD_RESULT_DEVICE_ERROR, "Previous step missing"},
    {5, KD_RESULT_DEVICE_ERROR, "Invalid configuration"},
    {6, KD_RESULT_TIMEOUT, "Timeout"},
    {7, KD_RESULT_TIMEOUT, "Timeout"},
    {8, KD_RESULT_CANCEL, "Canceled"},
    {9, KD_RESULT_DEVICE_ERROR, "Communication with device failed"},
    {10, KD_RESULT_DEVICE_ERROR, "Chip reader failure"},
    {22, KD_RESULT_FAILURE_ICC, "ICC failure"},
    {23, KD_RESULT_CARDREMOVED, "Card removed"},
    {24, KD_RESULT_CARDAPPBLOCKED, "Card blocked"},
    {25, KD_RESULT_UNSUPPORTEDCARD, "Unsupported card"},
    {42, KD_RESULT_UNSUPPORTEDCARD, "Unsupported card"},
    {26, KD_RESULT_BADREAD, "Bad read"},
    {31, KD_RESULT_FAILURE_CLESS, "Contactless failure"},
    {91, KD_RESULT_CARDDECLINE, "Declined by card"},
};

constexpr KD_xpi_code_row_t kMsrKeyedCodes[] = {
    {0, KD_RESULT_SUCCESS, ""},
    {-1, KD_RESULT_DEVICE_ERROR, "Missing response code"},
    {1, KD_RESULT_BADREAD, "Bad read"},
    {2, KD_RESULT_TIMEOUT, "Timeout"},
    {3, KD_RESULT_CANCEL, "Canceled"},
};

constexpr KD_xpi_code_row_t kFileCodes[] = {
    {0, KD_RESULT_SUCCESS, ""},
    {-1, KD_RESULT_DEVICE_ERROR, "Missing response code"},
    {1, KD_RESULT_DEVICE_ERROR, "Failure. Wrong or invalid parameter"},
    {2, KD_RESULT_DEVICE_ERROR, "Invalid data format"},
    {3, KD_RESULT_DEVICE_ERROR, kUnknownCode},
    {4, KD_RESULT_DEVICE_ERROR, "Error opening file"},
    {5, KD_RESULT_DEVICE_ERROR, "Error reading file"},
    {6, KD_RESULT_DEVICE_ERROR, "Error writing to file"},
    {7, KD_RESULT_DEVICE_ERROR, "Error closing file"},
    {8, KD_RESULT_DEVICE_ERROR, "Error in table record"},
    {9, KD_RESULT_DEVICE_ERROR, "Table filename duplication"},
};

// The accepted ids, compared without regard to case.
constexpr std::string_view kEmvIds[] = {"C31", "C33", "C34", "C36"};

std::string format_code(std::string_view text, std::int64_t code) {
  if (text != kUnknownCode) return std::string(text);
  return "Unknown response code (" + std::to_string(code) + ")";
}

// Reads the code at the cursor and maps it by the table; unknown codes are device errors.
KD_xpi_reply_t map_code(base::Cursor& cursor, std::span<const KD_xpi_code_row_t> table) {
  KD_xpi_reply_t reply;
  const auto code = cursor.read_uint(2, base::UintKind::ascii);
  // A missing or non-numeric code becomes -1, which each table maps.
  reply.code = code ? static_cast<std::int64_t>(*code) : -1;
  const auto row = std::find_if(table.begin(), table.end(), [&](const auto& r) { return r.code == reply.code; });
  if (row != table.end() && row->result == KD_RESULT_SUCCESS) {
    reply.status = 1;
    // The cursor now stands just after the code, so body is where the caller reads on.
    reply.body = cursor.pos();
    return reply;
  }
  reply.status = 4;
  reply.result = row != table.end() ? row->result : KD_RESULT_DEVICE_ERROR;
  // An unknown code falls back to a device error that carries its number; for example, EMV code 50
  // gives "Unknown response code (50)".
  reply.error = format_code(row != table.end() ? row->text : kUnknownCode, reply.code);
  return reply;
}

int apply(KD_dev_t* dev, const KD_xpi_reply_t& reply) {
  // The text goes through "%s", so a % inside it is not read as a format.
  if (reply.status == 4) KD_dev_xpi_set_result(dev, reply.result, "%s", reply.error.c_str());
  return reply.status;
}

}  // namespace

KD_xpi_reply_t KD_xpi_emv_reply(std::span<const std::uint8_t> message) {
  // A message whose first byte is EOT is a cancel, whatever follows it.
  if (!message.empty() && message[0] == base::ctl::eot) {
    return {.status = 4, .code = -1, .result = KD_RESULT_CANCEL, .error = "Canceled"};
  }
  base::Cursor cursor(message);
  const std::string_view id = cursor.read_text_up_to(3);
  if (std::none_of(std::begin(kEmvIds), std::end(kEmvIds), [&](std::string_view e) { return base::iequals(e, id); })) {
    return {.status = 4,
            .code = -1,
            .result = KD_RESULT_DEVICE_ERROR,
            .error = "Unknown return code: " + std::string(id.empty() ? "???" : id)};
  }
  return map_code(cursor, kEmvCodes);
}

KD_xpi_reply_t KD_xpi_msr_keyed_reply(std::span<const std::uint8_t> body) {
  base::Cursor cursor(body);
  return map_code(cursor, kMsrKeyedCodes);
}

KD_xpi_reply_t KD_xpi_file_reply(std::span<const std::uint8_t> body) {
  base::Cursor cursor(body);
  return map_code(cursor, kFileCodes);
}

int KD_dev_xpi_response_emv(KD_dev_t* dev, std::int64_t* code, KD_xpi_msg_t* message) {
  auto msg = KD_dev_xpi_get_message(dev).message;
  if (!msg) return 5;
  // The timeout is stopped only once a message has arrived; status 5 leaves it running.
  KD_op_timeout_stop(dev);
  const KD_xpi_reply_t reply = KD_xpi_emv_reply(msg->bytes.bytes());
  // The code is reported on errors as well as on success.
  if (code != nullptr) *code = reply.code;
  if (reply.status == 1 && message != nullptr) {
    // The EMV parser read the whole message, so body is already an offset from its start.
    msg->pos = reply.body;
    *message = std::move(*msg);
  }
  return apply(dev, reply);
}

int KD_dev_xpi_response_msr_keyed(KD_dev_t* dev, KD_xpi_msg_t* message) {
  auto msg = KD_dev_xpi_get_message(dev, {.id = true, .command = true}).message;
  if (!msg) return 5;
  KD_op_timeout_stop(dev);
  const KD_xpi_reply_t reply = KD_xpi_msr_keyed_reply(msg->bytes.bytes().subspan(msg->pos));
  if (reply.status == 1 && message != nullptr) {
    // This parser began at msg->pos, so its body offset is added to that position.
    msg->pos += reply.body;
    *message = std::move(*msg);
  }
  return apply(dev, reply);
}

int KD_dev_xpi_response_file(KD_dev_t* dev, int id, std::int64_t command) {
  auto msg = KD_dev_xpi_get_response(dev, id, command).message;
  if (!msg) return 5;
  KD_op_timeout_stop(dev);
  // The message is taken and consumed whatever its code.
  return apply(dev, KD_xpi_file_reply(msg->bytes.bytes().subspan(msg->pos)));
}
