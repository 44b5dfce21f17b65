/*
 * Builds and parses NGA frames and the small fields inside their payloads. Writing computes the
 * LRC and sum with nga_parser_checksums, wraps the payload in STX, length, checks and ETX, and
 * hands the buffer to the io. Reading checks the same bytes in the same order and then either
 * moves one payload out or clears the input. The field helpers work on a base::Cursor and either
 * advance it past what they matched or leave it where it was.
 */
#include "libnorvik/idtech/idtech_frame.h"

#include "base/codec.h"
#include "base/text.h"

#include <algorithm>

namespace {

constexpr std::uint8_t kStx = 0x02;
constexpr std::uint8_t kEtx = 0x03;
// A frame is the payload length plus this, so a 10-byte payload makes a 16-byte frame.
constexpr std::size_t kOverhead = 6;  // STX, two length bytes, LRC, sum, ETX

// Every read failure after the argument check goes through here, so no partial or bad frame is
// left in the input for the next call to misread.
int drop_all(base::Buffer& in, int result) {
  in.clear();
  return result;
}

}  // namespace

void nga_parser_checksums(std::span<const std::uint8_t> bytes, std::uint8_t& lrc, std::uint8_t& sum) {
  lrc = 0;
  sum = 0;
  // Example: the payload 01 02 03 gives an LRC of 01^02^03 = 00 and a sum of 06.
  for (const std::uint8_t b : bytes) {
    lrc = static_cast<std::uint8_t>(lrc ^ b);
    sum = static_cast<std::uint8_t>(sum + b);
  }
}

bool KD_nga_frame_append(base::Buffer& out, std::span<const std::uint8_t> payload) {
  if (payload.size() >= KD_NGA_PAYLOAD_LIMIT) return false;
  std::uint8_t lrc = 0;
  std::uint8_t sum = 0;
  nga_parser_checksums(payload, lrc, sum);
  out.push_back(kStx);
  // A payload of 300 bytes gets the length bytes 2C 01.
  out.add_uintbin(payload.size(), 2, base::Endian::little);
  out.append(payload);
  out.push_back(lrc);
  out.push_back(sum);
  out.push_back(kEtx);
  return true;
}

int KD_nga_parser_write_message(base::Io* io, base::Buffer* buf, std::span<const std::uint8_t> payload) {
  if (io == nullptr || buf == nullptr || payload.size() >= KD_NGA_PAYLOAD_LIMIT) return 0;
  if (payload.empty()) return 1;
  KD_nga_frame_append(*buf, payload);
  std::size_t taken = 0;
  // Whatever the io does not take stays at the front of buf, ahead of any frame a later call
  // appends.
  io->write(buf->bytes(), &taken);
  buf->consume(taken);
  return 1;
}

int KD_nga_parser_write_message_hex(base::Io* io, base::Buffer* buf, std::string_view hex) {
  auto bytes = base::hex_decode(hex);
  if (!bytes) return 0;
  const int r = KD_nga_parser_write_message(io, buf, *bytes);
  // The decoded payload is wiped once the write is done, whatever the write returned.
  base::secure_zero(*bytes);
  return r;
}

int KD_nga_parser_read_message(base::Buffer* in, base::Buffer* out) {
  // Reading from a buffer and appending its payload to that same buffer is refused.
  if (in == nullptr || out == nullptr || in == out) return KD_NGA_READ_SHORT;
  const std::size_t buffered = in->size();
  // Fewer than six bytes cannot hold even an empty frame. They are dropped rather than kept to
  // wait for more data, so callers must pass whole frames.
  if (buffered < kOverhead) return drop_all(*in, KD_NGA_READ_SHORT);
  const auto bytes = in->bytes();
  if (bytes[0] != kStx) return drop_all(*in, KD_NGA_READ_NO_STX);
  const std::size_t len = bytes[1] | (static_cast<std::size_t>(bytes[2]) << 8);
  // Example: the length bytes 0A 00 need 16 buffered bytes, and with only 15 the whole input is
  // dropped.
  if (buffered < len + kOverhead) return drop_all(*in, KD_NGA_READ_SHORT);
  const auto payload = bytes.subspan(3, len);
  std::uint8_t lrc = 0;
  std::uint8_t sum = 0;
  nga_parser_checksums(payload, lrc, sum);
  // The checks cover only the payload and sit at 3+len and 4+len. ETX is tested after them, so a
  // frame that is wrong in both places reports a bad check.
  if (bytes[3 + len] != lrc || bytes[4 + len] != sum) return drop_all(*in, KD_NGA_READ_BAD_CHECK);
  if (bytes[5 + len] != kEtx) return drop_all(*in, KD_NGA_READ_NO_ETX);
  out->append(payload);
  // Only this frame is consumed, and anything buffered after it stays for the next call.
  in->consume(len + kOverhead);
  return KD_NGA_READ_OK;
}

bool KD_nga_read_len(base::Cursor& in, std::uint32_t& out) {
  out = 0;
  const auto v = in.read_uint(2, base::UintKind::little_endian);
  if (!v) return false;
  out = static_cast<std::uint32_t>(*v);
  return true;
}

bool KD_nga_read_len_ex(base::Cursor& in, std::uint64_t& out, std::size_t n) {
  out = 0;
  if (n > 8) return false;
  // When n is 0, nothing is read and the result is 0.
  if (n == 0) return true;
  const auto v = in.read_uint(n, base::UintKind::little_endian);
  if (!v) return false;
  out = *v;
  return true;
}

bool KD_nga_write_len(std::string& out, std::uint64_t value) { return KD_nga_write_len_ex(out, value, 2); }

bool KD_nga_write_len_ex(std::string& out, std::uint64_t value, std::size_t n) {
  // Example: value 0x1234 with n = 2 appends 34 and then 12, giving "3412". Value 0x10000 with n =
  // 2 has bits above 16 and fails with nothing appended.
  if (n > 4 || (n < 8 && value >> (8 * n) != 0)) return false;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < n; ++i) {
    const auto b = static_cast<std::uint8_t>(value >> (8 * i));
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return true;
}

std::optional<std::string> KD_nga_parser_read_numeric(base::Cursor& in) {
  const auto start = in.mark();
  const auto count = in.read_byte();
  // A missing count byte, or a count of zero, is refused and the cursor is rewound to before the
  // count.
  if (!count || *count == 0) {
    in.rewind(start);
    return std::nullopt;
  }
  // Each remaining byte gives two digits, so n can be at most twice the bytes left. Example: count
  // 3 with bytes 12 34 gives "1234", of which "123" is returned.
  std::string digits = base::hex_encode(in.rest());
  // An F among the first n digits is rejected. An F after them, such as padding, is allowed.
  if (digits.size() < *count || digits.find_first_of("Ff") < *count) {
    base::secure_wipe(digits);
    in.rewind(start);
    return std::nullopt;
  }
  digits.resize(*count);
  // All input after the count is consumed, including the digits beyond n.
  in.skip(in.remaining());
  return digits;
}

bool KD_nga_parser_consume_hex(base::Cursor& in, std::string_view hex) {
  if (hex.empty()) return true;
  const auto want = base::hex_decode(hex);
  // Text that is not hex, or is longer than what remains, fails without consuming anything.
  if (!want || in.remaining() < want->size()) return false;
  const auto have = in.rest().first(want->size());
  if (!std::equal(have.begin(), have.end(), want->begin())) return false;
  in.skip(want->size());
  return true;
}
