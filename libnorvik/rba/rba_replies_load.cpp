/*
 * Reads the status digits, CRCs and configuration echoes of load-related replies without copying
 * the body. Decimal and hexadecimal numbers are both capped at 32 bits, so an oversized number
 * reads as absent rather than wrapped. KD_rba_config_holds walks the body by consuming it from the
 * front: the status, then the group, then the index, then the value.
 */
#include "libnorvik/rba/rba_replies_load.h"

#include "base/text.h"
#include "libnorvik/rba/rba_message.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A decimal number at the front of `text`, which then starts after it; nothing without digits
// or beyond 32 bits.
std::optional<std::uint32_t> take_decimal(std::string_view& text) {
  std::uint64_t value = 0;
  std::size_t n = 0;
  while (n < text.size() && is_digit(text[n])) {
    value = value * 10 + static_cast<std::uint64_t>(text[n] - '0');
    // The check runs after every digit, so value never exceeds UINT32_MAX*10+9 and the 64-bit
    // arithmetic can't wrap.
    if (value > UINT32_MAX) return std::nullopt;
    ++n;
  }
  if (n == 0) return std::nullopt;
  // The text is advanced only on success; on failure the caller's view is unchanged.
  text.remove_prefix(n);
  return static_cast<std::uint32_t>(value);
}

std::string_view trim_trailing_blanks(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<unsigned> KD_rba_status_digit(std::string_view body) {
  if (body.empty() || !is_digit(body[0])) return std::nullopt;
  return static_cast<unsigned>(body[0] - '0');
}

KD_rba_find_reply_t KD_rba_find_file(std::string_view body) {
  KD_rba_find_reply_t reply;
  reply.status = KD_rba_status_digit(body);
  const std::size_t fs = body.find(rba::kFs);
  // Without a status digit or an FS, crc stays empty.
  if (!reply.status || fs == std::string_view::npos) return reply;
  std::uint64_t crc = 0;
  std::size_t digits = 0;
  for (const char c : body.substr(fs + 1)) {
    const int v = hex_value(c);
    if (v < 0) break;
    crc = crc * 16 + static_cast<std::uint64_t>(v);
    // Leading zeros don't count toward the limit. Once the value passes 32 bits, the reply comes
    // back with no CRC at all rather than a truncated one.
    if (crc > UINT32_MAX) return reply;
    ++digits;
  }
  if (digits > 0) reply.crc = static_cast<std::uint32_t>(crc);
  return reply;
}

bool KD_rba_upload_accepted(std::string_view body) { return body.starts_with('0'); }

bool KD_rba_print_accepted(std::string_view body) { return body.starts_with('0') || body.starts_with('1'); }

bool KD_rba_config_holds(std::string_view body, std::uint32_t group, std::uint32_t index, std::string_view value) {
  // An empty optional never equals 2u, so a body that doesn't begin with a digit is refused here
  // too.
  if (value.empty() || KD_rba_status_digit(body) != 2u) return false;
  body.remove_prefix(1);
  for (const std::uint32_t wanted : {group, index}) {
    // Example: a body of "2", "014", a separator, "3", a separator and "abc " reads 14, then 3,
    // and leaves "abc " as the stored value. A number that ends the body is refused by the empty
    // check.
    if (take_decimal(body) != wanted || body.empty()) return false;
    body.remove_prefix(1);  // the separator, whatever it is
  }
  // When there is no FS, find gives npos and the whole remainder is taken.
  const std::string_view stored = trim_trailing_blanks(body.substr(0, body.find(rba::kFs)));
  return base::iequals(stored, value);
}
