// NGA frames, the unit every ID TECH command and reply travels in, and the small field readers
// and writers the message builders use.
//
//   STX 02 | length L, u16 little-endian | payload (L bytes) | LRC | sum | ETX 03
//
// The LRC is the XOR and the sum the byte-wise sum (mod 256) of the payload only; a frame is
// L + 6 bytes. Reading never repairs a frame: a bad one is dropped with everything buffered
// after it, so a reader resynchronises on the next send.
#pragma once

#include "base/buffer.h"
#include "base/cursor.h"
#include "base/io.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// A written payload must be shorter than this.
inline constexpr std::size_t KD_NGA_PAYLOAD_LIMIT = 65536;

// Results of KD_nga_parser_read_message.
enum KD_nga_read_t : int {
  KD_NGA_READ_OK = 0,
  KD_NGA_READ_SHORT = 1,      // too short (or bad arguments)
  KD_NGA_READ_NO_STX = 2,
  KD_NGA_READ_NO_ETX = 3,
  KD_NGA_READ_BAD_CHECK = 5,  // LRC or sum wrong
};

// Both check bytes of a payload; 0 and 0 for an empty one.
void nga_parser_checksums(std::span<const std::uint8_t> bytes, std::uint8_t& lrc, std::uint8_t& sum);

// Appends the whole frame of `payload` to `out`. false (nothing appended) for 65536 bytes or more.
bool KD_nga_frame_append(base::Buffer& out, std::span<const std::uint8_t> payload);

// Appends the frame to `buf` and hands `buf` to the io (what the io takes leaves the buffer).
// 1 written; 0 refused: no io or buffer, or a payload of 65536 bytes or more. An empty payload
// writes nothing and answers 1.
int KD_nga_parser_write_message(base::Io* io, base::Buffer* buf, std::span<const std::uint8_t> payload);
// The same for a payload given as hex text; 0 for text that is not hex.
int KD_nga_parser_write_message_hex(base::Io* io, base::Buffer* buf, std::string_view hex);

// Takes one frame from the front of `in` and appends its payload to `out` (KD_nga_read_t). Bytes
// after a good frame stay in `in`; every failure but bad arguments empties `in`.
int KD_nga_parser_read_message(base::Buffer* in, base::Buffer* out);

// ---- Fields ----

// 2 bytes as a little-endian u16; false (0, nothing read) when fewer remain.
bool KD_nga_read_len(base::Cursor& in, std::uint32_t& out);
// `n` bytes (at most 8) as a little-endian number.
bool KD_nga_read_len_ex(base::Cursor& in, std::uint64_t& out, std::size_t n);
// Appends `value` as a little-endian u16 in hex text ("3412" for 0x1234); false from 65536 up.
bool KD_nga_write_len(std::string& out, std::uint64_t value);
// Appends `value` in `n` bytes (0 to 4) of little-endian hex text; false when it does not fit
// (n = 0 fits only 0 and appends nothing) or n > 4.
bool KD_nga_write_len_ex(std::string& out, std::uint64_t value, std::size_t n);
// A numeric entry: a count byte n (not 0), then digits packed as hex; the first n digits, none of
// them F, are the answer and the rest of the input is consumed. Nothing (and no move) otherwise.
std::optional<std::string> KD_nga_parser_read_numeric(base::Cursor& in);
// Consumes the bytes that `hex` stands for when the input begins with them; an empty text
// matches at once. false, nothing consumed, otherwise.
bool KD_nga_parser_consume_hex(base::Cursor& in, std::string_view hex);
