// RBA messages: short texts "NN." + body (NN the two-digit message id, body fields separated by
// FS, a configuration entry's group, index and value by GS), each the payload of one fan frame.
//
// Flows send with KD_dev_rba_send and take replies with KD_dev_rba_get_response (a reply of one
// id) or KD_dev_rba_get_ack (only an ACK); queued messages nobody waits for are logged and
// dropped. Parsers of replies are functions of the reply body alone (KD_rba_msg_t::body), so
// they are tested with tables and fuzzed without a device.
//
// Long print data and file uploads go out as numbered chunks ("91.", "62."), prepared under
// the store keys 32, 33, 40 and 41 (rba_keys.h).
#pragma once

#include "base/buffer.h"
#include "base/cursor.h"
#include "libnorvik/core/kd_dev.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace rba {
inline constexpr char kFs = 0x1C;  // between fields
inline constexpr char kGs = 0x1D;  // between group, index and value of a configuration entry
inline constexpr std::size_t kPrintChunk = 1015;   // print bytes per "91." chunk
inline constexpr std::size_t kUploadChunk = 4000;  // upload bytes per "62." chunk (the first: less the name)
}  // namespace rba

// One received message. The payload is wiped when the message goes (it may hold card data).
struct KD_rba_msg_t {
  std::int64_t id = -1;  // 0-99
  base::Buffer payload;  // "NN." + body
  // The body: everything after "NN.".
  std::string_view body() const { return payload.view().substr(payload.size() < 3 ? payload.size() : 3); }
  base::Cursor cursor() const { return base::Cursor(body()); }
};

// The id of a payload: its first two characters as a decimal number; nothing when they are not
// two decimal digits ("7." is not a message).
std::optional<std::int64_t> KD_rba_msg_id(std::span<const std::uint8_t> payload);

// Queues a message on the device's framed messaging.
void KD_dev_rba_send(KD_dev_t* dev, std::string_view message);

// What one read gives.
struct KD_rba_read_t {
  std::optional<KD_rba_msg_t> message;  // nothing: no message is waiting
  bool ack = false;                     // an ACK was among the items the read took
};

// The next received message, skipping (and dropping) items without a valid id.
KD_rba_read_t KD_dev_rba_get_message(KD_dev_t* dev);
// The first queued message with id `wanted`; every other message taken on the way is logged as
// unexpected and dropped. `wanted` -1 waits for no message: everything queued is dropped and
// only `ack` tells what came.
KD_rba_read_t KD_dev_rba_get_response(KD_dev_t* dev, std::int64_t wanted);
// True when an ACK was among the items now queued; the messages among them are dropped.
bool KD_dev_rba_get_ack(KD_dev_t* dev);

// What an unexpected reply's id names: the reply's type, or a sub-type within one.
enum class KD_rba_reply_part_t { type, sub_type };

// INFO "Received unexpected response [sub-]type '<id>' (<length> bytes)"; nothing for a
// negative id, no device or length 0.
void KD_rba_log_unexpected_response(KD_dev_t* dev, std::int64_t id, std::size_t length,
                                    KD_rba_reply_part_t part = KD_rba_reply_part_t::type);

// Records the running operation's result; a format (not nullptr, not empty) also sets "error"
// to the text and logs "RBA error message: <text>" at INFO.
void KD_dev_rba_set_result(KD_dev_t* dev, KD_result_t result, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// ---- Chunked transfers ----

// Print data, sent as "91." + flag + up to 1015 bytes: flag 0 the only chunk, 1 the first,
// 2 a middle one, 3 the last. The framing bytes (KD_rba_is_framing_byte) are left out of the
// text, as from every caller's text.
void KD_dev_rba_prepare_print_data(KD_dev_t* dev, std::span<const std::uint8_t> data);
// Queues the next print chunk; true when nothing remains to be sent (or there was nothing).
bool KD_dev_rba_add_print_message(KD_dev_t* dev);

// A file upload under `device_name` (upper-cased), 8-bit encoded, sent as "62." chunks:
//   flag (first chunk: 1 when more follow, else 0; later: 2 when more follow, 3 for the last),
//   "8", sequence "01".."99" (then "01" again, never "00"), "0000", "0" for an ".ogz" file
//   else "1", "1", on the first chunk the name and FS, then the data (4000 bytes a chunk, the
//   first chunk 4000 less the name's length).
void KD_dev_rba_prepare_file_upload_data(KD_dev_t* dev, std::span<const std::uint8_t> data,
                                         std::string_view device_name);
// Queues the next upload chunk; true when nothing remains to be sent.
bool KD_dev_rba_add_file_upload_message(KD_dev_t* dev);

// Upload data with no control characters: a byte below 0x20 becomes 0xFF and the byte plus
// 0x20, 0xFF becomes 0xFF 0xFF, every other byte is kept.
base::Buffer KD_dev_rba_encode_8bit(std::span<const std::uint8_t> data);
