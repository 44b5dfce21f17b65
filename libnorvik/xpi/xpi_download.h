// The terminal's download mode and the E2E key package it takes.
//
// In download mode the terminal runs at 9600 baud and frames its messages differently:
//
//   STX  data  [ETX]  CRC-16 (high byte first)
//
// the CRC covering every byte after STX through the end of the data, ETX included when the
// frame has one. Acknowledgements stay ACK / NAK. The host sends three messages per file, each
// with its own framing:
//   O   "O" "D" size(8 digits) "00000000" YYYYMMDDhhmmss "XXXXXXXX" file name   with ETX
//   W   "W" length(u16) offset(u32) data (big-endian numbers)                    without ETX
//   C   "C"                                                                      with ETX
// The packet size comes from the answer to a lone ENQ written outside the framing: a
// comma-separated text whose eighth field is the size; a packet carries that size minus 4
// data bytes.
//
// Everything here works on bytes alone, for the flows, the tests, the fuzz target and the
// benchmarks.
#pragma once

#include "base/buffer.h"
#include "base/dict.h"
#include "libnorvik/core/kd_dev.h"
#include "libnorvik/xpi/xpi_message.h"
#include "libnorvik/xpi/xpi_replies.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// ---- Framing ----

// CRC-16 of download frames (polynomial 0x8005, initial 0, not reflected, no final XOR).
std::uint16_t KD_dev_xpi_ddl_crc16(std::span<const std::uint8_t> data);

// The fan wrappers of download mode: STX, payload, with or without ETX, CRC.
base::Buffer KD_dev_xpi_ddl_wrapper_etx(KD_dev_t* dev, std::span<const std::uint8_t> payload);
base::Buffer KD_dev_xpi_ddl_wrapper_noetx(KD_dev_t* dev, std::span<const std::uint8_t> payload);

// One step of reading the terminal's download-mode bytes, in place; the codes are those of
// KD_xpi_unwrap_t (a bad check is a bad CRC here).
KD_xpi_scan_t KD_xpi_ddl_scan(std::span<const std::uint8_t> input);
// The fan unwrapper of download mode.
int KD_dev_xpi_ddl_unwrapper(KD_dev_t* dev, base::Buffer& input, base::Buffer& message, int flags);

// ---- Messages ----

inline constexpr std::uint8_t kXpiEnq = 0x05;
// A packet never carries more: W's length field is 16 bits.
inline constexpr std::uint64_t kXpiMaxPacketData = 65535;

// The answer to ENQ: the packet size, or the failure (16 with its text).
struct KD_xpi_packet_size_t {
  KD_xpi_outcome_t outcome;
  std::uint64_t size = 0;  // with a good outcome: the terminal's packet size, 5 to 65539
};
KD_xpi_packet_size_t KD_xpi_parse_packet_size(std::string_view answer);

// "O": starts a file of `size` bytes; `when` is the local time. Nothing when the size does not
// fit its eight digits.
std::optional<base::Buffer> KD_xpi_ddl_open_message(std::uint64_t size, std::string_view name, const std::tm& when);
// "W": `data` (at most kXpiMaxPacketData bytes) at `offset`.
base::Buffer KD_xpi_ddl_data_message(std::uint32_t offset, std::span<const std::uint8_t> data);

// ---- The E2E key package ----

// A file of the package, in upload order.
struct KD_xpi_e2e_file_t {
  std::string_view package_name;  // the name in the package
  std::string_view file_name;     // the name on the terminal
  bool decoded;                   // the value is Base64; otherwise the text itself is the file
};
inline constexpr KD_xpi_e2e_file_t kXpiE2eFiles[] = {
    {"CERTIF", "Certif.crt", true},
    {"SPONSOR", "SponsorCert.crt", true},
    {"KEYP7S", "XPIPubKey.PEM.p7s", true},
    {"KEYIDP7S", "XPIPubKeyID.DAT.p7s", true},
    {"KEY", "XPIPubKey.PEM", true},
    {"KEYID", "XPIPubKeyID.DAT", false},
};

// Checks a package (nullptr: none) in order: present, key type, the required pieces, the key
// id's length, and that every file value decodes. Fails with the result and text to show.
KD_xpi_outcome_t KD_xpi_check_e2e_package(const base::Dict* package);
// The bytes of a file of the package; empty when it is absent or empty (skipped), nothing when
// it does not decode.
std::optional<base::Buffer> KD_xpi_e2e_file_data(const base::Dict& package, const KD_xpi_e2e_file_t& file);

// A key id as E14 reports it is readable when it is printable text (an empty one is).
bool KD_xpi_keyid_readable(std::string_view keyid);

// ---- The download record (key 26) ----

// Lives from entering download mode to the end of the resume after the reboot (or to the
// reopen, when the upload did not finish).
struct KD_xpi_download_t {
  base::Buffer data;        // the current file's bytes (wiped when freed)
  std::string name;         // the current file's name on the terminal
  std::uint64_t offset = 0;
  std::uint64_t max_data = 0;  // data bytes per packet
  bool finished = false;       // every file went in
  std::string keyid;           // the package's KEYID
  std::string termid;          // the package's TERMID
};
