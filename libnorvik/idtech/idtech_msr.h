// The encrypted magnetic-stripe record of an ID TECH swipe, and the card-data encryption schemes.
//
// Record, after its type byte (00, 01, 80 or 81): track status, the three track lengths,
// clear/masked status, encrypted/hashed status, an optional extended status, the masked tracks,
// the encrypted tracks, the track hashes, the device serial number, the key serial number (KSN,
// or a key id for TransArmor) and an optional MAC. Reading it yields "e_trackdata" (masked
// tracks, then '|' and each encrypted track in hex) and "e_id" (scheme name, '|', KSN in hex)
// in the device's result dictionary, and checks the record came from the device that was opened.
#pragma once

#include "base/cursor.h"
#include "base/dict.h"
#include "libnorvik/core/kd_types.h"

#include <array>
#include <cstdint>
#include <string_view>

struct KD_dev_t;

// Card-data encryption schemes.
enum KD_idtech_e2e_t : std::uint32_t {
  KD_IDTECH_E2E_NONE = 0,
  KD_IDTECH_E2E_VEXORA = 1,  // TDES DUKPT
  KD_IDTECH_E2E_AES = 2,
  KD_IDTECH_E2E_TRANSARMOR = 3,
  KD_IDTECH_E2E_VOLTAGE = 4,
  KD_IDTECH_E2E_VISA_FPE = 5,
  KD_IDTECH_E2E_VERIFONE_FPE = 6,
};

// "Vexora", "AES", "TransArmor", "Voltage", "VISA FPE", "Verifone FPE"; "ERROR" otherwise.
std::string_view KD_idtech_e2e_to_string(std::uint32_t scheme);
// The scheme of a name, in any case; 0 for an unknown one.
std::uint32_t KD_idtech_string_to_e2e(std::string_view name);

// Record types a swipe reply may begin with.
bool KD_idtech_msr_format_valid(std::uint8_t type);

// What a record said of itself. Tracks are indexed 0-2 for tracks 1-3.
struct KD_idtech_msr_t {
  std::array<std::uint32_t, 3> track_len{};
  std::array<std::uint32_t, 3> enc_len{};
  std::array<bool, 3> present{};
  std::array<bool, 3> encrypted{};
  std::array<bool, 3> hashed{};
  std::uint32_t hash_len = 20;
  std::uint32_t ksn_len = 10;
  bool serial_present = false;
  bool ksn_present = false;
  std::uint32_t scheme = KD_IDTECH_E2E_VEXORA;
  bool fallback = false;  // swiped after the chip could not be read
  bool mac = false;
};

// Reads the record after its type byte. 1 on success; otherwise the failure's result with a
// static text in `error`. `driver` holds the "serialnum" of the opened device (may be absent).
// "e_trackdata" and "e_id" go to the device's result dictionary once the record got that far.
KD_result_t KD_idtech_read_msr(KD_dev_t* dev, const base::Dict* driver, base::Cursor& in, const char** error,
                               KD_idtech_msr_t* outcome);
