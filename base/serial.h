// Serial ports over termios (also pseudo-terminals, which tests use).
#pragma once

#include "base/io.h"

#include <cstdint>
#include <memory>
#include <string>

struct termios;

namespace base {

// Flow control.
enum class SerialFlow : std::uint32_t { none = 0, hardware = 1, software = 2 };

// Serial mode bits: data bits in bits 0-3 (0 = 8, 1 = 7, 2 = 6, 3 = 5), parity in bits
// 4-5 (0 none, 1 even, 2 odd), bit 6 two stop bits. 0 is 8N1; 17 (0x11) is 7E1.
inline constexpr std::uint32_t kSerial8N1 = 0x00;
inline constexpr std::uint32_t kSerial7E1 = 0x11;

// Quirk flags for ports and drivers that misbehave.
inline constexpr std::uint32_t kSerialIgnoreTermiosFailure = 0x01;  // open even when termios calls fail
inline constexpr std::uint32_t kSerialNoFlushOnClose = 0x02;        // leave queued bytes at close
inline constexpr std::uint32_t kSerialNoRestoreOnClose = 0x04;      // keep our settings after close
inline constexpr std::uint32_t kSerialAsyncTimeout = 0x08;          // reads return after 0.1 s of silence
inline constexpr std::uint32_t kSerialBusyPolling = 0x10;           // read on a 10 ms timer, not readiness

struct SerialSettings {
  std::uint32_t baud = 115200;
  std::uint32_t flow = 0;   // SerialFlow
  std::uint32_t mode = 0;   // data bits, parity and stop bits as above
  std::uint32_t flags = 0;  // quirk flags
};

// Opens `path` and sets it up; the io is connected as soon as it is attached. nullptr with
// `error` for a bad path, an unsupported speed or mode, or (without the quirk flag) a
// termios failure.
std::unique_ptr<Io> open_serial(const std::string& path, const SerialSettings& settings, std::string& error);

// Turns `t` (the port's current settings) into the raw settings open_serial() applies.
// Pseudo-terminals keep only part of them (always 8 bits, no parity), so this is where
// modes are checked. False with `error` for an unsupported speed, mode or flow control.
bool serial_make_termios(const SerialSettings& settings, termios& t, std::string& error);

// True for the speeds the port accepts.
bool serial_baud_supported(std::uint32_t baud);

}  // namespace base
