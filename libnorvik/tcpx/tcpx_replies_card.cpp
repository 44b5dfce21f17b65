// The card replies of the payment start (a swipe, a chip insert) and VEGA's application list:
// pure functions of the reply's bytes, so they can be tested and fuzzed alone.
#include "base/text.h"
#include "libnorvik/tcpx/tcpx_flows.h"

#include <cstdio>

namespace {

// One row of a status table: a status byte and its error text.
struct StatusText {
  std::uint8_t status;
  const char* text;
};

// Consulted only for a non-zero swipe status; a code missing from the table gets its hex value in
// the message instead.
constexpr StatusText kSwipeStatuses[] = {
    {1, "parity error"},
    {2, "LRC error"},
    {3, "unknown first character"},
    {4, "end of track not found"},
    {0xFA, "no MSR reader on device"},
};

// "0", "5" and "7" mean the card is in; "1" that it came out again.
constexpr std::string_view kCardIn = "057";
// This status alone maps to KD_RESULT_CARDREMOVED; every other status not in kCardIn maps to
// KD_RESULT_FAILURE_ICC.
constexpr std::uint8_t kRemoved = '1';
// 0x04 is a raw byte code, while the other codes are ASCII characters.
constexpr StatusText kInsertStatuses[] = {
    {0x04, "couldn't access chip"},
    {'1', "smart card removed"},
    {'2', "write or comparison error"},
    {'3', "electrical problem"},
    {'4', "communications error"},
    {'6', "unknown character format"},
    {'8', "mute chip (no communication from card)"},
    {'G', "problem during power on"},
    {'H', "physical problem with ICC interface"},
};

// Track 2 comes as digit codes (shown by adding 0x30), track 1 as characters less 0x20.
constexpr std::uint8_t kTrack2Offset = 0x30;
// Example: a track 2 byte 0x05 becomes '5', and a track 1 byte 0x21 becomes 'A'.
constexpr std::uint8_t kTrack1Offset = 0x20;

// A linear search that returns the first row matching the status, or nullptr when none does.
template <std::size_t N>
const char* find_text(const StatusText (&rows)[N], std::uint8_t status) {
  for (const StatusText& row : rows) {
    if (row.status == status) return row.text;
  }
  return nullptr;
}

// Each byte is shifted by the offset, wrapping modulo 256.
void add_track(std::string& out, std::string_view raw, std::uint8_t offset) {
  for (char c : raw) out += static_cast<char>(static_cast<std::uint8_t>(c) + offset);
}

}  // namespace

// The track data is wiped when the result is destroyed.
KD_tcpx_swipe_t::~KD_tcpx_swipe_t() { base::secure_wipe(trackdata); }

KD_tcpx_swipe_t KD_tcpx_parse_swipe(std::uint8_t status, std::string_view data) {
  KD_tcpx_swipe_t out;
  if (status != 0) {
    out.result = KD_RESULT_BADREAD;
    if (const char* text = find_text(kSwipeStatuses, status)) {
      out.error = std::string("swipe failed: ") + text;
    } else {
      char text_buf[64];
      std::snprintf(text_buf, sizeof text_buf, "swipe failed with unrecognized status code (0x%02X)", status);
      out.error = text_buf;
    }
    return out;
  }
  // Set up front so that every early return below reports a device error; only the end of the
  // function sets success.
  out.result = KD_RESULT_DEVICE_ERROR;
  if (data.size() < 4) {
    out.error = "payment start failed: invalid swipe response";
    return out;
  }
  // Layout: track 2 length, track 2, then optionally a track 1 status, a track 1 length and track
  // 1.
  const std::size_t t2_len = static_cast<std::uint8_t>(data[0]);
  if (data.size() < 1 + t2_len) {
    out.error = "payment start failed: track2 data truncated in swipe response";
    return out;
  }
  const std::string_view t2 = data.substr(1, t2_len);
  std::string_view rest = data.substr(1 + t2_len);
  std::uint8_t t1_status = 0;
  std::string_view t1;
  // With fewer than two bytes after track 2, track 1 is treated as absent rather than as an error.
  if (rest.size() >= 2) {
    t1_status = static_cast<std::uint8_t>(rest[0]);
    const std::size_t t1_len = static_cast<std::uint8_t>(rest[1]);
    if (rest.size() < 2 + t1_len) {
      out.error = "payment start failed: track1 data truncated in swipe response";
      return out;
    }
    t1 = rest.substr(2, t1_len);
  }
  // Track 1 comes first, and only when its status is 0. Example: 02 05 04 00 00 gives ";54?",
  // because track 1 is empty.
  if (!t1.empty() && t1_status == 0) {
    out.trackdata += '%';
    add_track(out.trackdata, t1, kTrack1Offset);
    out.trackdata += '?';
  }
  if (!t2.empty()) {
    out.trackdata += ';';
    add_track(out.trackdata, t2, kTrack2Offset);
    out.trackdata += '?';
  }
  out.result = KD_RESULT_SUCCESS;
  return out;
}

KD_tcpx_insert_t KD_tcpx_parse_insert(std::uint8_t status, std::string_view data) {
  KD_tcpx_insert_t out;
  // A zero status is followed by the real one; a reply without it reports the card in.
  if (status == 0) status = data.empty() ? '0' : static_cast<std::uint8_t>(data[0]);
  if (kCardIn.find(static_cast<char>(status)) != std::string_view::npos) return out;
  out.result = status == kRemoved ? KD_RESULT_CARDREMOVED : KD_RESULT_FAILURE_ICC;
  if (const char* text = find_text(kInsertStatuses, status)) {
    out.error = std::string("card insert failed: ") + text;
  } else {
    char text_buf[64];
    std::snprintf(text_buf, sizeof text_buf, "card insert failed with unknown error code (0x%02X)", status);
    out.error = text_buf;
  }
  return out;
}

// Each entry is a length byte followed by that many bytes. Zero-length entries are skipped, an
// entry running past the end gives nullopt, and empty input gives an empty list. Example: 02 'A'
// 'B' 00 01 'C' gives {"AB", "C"}.
std::optional<std::vector<std::string>> KD_tcpx_parse_aid_list(std::string_view data) {
  std::vector<std::string> entries;
  std::size_t at = 0;
  while (at < data.size()) {
    const std::size_t len = static_cast<std::uint8_t>(data[at++]);
    if (data.size() - at < len) return std::nullopt;
    if (len != 0) entries.emplace_back(data.substr(at, len));
    at += len;
  }
  return entries;
}
