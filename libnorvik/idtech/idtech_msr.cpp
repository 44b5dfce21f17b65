/*
 * Parses an ID TECH magnetic-stripe record in three passes over one cursor. read_header fills a
 * KD_idtech_msr_t from the status bytes; read_tracks consumes the masked and then the encrypted
 * track data and builds "e_trackdata"; read_trailer consumes hashes, serial, KSN and MAC and
 * requires the cursor to end there. A shared Reading carries the caller's error slot and the track
 * text, which its destructor wipes on every return. Each pass stops at its first failure with a
 * result code and a static message, and the next pass runs only after success.
 */
#include "libnorvik/idtech/idtech_msr.h"

#include "base/codec.h"
#include "base/text.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_table.h"

#include <string>

namespace {

constexpr norvik::NameRow kSchemes[] = {
    {KD_IDTECH_E2E_VEXORA, "Vexora"},   {KD_IDTECH_E2E_AES, "AES"},
    {KD_IDTECH_E2E_TRANSARMOR, "TransArmor"}, {KD_IDTECH_E2E_VOLTAGE, "Voltage"},
    {KD_IDTECH_E2E_VISA_FPE, "VISA FPE"},     {KD_IDTECH_E2E_VERIFONE_FPE, "Verifone FPE"},
};

// Upper limits on the masked length of tracks 1, 2 and 3; a longer length byte rejects the record.
constexpr std::uint32_t kMaxTrack[3] = {79, 40, 107};
constexpr const char* kTrackTooLong[3] = {
    "card data corrupted, track length 1 exceeds max (79 chars)",
    "card data corrupted, track length 2 exceeds max (40 chars)",
    "card data corrupted, track legnth 3 exceeds max (107 chars)",
};
constexpr std::size_t kSerialLen = 10;
constexpr std::size_t kMacKsnLen = 10;
// TransArmor encrypts every track into one RSA block.
constexpr std::uint32_t kTransArmorBlock = 344;

// For example, 37 rounded to 8 is (37+7)/8*8 = 40.
std::uint32_t round_up(std::uint32_t n, std::uint32_t to) { return (n + to - 1) / to * to; }

// Bytes the encrypted copy of a track takes: a 37-character track is 40 bytes under Vexora, 48
// under AES, and 344 under TransArmor; any other scheme gets 0, so no encrypted bytes are read for
// it.
std::uint32_t encrypted_length(std::uint32_t scheme, std::uint32_t track_len) {
  switch (scheme) {
    case KD_IDTECH_E2E_VEXORA:
      return round_up(track_len, 8);
    case KD_IDTECH_E2E_AES:
      return round_up(track_len, 16);
    case KD_IDTECH_E2E_TRANSARMOR:
      return track_len != 0 ? kTransArmorBlock : 0;
    default:
      return 0;
  }
}

// Holds the error and wipes the track text on every way out.
struct Reading {
  // Stores a static message in the caller's slot and hands back the result, so each failure is one
  // return statement.
  KD_result_t fail(KD_result_t result, const char* text) {
    *error = text;
    return result;
  }
  ~Reading() { base::secure_wipe(tracks); }

