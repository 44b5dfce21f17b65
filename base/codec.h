// Binary-to-text codecs and checksums.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Hex text, upper case by default.
std::string hex_encode(std::span<const std::uint8_t> data, bool upper = true);
// Accepts either case; fails on an odd length or a non-hex character.
std::optional<Bytes> hex_decode(std::string_view text);
bool is_hex(std::string_view text);

// Standard Base64 with padding. wrap > 0 breaks the output with "\n" every `wrap` columns.
std::string base64_encode(std::span<const std::uint8_t> data, std::size_t wrap = 0);
// Ignores CR, LF, spaces and tabs; fails on any other character outside the alphabet or on
// bad padding.
std::optional<Bytes> base64_decode(std::string_view text);

// CRC-32 as zlib computes it (reflected 0xEDB88320, initial and final XOR 0xFFFFFFFF).
std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t crc = 0);

// XOR of every byte: the longitudinal redundancy check of STX/ETX framing.
std::uint8_t lrc(std::span<const std::uint8_t> data);

}  // namespace base
