// CRC-16 of the terminals' download-mode frames.
#pragma once

#include <cstdint>
#include <span>

namespace base {

// CRC-16/UMTS (also catalogued as CRC-16/BUYPASS): polynomial 0x8005, initial value 0, not
// reflected, no final XOR; "123456789" gives 0xFEE8 and no bytes give 0. Pass the previous
// result as `crc` to continue over data that arrives in pieces.
std::uint16_t crc16_umts(std::span<const std::uint8_t> data, std::uint16_t crc = 0);

}  // namespace base
