/*
 * Implements hex and Base64 conversion both ways, plus two checksums. The decoders return nullopt
 * rather than a partial result on bad input. Both encoders map nibbles or 6-bit groups through
 * fixed alphabet strings. The Base64 decoder uses a 256-entry reverse table, built at compile time
 * from the same alphabet.
 */
#include "base/codec.h"

#include <zlib.h>

#include <array>

namespace base {

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for a character that is not a hex digit, which callers test for.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Every byte maps to -1 except the 64 alphabet characters, which map to their index; '=' stays -1
// and is handled separately.
constexpr std::array<std::int8_t, 256> make_base64_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kBase64Values = make_base64_table();

}  // namespace

// Each byte becomes two characters, high nibble first: 0xAB gives "AB".
std::string hex_encode(std::span<const std::uint8_t> data, bool upper) {
  const char* digits = upper ? kHexUpper : kHexLower;
  std::string out;
  out.resize(data.size() * 2);
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0x0F];
  }
  return out;
}

// An odd length fails before allocating, and one bad pair fails the whole decode.
std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Empty text counts as hex, and the length's parity is not checked.
bool is_hex(std::string_view text) {
  for (char c : text) {
    if (hex_value(c) < 0) return false;
  }
  return true;
}

// put breaks the line only before a character that would pass column wrap, so the output never
// ends in a newline.
std::string base64_encode(std::span<const std::uint8_t> data, std::size_t wrap) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4 + (wrap ? data.size() / wrap + 1 : 0));
  std::size_t column = 0;
  auto put = [&](char c) {
    if (wrap && column == wrap) {
      out.push_back('\n');
      column = 0;
    }
    out.push_back(c);
    ++column;
  };
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    put(kBase64[v >> 18 & 63]);
    put(kBase64[v >> 12 & 63]);
    put(kBase64[v >> 6 & 63]);
    put(kBase64[v & 63]);
  }
  // One leftover byte yields two symbols and "=="; two yield three symbols and "=". Example: 5
  // bytes give one full group of four, then three symbols and one '='.
  const std::size_t rest = data.size() - i;
  if (rest) {
    const std::uint32_t v = data[i] << 16 | (rest == 2 ? data[i + 1] << 8 : 0);
    put(kBase64[v >> 18 & 63]);
    put(kBase64[v >> 12 & 63]);
    put(rest == 2 ? kBase64[v >> 6 & 63] : '=');
    put('=');
  }
  return out;
}

// Bits gather in acc, kept to 24, and a byte is emitted whenever 8 or more are pending. '=' counts
// toward the symbol total, which must be a multiple of four, and leftover bits under 8 are
// dropped. Example: three symbols and one '=' carry 18 bits, giving two bytes with 2 bits left.
std::optional<Bytes> base64_decode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  int padding = 0;
  std::size_t symbols = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    if (c == '=') {
      ++padding;
      ++symbols;
      continue;
    }
    const int v = kBase64Values[static_cast<unsigned char>(c)];
    if (v < 0 || padding) return std::nullopt;  // data after padding is malformed
    ++symbols;
    acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits & 0xFF));
    }
  }
  if (symbols % 4 != 0 || padding > 2) return std::nullopt;
  return out;
}

// Chunks of at most 2^30 bytes fit zlib's length type, and passing crc on lets each chunk continue
// from the last.
std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t crc) {
  // zlib takes a uInt length; feed very large inputs in pieces.
  while (!data.empty()) {
    const std::size_t n = std::min<std::size_t>(data.size(), 1u << 30);
    crc = static_cast<std::uint32_t>(::crc32(crc, data.data(), static_cast<uInt>(n)));
    data = data.subspan(n);
  }
  return crc;
}

// An empty span gives 0.
std::uint8_t lrc(std::span<const std::uint8_t> data) {
  std::uint8_t x = 0;
  for (auto b : data) x ^= b;
  return x;
}

}  // namespace base
