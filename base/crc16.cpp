/*
 * Computes CRC-16/UMTS a byte at a time through a 256-entry table, built at compile time by
 * shifting each possible top byte through eight MSB-first steps with polynomial 0x8005.
 */
#include "base/crc16.h"

#include <array>

namespace base {

namespace {

constexpr std::array<std::uint16_t, 256> make_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    auto crc = static_cast<std::uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x8005 : crc << 1);
    }
    table[i] = crc;
  }
  return table;
}

constexpr auto kTable = make_table();

}  // namespace

// Each step indexes the table with the CRC's high byte XOR the input byte, then shifts the CRC
// left by one byte.
std::uint16_t crc16_umts(std::span<const std::uint8_t> data, std::uint16_t crc) {
  for (std::uint8_t b : data) {
    crc = static_cast<std::uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ b) & 0xFF]);
  }
  return crc;
}

}  // namespace base