  const char** error;
  std::string tracks;
};

// The status bytes; fills everything but the track contents.
KD_result_t read_header(base::Cursor& in, KD_idtech_msr_t& m, Reading& r) {
  const auto track_status = in.read_byte();
  if (!track_status) return r.fail(KD_RESULT_DEVICE_ERROR, "track status byte was missing");
  const auto lengths = in.read_bytes(3);
  if (!lengths) return r.fail(KD_RESULT_DEVICE_ERROR, "track lengths were missing");
  for (std::size_t i = 0; i < 3; ++i) {
    // Each length byte is checked against its track's limit before anything else is read.
    m.track_len[i] = (*lengths)[i];
    if (m.track_len[i] > kMaxTrack[i]) return r.fail(KD_RESULT_DEVICE_ERROR, kTrackTooLong[i]);
  }
  const auto clear = in.read_byte();
  if (!clear) return r.fail(KD_RESULT_DEVICE_ERROR, "cleared/masked status byte was missing");
  const auto enc = in.read_byte();
  if (!enc) return r.fail(KD_RESULT_DEVICE_ERROR, "encrypted/hashed status byte was missing");
  for (std::size_t i = 0; i < 3; ++i) {
    const bool has_len = m.track_len[i] != 0;
    // Bit i of the clear byte marks track i+1 as present and bit i of the encrypted byte as
    // encrypted, both only when its length is non-zero; bit 3+i marks a hash whatever the length.
    m.present[i] = has_len && (*clear >> i & 1) != 0;
    m.encrypted[i] = has_len && (*enc >> i & 1) != 0;
    m.hashed[i] = (*enc >> (3 + i) & 1) != 0;
  }
  m.scheme = (*clear & 0x10) != 0 ? KD_IDTECH_E2E_AES : KD_IDTECH_E2E_VEXORA;
  m.fallback = (*clear & 0x20) != 0;
  m.serial_present = (*clear & 0x80) != 0;
  m.ksn_present = (*enc & 0x80) != 0;
  m.hash_len = 20;
  m.ksn_len = 10;
  // Bit 0x40 of the track status adds one byte; only when that byte is non-zero does a second,
  // extended byte follow.
  if ((*track_status & 0x40) != 0) {
    const auto first = in.read_byte();
    if (!first) return r.fail(KD_RESULT_DEVICE_ERROR, "extended status byte was missing");
    if (*first != 0) {
      const auto ext = in.read_byte();
      if (!ext) return r.fail(KD_RESULT_DEVICE_ERROR, "extended status byte was missing");
      if ((*ext & 0x01) != 0) m.hash_len = 32;
      if ((*ext & 0x02) != 0) {
        // Bits 2-4 pick the scheme from TransArmor on: ext 0x0A gives v = 2, so scheme 5, VISA
        // FPE; values above 3 are rejected.
        const std::uint32_t v = (*ext >> 2) & 0x07;
        if (v > 3) return r.fail(KD_RESULT_DEVICE_UNSUPPORTED, "unrecognized card data encryption type");
        m.scheme = KD_IDTECH_E2E_TRANSARMOR + v;
      }
      m.mac = (*ext & 0x20) != 0;
    }
  }
  // TransArmor's key id is one byte longer than a DUKPT KSN.
  if (m.scheme == KD_IDTECH_E2E_TRANSARMOR) m.ksn_len = 11;
  // Encrypted lengths are set last because they depend on the final scheme.
  for (std::size_t i = 0; i < 3; ++i) m.enc_len[i] = encrypted_length(m.scheme, m.track_len[i]);
  return KD_RESULT_SUCCESS;
}

KD_result_t read_tracks(KD_dev_t* dev, base::Cursor& in, const KD_idtech_msr_t& m, Reading& r) {
  for (std::size_t i = 0; i < 2; ++i) {
    if (!m.present[i]) continue;
    const auto text = in.read_text(m.track_len[i]);
    if (!text) return r.fail(KD_RESULT_DEVICE_ERROR, "masked track data was incorrectly formatted");
    // Masked text of track 1 or 2 is kept only when that track is also encrypted, and kept texts
    // are joined with no separator.
    if (m.encrypted[i]) r.tracks += *text;
  }
  // A record with no track that is both masked and encrypted cannot yield usable card data.
  if (r.tracks.empty()) {
    return r.fail(KD_RESULT_UNSUPPORTEDCARD, "masked+encrypted track data missing (need at least one track with both)");
  }
  // Track 3's masked text is skipped, never kept.
  if (m.present[2] && !in.skip(m.track_len[2])) {
    return r.fail(KD_RESULT_DEVICE_ERROR, "masked track data was incorrectly formatted");
  }
  for (std::size_t i = 0; i < 3; ++i) {
    if (!m.encrypted[i]) continue;
    const auto bytes = in.read_bytes(m.enc_len[i]);
    if (!bytes) return r.fail(KD_RESULT_DEVICE_ERROR, "encrypted track data was incorrectly formatted");
    // Every encrypted block is consumed so the cursor stays aligned, but only blocks of present
    // tracks 1 and 2 are added, each after a '|'.
    if (i < 2 && m.present[i]) r.tracks += "|" + base::hex_encode(*bytes);
  }
  // "e_trackdata" is set before the trailer is checked, so it stays even when read_trailer fails.
  KD_dev_results(dev).set("e_trackdata", r.tracks);
  return KD_RESULT_SUCCESS;
}

KD_result_t read_trailer(KD_dev_t* dev, const base::Dict* driver, base::Cursor& in, const KD_idtech_msr_t& m,
                         Reading& r) {
  for (std::size_t i = 0; i < 3; ++i) {
    // Hashes are 20 bytes each, or 32 when the extended status asked for it.
    if (m.hashed[i] && !in.skip(m.hash_len)) {
      return r.fail(KD_RESULT_DEVICE_ERROR, "hashed track data was incorrectly formatted");
    }
  }
  if (m.serial_present) {
    const auto serial = in.read_text(kSerialLen);
    if (!serial) return r.fail(KD_RESULT_DEVICE_ERROR, "device serial number was incorrectly formatted");
    const std::string_view stored = driver != nullptr ? driver->get_or("serialnum") : std::string_view();
    // The check is skipped when no serial is stored, so a first read with no "serialnum" accepts
    // any device.
    if (!stored.empty() && stored != *serial) {
      return r.fail(KD_RESULT_DEVICE_SWAPPED,
                    "Unexpected device swap! Device serial number in MSR card data doesn't match stored value.");
    }
  }
  if (m.ksn_present) {
    // A KSN is accepted only for Vexora or TransArmor; AES or any later scheme with a KSN fails,
    // while AES and the later schemes without one pass.
    if (m.scheme != KD_IDTECH_E2E_VEXORA && m.scheme != KD_IDTECH_E2E_TRANSARMOR) {
      return r.fail(KD_RESULT_DEVICE_UNSUPPORTED, "Unsupported encryption type");
    }
    const auto ksn = in.read_bytes(m.ksn_len);
    if (!ksn) return r.fail(KD_RESULT_DEVICE_ERROR, "Auxiliary encryption info (KSN/KeyID) incorrectly formatted");
    KD_dev_results(dev).set("e_id", std::string(KD_idtech_e2e_to_string(m.scheme)) + "|" + base::hex_encode(*ksn));
  } else if (m.scheme == KD_IDTECH_E2E_TRANSARMOR) {
    return r.fail(KD_RESULT_DEVICE_ERROR, "TransArmor KeyID missing from card data");
  } else if (m.scheme == KD_IDTECH_E2E_VEXORA) {
    return r.fail(KD_RESULT_DEVICE_ERROR, "DUKPT KSN missing from card data");
  }
  if (m.mac) {
    // The MAC is a little-endian two-byte length, that many bytes, then a 10-byte KSN, all
    // skipped.
    const auto mac_len = in.read_uint(2, base::UintKind::little_endian);
    if (!mac_len) return r.fail(KD_RESULT_DEVICE_ERROR, "MAC sent, but MAC length is missing");
    if (!in.skip(*mac_len)) return r.fail(KD_RESULT_DEVICE_ERROR, "MAC sent, but MAC value is missing");
    if (!in.skip(kMacKsnLen)) return r.fail(KD_RESULT_DEVICE_ERROR, "MAC sent, but MAC DUKPT KSN is missing");
  }
  // Any byte left over means the layout was misread, so the whole record is rejected.
  if (!in.at_end()) return r.fail(KD_RESULT_DEVICE_ERROR, "Unrecognized additional card data at end of message.");
  return KD_RESULT_SUCCESS;
}

}  // namespace

