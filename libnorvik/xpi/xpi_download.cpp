/*
 * Frames and builds the messages of the terminal's file download link, and checks the E2E key
 * package. A frame is STX, the payload, an optional ETX and a two-byte CRC-16/UMTS over everything
 * after the STX. KD_xpi_ddl_scan finds a frame in the input, and the unwrapper moves a good
 * payload into the message and consumes what the scan used. The packet size read from the
 * terminal's answer is limited to what a W data message can carry. The package check runs its
 * tests in order and returns the first failure.
 */
#include "libnorvik/xpi/xpi_download.h"

#include "base/codec.h"
#include "base/crc16.h"
#include "base/frame.h"
#include "base/text.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace {

using base::ctl::eot;
using base::ctl::etx;
using base::ctl::stx;

// Too little to tell a frame from the start of one.
constexpr std::size_t kMinScan = 5;
// An STX without an ETX within this many bytes does not start a frame: the terminal's
// download answers are short, and a line that never ends one must not grow the input for ever.
constexpr std::size_t kMaxFrame = 1 + kXpiMaxPacketData + 4 + 3;

// The packet sizes a terminal may report: at least one data byte, at most what W's 16-bit
// length can carry. A smaller size would send empty packets for ever.
constexpr std::uint64_t kMinPacketSize = 5;
// With the four header bytes counted in, a packet carries from 1 to kXpiMaxPacketData data bytes.
constexpr std::uint64_t kMaxPacketSize = kXpiMaxPacketData + 4;
// The size and offset header that a packet's size includes.
constexpr std::size_t kPacketFields = 8;  // ENQ's answer has at least this many fields
constexpr std::size_t kMaxKeyid = 32;
constexpr std::size_t kSizeDigits = 8;

constexpr std::string_view kKeyType = "VerifoneRSA";
constexpr std::string_view kRequired[] = {"KEYID", "KEY", "KEYIDP7S", "KEYP7S", "TERMID"};

base::Buffer wrap(std::span<const std::uint8_t> payload, bool with_etx) {
  base::Buffer out;
  out.reserve(payload.size() + 4);
  out.push_back(stx);
  out.append(payload);
  if (with_etx) out.push_back(etx);
  // The CRC covers the payload and the ETX when there is one, but never the STX.
  out.add_uintbin(KD_dev_xpi_ddl_crc16(out.bytes().subspan(1)), 2);
  return out;
}

KD_xpi_scan_t wait(int code) {
  KD_xpi_scan_t scan;
  scan.code = code;
  return scan;
}

// The same text decides the any_of test and fills in the error message.
std::string_view found(const base::Dict& package, std::string_view name) {
  const std::string* value = package.get(name);
  return value != nullptr && !value->empty() ? "found" : "missing";
}

}  // namespace

// ---- Framing ----

std::uint16_t KD_dev_xpi_ddl_crc16(std::span<const std::uint8_t> data) { return base::crc16_umts(data); }

base::Buffer KD_dev_xpi_ddl_wrapper_etx(KD_dev_t*, std::span<const std::uint8_t> payload) { return wrap(payload, true); }

base::Buffer KD_dev_xpi_ddl_wrapper_noetx(KD_dev_t*, std::span<const std::uint8_t> payload) {
  return wrap(payload, false);
}

KD_xpi_scan_t KD_xpi_ddl_scan(std::span<const std::uint8_t> in) {
  // Fewer than five bytes are left for a later call.
  if (in.size() < kMinScan) return wait(KD_XPI_UNWRAP_EMPTY);
  if (in[0] == eot) {
    KD_xpi_scan_t scan;
    scan.code = KD_XPI_UNWRAP_MESSAGE;
    scan.consumed = 1;
    scan.message = in.first(1);
    scan.eot = true;
    return scan;
  }
  if (in[0] != stx) return wait(KD_XPI_UNWRAP_NOT_FRAME);
  const std::size_t limit = std::min(in.size(), kMaxFrame);
  const auto end = in.begin() + static_cast<std::ptrdiff_t>(limit);
  const auto found_etx = std::find(in.begin() + 1, end, etx);
  if (found_etx == end) {
    // While fewer than kMaxFrame bytes are buffered, the ETX may still arrive. Once that many are
    // buffered without one, only the STX is dropped, and the next scan starts one byte later.
    if (in.size() < kMaxFrame) return wait(KD_XPI_UNWRAP_NO_ETX);
    KD_xpi_scan_t scan;  // never a frame: its STX goes
    scan.code = KD_XPI_UNWRAP_NOT_FRAME;
    scan.consumed = 1;
    return scan;
  }
  const auto etx_at = static_cast<std::size_t>(found_etx - in.begin());
  // The two CRC bytes after the ETX must have arrived too.
  if (in.size() - etx_at - 1 < 2) return wait(KD_XPI_UNWRAP_NO_LRC);
  KD_xpi_scan_t scan;
  // For example, with STX 'A' 'B' ETX c1 c2, etx_at is 3 and six bytes are consumed. The message
  // is "AB", and the CRC is checked over "AB" plus the ETX, with c1 as the high byte.
  scan.consumed = etx_at + 3;
  scan.message = in.subspan(1, etx_at - 1);
  const std::uint16_t received = static_cast<std::uint16_t>((in[etx_at + 1] << 8) | in[etx_at + 2]);
  // A frame with a bad CRC is still consumed, so the next scan starts after it.
  scan.code = KD_dev_xpi_ddl_crc16(in.subspan(1, etx_at)) == received ? KD_XPI_UNWRAP_MESSAGE : KD_XPI_UNWRAP_BAD_LRC;
  return scan;
}

