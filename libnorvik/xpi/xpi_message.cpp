#include "libnorvik/xpi/xpi_message.h"

#include "base/frame.h"
#include "base/text.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_messaging.h"

#include <algorithm>
#include <cstdarg>
#include <string>

namespace {

using base::ctl::eot;
using base::ctl::etx;
using base::ctl::stx;

// STX, id and two characters: where the length of a length-prefixed reply starts.
constexpr std::size_t kLengthAt = 6;
// STX, id, two characters and the length: where its data start.
constexpr std::size_t kDataAt = 8;
// The longest frame there can be: a length-prefixed reply with 65535 bytes of data, its ETX
// and LRC. An STX without an ETX within this many bytes does not start a frame, so a line that
// never ends one cannot make the input grow without bound.
constexpr std::size_t kMaxFrame = kDataAt + 65535 + 2;

std::uint8_t lrc_of(std::span<const std::uint8_t> bytes) {
  std::uint8_t lrc = 0;
  for (std::uint8_t b : bytes) lrc ^= b;
  return lrc;
}

// The frame from STX through the ETX at `etx_at`, with its LRC after it.
KD_xpi_scan_t finish(std::span<const std::uint8_t> in, std::size_t etx_at) {
  KD_xpi_scan_t scan;
  scan.consumed = etx_at + 2;
  scan.message = in.subspan(1, etx_at - 1);
  const bool good = lrc_of(in.subspan(1, etx_at)) == in[etx_at + 1];
  scan.code = good ? KD_XPI_UNWRAP_MESSAGE : KD_XPI_UNWRAP_BAD_LRC;
  return scan;
}

KD_xpi_scan_t wait(int code) {
  KD_xpi_scan_t scan;
  scan.code = code;
  return scan;
}

std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

bool KD_xpi_is_len_prefixed(std::string_view id) {
  return std::any_of(std::begin(kXpiLenPrefixed), std::end(kXpiLenPrefixed),
                     [&](std::string_view known) { return base::iequals(known, id); });
}

// ---- Framing ----

KD_xpi_scan_t KD_xpi_scan(std::span<const std::uint8_t> in) {
  if (in.empty()) return wait(KD_XPI_UNWRAP_EMPTY);
  if (in[0] == eot) {
    KD_xpi_scan_t scan;
    scan.code = KD_XPI_UNWRAP_MESSAGE;
    scan.consumed = 1;
    scan.message = in.first(1);
    scan.eot = true;
    return scan;
  }
  if (in.size() < 4) return wait(KD_XPI_UNWRAP_EMPTY);
  if (in[0] != stx) return wait(KD_XPI_UNWRAP_NOT_FRAME);

  std::size_t search_from = 1;
  // With its length there, the length governs a reply of these ids, since the data may hold
  // ETX. Fewer bytes are framed by ETX: a short reply without data ends there.
  if (in.size() > kDataAt && KD_xpi_is_len_prefixed(text_of(in.subspan(1, 3)))) {
    const std::size_t length = (std::size_t{in[kLengthAt]} << 8) | in[kLengthAt + 1];
    // The data, ETX and LRC must all be there: compared without subtracting, which would wrap
    // with fewer than two bytes after the length.
    if (length + 2 > in.size() - kDataAt) return wait(KD_XPI_UNWRAP_NO_ETX);
    const std::size_t end = kDataAt + length;
    if (in[end] == etx) return finish(in, end);
    search_from = end;  // the length was wrong: the frame ends at the next ETX
  }

  const std::size_t limit = std::min(in.size(), kMaxFrame);
  const auto begin = in.begin() + static_cast<std::ptrdiff_t>(search_from);
  const auto found = std::find(begin, in.begin() + static_cast<std::ptrdiff_t>(limit), etx);
  if (found == in.begin() + static_cast<std::ptrdiff_t>(limit)) {
    if (in.size() >= kMaxFrame) {
      KD_xpi_scan_t scan;  // never a frame: its STX goes, the rest is junk to the caller
      scan.code = KD_XPI_UNWRAP_NOT_FRAME;
      scan.consumed = 1;
      return scan;
    }
    return wait(KD_XPI_UNWRAP_NO_ETX);
  }
  const auto etx_at = static_cast<std::size_t>(found - in.begin());
  if (etx_at + 1 >= in.size()) return wait(KD_XPI_UNWRAP_NO_LRC);
  return finish(in, etx_at);
}

int KD_dev_xpi_unwrapper(KD_dev_t* dev, base::Buffer& input, base::Buffer& message, int) {
  const KD_xpi_scan_t scan = KD_xpi_scan(input.bytes());
  if (scan.code == KD_XPI_UNWRAP_MESSAGE) message.append(scan.message);
  input.consume(scan.consumed);
  if (scan.eot && dev != nullptr) {
    // The exchange is over: the next command may go without waiting for an ACK.
    KD_messaging_set_can_write(dev, true);
    KD_messaging_fan_write_message(dev, false);
  }
  return scan.code;
}

// ---- Sending ----

bool KD_dev_xpi_add_buf_message(KD_dev_t* dev, std::string_view prefix, base::Buffer payload, bool length_prefixed) {
  base::Buffer out;
  out.append(prefix);
  if (length_prefixed && !out.add_uintbin(payload.size(), 2)) {
    KD_dev_log(dev, KD_LOG_ERROR, "Message too long (%zu bytes)", payload.size());
    return false;
  }
  out.append(payload.bytes());
  KD_messaging_add_message(dev, out.bytes());
  return true;
}

void KD_dev_xpi_send(KD_dev_t* dev, std::string_view command) { KD_messaging_add_message(dev, base::as_bytes(command)); }

// ---- Receiving ----

KD_xpi_read_t KD_dev_xpi_get_message(KD_dev_t* dev, KD_xpi_read_opts_t opts) {
  KD_xpi_read_t read;
  KD_fan_read_t item = KD_messaging_fan_get_message(dev);
  read.ack = item.ack;
  if (!item.message) return read;
  KD_xpi_msg_t msg;
  msg.bytes = std::move(*item.message);
  const std::size_t needed = opts.command ? 3 : opts.id ? 1 : 0;
  if (msg.bytes.size() < needed) {
    read.dropped = true;
    return read;
  }
  if (opts.id) {
    msg.id = msg.bytes[0];
    msg.pos = 1;
  }
  if (opts.command) {
    base::Cursor digits(msg.bytes.bytes().subspan(1, 2));
    if (const auto command = digits.read_uint(2, base::UintKind::ascii)) {
      msg.command = static_cast<std::int64_t>(*command);
      msg.pos = 3;
    }
  }
  read.message = std::move(msg);
  return read;
}

bool KD_dev_xpi_get_ack(KD_dev_t* dev) { return KD_messaging_fan_get_message(dev).ack; }

bool KD_dev_xpi_take_ack(KD_dev_t* dev) {
  if (dev == nullptr || !dev->fan) return false;
  auto& queue = dev->fan->read_queue;
  const auto ack = std::find_if(queue.begin(), queue.end(), [](const auto& entry) { return entry.ack; });
  if (ack == queue.end()) return false;
  for (auto it = queue.begin(); it != ack; ++it) {
    if (!it->bytes.empty()) KD_dev_log(dev, KD_LOG_INFO, "Received unexpected message (%zu bytes)", it->bytes.size());
  }
  // One marker of the run is taken; the rest of the run stays.
  const bool run_left = --ack->acks > 0;
  queue.erase(queue.begin(), run_left ? ack : ack + 1);
  return true;
}

KD_xpi_read_t KD_dev_xpi_get_response(KD_dev_t* dev, int id, std::int64_t command) {
  KD_xpi_read_t read;
  for (;;) {
    KD_xpi_read_t next = KD_dev_xpi_get_message(dev, {.id = true, .command = true});
    read.ack = read.ack || next.ack;
    if (!next.message) {
      if (next.dropped) continue;
      return read;
    }
    const KD_xpi_msg_t& msg = *next.message;
    const bool command_unread = msg.pos < 3;
    if (id == -1 || msg.id == id || command != -1 || command_unread) {
      read.message = std::move(next.message);
      return read;
    }
    if (!msg.rest().empty()) {
      KD_dev_log(dev, KD_LOG_INFO, "Received unexpected response id '%c' cmd '%lld' (%zu bytes)",
                 static_cast<char>(msg.id), static_cast<long long>(msg.command), msg.rest().size());
    }
  }
}

// ---- Encoders ----

void KD_xpi_append_amount(base::Buffer& out, std::uint64_t amount) {
  std::size_t n = 0;
  for (std::uint64_t v = amount; v != 0; v >>= 8) ++n;
  out.push_back(static_cast<std::uint8_t>(n));
  if (n > 0) out.add_uintbin(amount, n);
}

std::optional<std::size_t> KD_xpi_append_hexstr_as_bin(base::Buffer& out, std::string_view hex, std::uint8_t fill,
                                                       std::size_t min_length) {
  const bool digits = std::all_of(hex.begin(), hex.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  if (!digits) return std::nullopt;
  std::string even;
  if (hex.size() % 2 != 0) even = "0";
  even += hex;
  const auto bytes = base::hex_decode(even);
  if (!bytes) return std::nullopt;
  out.append(*bytes);
  if (bytes->size() < min_length) out.append_fill(min_length - bytes->size(), fill);
  return bytes->size();
}

void KD_dev_xpi_append_display_message(base::Buffer& out, std::string_view text, std::size_t lines,
                                       std::size_t width, bool hard_break) {
  if (lines == 0 || width == 0) return;
  // A text that needs several lines starts at its first visible character, as every line
  // after a break does; one that fits keeps its leading spaces.
  if (text.size() > width) text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
  std::size_t written = 0;
  while (!text.empty() && written < lines) {
    if (text.size() <= width) {
      out.append(text);
      out.push_back(kXpiFs);
      ++written;
      break;
    }
    std::size_t cut = width;
    if (!hard_break) {
      const std::size_t space = text.substr(0, width).rfind(' ');
      if (space != std::string_view::npos && space != 0) cut = space;
    }
    out.append(text.substr(0, cut));
    out.push_back(kXpiFs);
    ++written;
    text.remove_prefix(cut);
    if (!text.empty() && text.front() == ' ') text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
  }
  if (written == 1 && lines >= 2) {
    out.push_back(' ');
    out.push_back(kXpiFs);
    ++written;
  }
  for (; written < lines; ++written) out.push_back(kXpiFs);
}

// ---- Results ----

void KD_dev_xpi_set_result(KD_dev_t* dev, KD_result_t result, const char* format, ...) {
  va_list args;
  va_start(args, format);
  KD_dev_set_result_v(dev, result, "XPI", format, args);
  va_end(args);
}