// Unknown scheme values give "ERROR".
std::string_view KD_idtech_e2e_to_string(std::uint32_t scheme) { return norvik::name_or(kSchemes, scheme, "ERROR"); }

std::uint32_t KD_idtech_string_to_e2e(std::string_view name) {
  return norvik::find_value(kSchemes, name).value_or(KD_IDTECH_E2E_NONE);
}

bool KD_idtech_msr_format_valid(std::uint8_t type) {
  return type == 0x00 || type == 0x01 || type == 0x80 || type == 0x81;
}

KD_result_t KD_idtech_read_msr(KD_dev_t* dev, const base::Dict* driver, base::Cursor& in, const char** error,
                               KD_idtech_msr_t* outcome) {
  const char* ignored = nullptr;
  // Without a caller slot the message goes to a local, so every failure path can still write one.
  Reading r{error != nullptr ? error : &ignored, {}};
  *r.error = nullptr;
  KD_idtech_msr_t local;
  KD_idtech_msr_t& m = outcome != nullptr ? *outcome : local;
  // The outcome is reset even when dev is null, so callers never see values from an earlier
  // record.
  m = KD_idtech_msr_t{};
  if (dev == nullptr) return r.fail(KD_RESULT_INVALIDUSE, "no device");
  KD_result_t result = read_header(in, m, r);
  if (result != KD_RESULT_SUCCESS) return result;
  const std::string_view scheme = KD_idtech_e2e_to_string(m.scheme);
  KD_dev_log(dev, KD_LOG_DEBUG, "card swipe status values:\n  encryption type:      %.*s\n  is fallback from ICC: %s\n",
             static_cast<int>(scheme.size()), scheme.data(), m.fallback ? "yes" : "no");
  result = read_tracks(dev, in, m, r);
  if (result != KD_RESULT_SUCCESS) return result;
  return read_trailer(dev, driver, in, m, r);
}