int KD_dev_xpi_ddl_unwrapper(KD_dev_t*, base::Buffer& input, base::Buffer& message, int) {
  const KD_xpi_scan_t scan = KD_xpi_ddl_scan(input.bytes());
  // Only a good payload reaches the message, while the input is always consumed by whatever the
  // scan used.
  if (scan.code == KD_XPI_UNWRAP_MESSAGE) message.append(scan.message);
  input.consume(scan.consumed);
  return scan.code;
}

// ---- Messages ----

KD_xpi_packet_size_t KD_xpi_parse_packet_size(std::string_view answer) {
  KD_xpi_packet_size_t out;
  const auto fields = base::split(answer, ',');
  // The size is the eighth comma-separated field; fewer fields means the terminal sent none.
  if (fields.size() < kPacketFields) {
    out.outcome = KD_xpi_outcome_t::fail(KD_RESULT_DEVICE_ERROR, "Packet size not returned");
    return out;
  }
  const std::string_view field = base::trim_space(fields[kPacketFields - 1]);
  std::uint64_t size = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), size);
  // The whole trimmed field must be digits, so "12x" or an empty field fails.
  const bool number = !field.empty() && ec == std::errc() && end == field.data() + field.size();
  // For example, 4 or kMaxPacketSize + 1 is refused.
  if (!number || size < kMinPacketSize || size > kMaxPacketSize) {
    out.outcome = KD_xpi_outcome_t::fail(KD_RESULT_DEVICE_ERROR, "Could not parser packet size");
    return out;
  }
  out.size = size;
  return out;
}

std::optional<base::Buffer> KD_xpi_ddl_open_message(std::uint64_t size, std::string_view name, const std::tm& when) {
  base::Buffer out;
  out.append("OD");
  // A size that does not fit in eight decimal digits produces no message.
  if (!out.add_uint_dec(size, kSizeDigits)) return std::nullopt;
  out.append("00000000");
  char stamp[32];
  // tm_year counts from 1900 and tm_mon from 0; the year is cut to four digits to keep the stamp's
  // width fixed.
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", (when.tm_year + 1900) % 10000, when.tm_mon + 1,
                when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
  out.append(stamp);
  out.append("XXXXXXXX");
  out.append(name);
  return out;
}

base::Buffer KD_xpi_ddl_data_message(std::uint32_t offset, std::span<const std::uint8_t> data) {
  // Longer data is cut to kXpiMaxPacketData bytes, and the length field holds only what was kept.
  data = data.first(std::min<std::size_t>(data.size(), kXpiMaxPacketData));
  base::Buffer out;
  out.reserve(data.size() + 7);
  out.push_back('W');
  // A two-byte length, then a four-byte offset, then the data: seven header bytes after the 'W'.
  out.add_uintbin(data.size(), 2);
  out.add_uintbin(offset, 4);
  out.append(data);
  return out;
}

// ---- The E2E key package ----

KD_xpi_outcome_t KD_xpi_check_e2e_package(const base::Dict* package) {
  using O = KD_xpi_outcome_t;
  // No package, or an empty one, is reported as a misuse rather than an unsupported key.
  if (package == nullptr || package->empty()) return O::fail(KD_RESULT_INVALIDUSE, "E2E package is empty");
  const std::string* type = package->get("keytype");
  if (type == nullptr) return O::fail(KD_RESULT_PARAMNOTSUPPORTED, "E2E key type is empty");
  if (!base::iequals(*type, kKeyType)) {
    return O::fail(KD_RESULT_PARAMNOTSUPPORTED, "E2E key type (" + *type + ") not supported");
  }
  // An empty piece counts as missing: it would install nothing.
  const bool missing = std::any_of(std::begin(kRequired), std::end(kRequired),
                                   [&](std::string_view name) { return found(*package, name) == "missing"; });
  // The text reports all seven names, CERTIF and SPONSOR included, although only the five in
  // kRequired can trigger it.
  if (missing) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "E2E Package missing pieces: KEYID=%s, KEY=%s, KEYIDP7S=%s, KEYP7S=%s, CERTIF=%s, SPONSOR=%s, "
                  "TERMID=%s",
                  found(*package, "KEYID").data(), found(*package, "KEY").data(), found(*package, "KEYIDP7S").data(),
                  found(*package, "KEYP7S").data(), found(*package, "CERTIF").data(),
                  found(*package, "SPONSOR").data(), found(*package, "TERMID").data());
    return O::fail(KD_RESULT_PARAMNOTSUPPORTED, text);
  }
  // KEYID is known to be present here, and it may hold at most 32 characters.
  if (package->get_or("KEYID", "").size() > kMaxKeyid) {
    return O::fail(KD_RESULT_PARAMNOTSUPPORTED, "KEYID cannot exceed 32 characters");
  }
  // Every file of kXpiE2eFiles must decode, or the whole package fails.
  for (const KD_xpi_e2e_file_t& file : kXpiE2eFiles) {
    if (!KD_xpi_e2e_file_data(*package, file)) {
      return O::fail(KD_RESULT_GENERICFAIL, "Could not decode E2E " + std::string(file.package_name));
    }
  }
  return {};
}

std::optional<base::Buffer> KD_xpi_e2e_file_data(const base::Dict& package, const KD_xpi_e2e_file_t& file) {
  const std::string_view value = package.get_or(file.package_name, "");
  // Files not marked decoded are used as their text bytes.
  if (!file.decoded) return base::Buffer(value);
  auto bytes = base::base64_decode(value);
  if (!bytes) return std::nullopt;
  base::Buffer out(*bytes);
  // The decoded bytes are zeroed once copied, leaving the key material only in out.
  base::secure_zero(*bytes);
  return out;
}

bool KD_xpi_keyid_readable(std::string_view keyid) {
  // Only printable ASCII, 0x20 to 0x7E, is accepted; an empty id passes.
  return std::all_of(keyid.begin(), keyid.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}
