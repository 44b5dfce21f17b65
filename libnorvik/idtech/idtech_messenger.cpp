/*
 * Sends ID TECH commands one frame at a time and turns each reply into a status for the calling
 * state machine. A send discards unread input, resets the io layers, writes the frame and keeps
 * its payload. The resend timer, or trigger_resend when a NAK asks for it, writes that kept
 * payload again until resend_count reaches max_resends. The classifiers read the reply cursor's
 * first byte and any two-byte NAK code, then map the code through the accepted, final, fatal-swipe
 * and no-swipe-yet lists to kNext, kWait, kDone or kError; every failure records its result
 * through KD_idtech_log_error.
 */
#include "libnorvik/idtech/idtech_messenger.h"

#include "base/codec.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/idtech/idtech_codes.h"
#include "libnorvik/idtech/idtech_frame.h"
#include "libnorvik/idtech/idtech_layers.h"
#include "libnorvik/idtech/idtech_msr.h"

#include <algorithm>
#include <cstdarg>
#include <string>

namespace {

constexpr std::uint8_t kAck = 0x06;
constexpr std::uint8_t kNak = 0x15;
// A reply starting with these bytes is a device notice, not the answer to the command.
constexpr std::uint8_t kNotice[] = {0x62, 0x46, 0xA3};

// NAKs that end a swipe wait at once: key, DUKPT and decoding troubles the reader cannot get over.
constexpr std::uint16_t kSwipeFatal[] = {0x7300, 0x8100, 0x8200, 0x8300, 0x9041,
                                         0x9042, 0x9043, 0x9046, 0x9047, 0x9048};
// NAKs that mean "no card swiped yet".
constexpr std::uint16_t kNoSwipeYet[] = {0x8500, 0x904B};

// An empty list matches nothing, so with the default empty spans every NAK code falls through to
// the resend path.
bool listed(std::span<const std::uint16_t> codes, std::uint16_t code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

bool no_reply(const base::Cursor* reply) { return reply == nullptr || reply->at_end(); }

// Leftover bytes would be taken for the reply to the next frame, so they are cleared before each
// send or resend.
void discard_input(KD_dev_t* dev, const char* warning) {
  if (dev->read_buf.empty()) return;
  KD_dev_log(dev, KD_LOG_WARN, "%s", warning);
  dev->read_buf.clear();
}

// A zero return from the parser means nothing was written; callers still keep the payload and
// start the timer, so a later resend can try again.
void write_payload(KD_messaging_idtech_t* m, std::span<const std::uint8_t> payload) {
  KD_dev_t* dev = m->dev;
  if (KD_nga_parser_write_message(dev->io.get(), &dev->write_buf, payload) == 0) {
    KD_dev_log(dev, KD_LOG_WARN, "IDTECH message send - no connection, message not sent");
  }
}

// The count goes up before the check, so the timer is restarted only while another resend remains:
// with max_resends 3, resends 1 and 2 restart it and resend 3 does not, giving four writes in all.
void resend(KD_messaging_idtech_t* m) {
  KD_dev_t* dev = m->dev;
  discard_input(dev, "IDTECH message resend - unexpected messages received, discarding before next resend");
  KD_idtech_reset_layers(dev);
  ++m->resend_count;
  write_payload(m, m->last_payload->bytes());
  if (m->resend_count < m->max_resends) m->resend_timer.start(m->resend_interval_ms);
}

// Stopping first keeps a one-shot run of the timer from firing again while the resend is written.
void on_resend_timer(KD_messaging_idtech_t* m) {
  m->resend_timer.stop();
  if (m->resend_count >= m->max_resends) return;
  KD_dev_log(m->dev, KD_LOG_INFO, "IDTECH messenger - RESEND!");
  if (m->last_payload) resend(m);
}

// Drops a notice ahead of the reply: true when the reply was one.
bool is_notice(base::Cursor& reply) {
  const auto head = reply.rest();
  return head.size() >= std::size(kNotice) && std::equal(std::begin(kNotice), std::end(kNotice), head.begin());
}

std::uint16_t read_nak_code(base::Cursor& reply) {
  return static_cast<std::uint16_t>(reply.read_uint(2, base::UintKind::big_endian).value_or(0));
}

std::string_view nak_text(KD_dev_t* dev, std::uint16_t code) { return KD_nga_err_code_to_string(code, dev->dev_type); }

int fail_nak(KD_dev_t* dev, const char* name, std::uint16_t code, std::string_view text) {
  KD_idtech_log_error(dev, KD_nga_err_code_to_result(code), "%s failed: %.*s", name, static_cast<int>(text.size()),
                      text.data());
  return kError;
}

// Without a messenger, or once resends run out, the NAK fails the step at once; otherwise the step
// waits for the reply to the resent frame.
int resend_or_fail(KD_dev_t* dev, const char* name, KD_messaging_idtech_t* m, std::uint16_t code) {
  if (m != nullptr && KD_messaging_idtech_trigger_resend(m) != 0) return kWait;
  return fail_nak(dev, name, code, nak_text(dev, code));
}

int unsupported_record(KD_dev_t* dev, const char* name, std::uint8_t first) {
  KD_idtech_log_error(dev, KD_RESULT_UNSUPPORTEDCARD, "%s failed: card data type unsupported (0x%02X)", name, first);
  return kError;
}

}  // namespace

// ---- Messenger ----

KD_messaging_idtech_t::KD_messaging_idtech_t(KD_dev_t& d)
    : dev(&d), resend_timer(*d.loop, [this] { on_resend_timer(this); }) {}

std::unique_ptr<KD_messaging_idtech_t> KD_messaging_idtech_create(KD_dev_t* dev) {
  if (dev == nullptr) return nullptr;
  return std::make_unique<KD_messaging_idtech_t>(*dev);
}

// The timer is stopped before the empty check, so an empty payload still cancels pending resends
// but leaves last_payload and resend_count as they were.
void KD_messaging_idtech_send_message(KD_messaging_idtech_t* m, std::span<const std::uint8_t> payload) {
  if (m == nullptr) return;
  m->resend_timer.stop();
  if (payload.empty()) return;
  KD_dev_t* dev = m->dev;
  discard_input(dev, "IDTECH message send - unexpected messages received, discarding before next send");
  KD_idtech_reset_layers(dev);
  m->resend_count = 0;
  write_payload(m, payload);
  // The payload is kept only after the write, and it replaces the one from any earlier send.
  m->last_payload.emplace(payload);
  // A max_resends of 0 turns timed resends off entirely.
  if (m->max_resends != 0) m->resend_timer.start(m->resend_interval_ms);
}

void KD_messaging_idtech_send_message_hex(KD_messaging_idtech_t* m, std::string_view hex) {
  if (m == nullptr) return;
  auto bytes = base::hex_decode(hex);
  if (!bytes) {
    KD_dev_log(m->dev, KD_LOG_WARN, "IDTECH message send - programmer error, badly-encoded HEX input!");
    return;
  }
  KD_messaging_idtech_send_message(m, *bytes);
  // The decoded bytes are zeroed once sent, since the frame may carry key or card material.
  base::secure_zero(*bytes);
}

void KD_messaging_idtech_set_max_resends(KD_messaging_idtech_t* m, std::uint32_t count) {
  if (m != nullptr) m->max_resends = count;
}

std::uint32_t KD_messaging_idtech_get_max_resends(const KD_messaging_idtech_t* m) {
  return m != nullptr ? m->max_resends : 0;
}

void KD_messaging_idtech_set_resend_interval_ms(KD_messaging_idtech_t* m, std::uint64_t ms) {
  if (m != nullptr) m->resend_interval_ms = ms;
}

std::uint64_t KD_messaging_idtech_get_resend_interval_ms(const KD_messaging_idtech_t* m) {
  return m != nullptr ? m->resend_interval_ms : 0;
}

bool KD_messaging_idtech_has_more_resends(const KD_messaging_idtech_t* m) {
  return m != nullptr && m->resend_count < m->max_resends;
}

void KD_messaging_idtech_stop_resending(KD_messaging_idtech_t* m) {
  if (m != nullptr) m->resend_timer.stop();
}

// Returns 1 whenever resends remain, which lets resend_or_fail report kWait; the write itself
// happens only if a payload was kept.
int KD_messaging_idtech_trigger_resend(KD_messaging_idtech_t* m) {
  if (!KD_messaging_idtech_has_more_resends(m)) return 0;
  m->resend_timer.stop();
  KD_dev_log(m->dev, KD_LOG_INFO, "IDTECH messenger - RESEND!");
  if (m->last_payload) resend(m);
  return 1;
}

// ---- Reading ----

std::optional<base::Buffer> KD_idtech_read_message(KD_dev_t* dev) {
  // Each call takes at most one frame; the parser's status picks the warning, and only
  // KD_NGA_READ_OK yields a payload.
  if (dev == nullptr || dev->read_buf.empty()) return std::nullopt;
  base::Buffer payload;
  switch (KD_nga_parser_read_message(&dev->read_buf, &payload)) {
    case KD_NGA_READ_OK:
      return payload;
    case KD_NGA_READ_NO_STX:
      KD_dev_log(dev, KD_LOG_WARN, "Message dropped, missing start character (STX).");
      break;
    case KD_NGA_READ_NO_ETX:
      KD_dev_log(dev, KD_LOG_WARN, "Message dropped, missing end character (ETX).");
      break;
    case KD_NGA_READ_BAD_CHECK:
      KD_dev_log(dev, KD_LOG_WARN, "Message dropped, LRC/CKSUM verification failed.");
      break;
    default:
      KD_dev_log(dev, KD_LOG_WARN, "Message dropped, unknown error.");
      break;
  }
  return std::nullopt;
}

void KD_idtech_log_error(KD_dev_t* dev, KD_result_t result, const char* format, ...) {
  va_list args;
  va_start(args, format);
  KD_dev_set_result_v(dev, result, "ID TECH", format, args);
  va_end(args);
}

// Captures the current result and the "error" entry, if any, so a counted failure can be undone
// later.
KD_idtech_recorded_t::KD_idtech_recorded_t(KD_dev_t* dev) : result(dev->result) {
  if (const std::string* e = KD_dev_results(dev).get("error")) error = *e;
}

// An error that was absent at capture is removed, not left as whatever the failed step wrote.
void KD_idtech_recorded_t::restore(KD_dev_t* dev) const {
  dev->result = result;
  if (error) {
    KD_dev_set_error(dev, *error);
  } else {
    KD_dev_results(dev).remove("error");
  }
}

// ---- Classification ----

int KD_nga_handle_acknak_byte_ext(base::Cursor* reply, KD_dev_t* dev, const char* name, KD_messaging_idtech_t* m,
                                  std::span<const std::uint16_t> accepted, std::span<const std::uint16_t> final_codes,
                                  std::uint16_t* nak_code) {
  // The code is reset first so callers see 0 for ACKs, notices, empty and malformed replies.
  if (nak_code != nullptr) *nak_code = 0;
  if (no_reply(reply)) return kWait;
  // The whole notice is consumed so the caller's cursor reads as empty, and the step keeps waiting
  // for the real reply.
  if (is_notice(*reply)) {
    reply->skip(reply->remaining());
    return kWait;
  }
  // no_reply already ruled out an empty cursor, so this read always yields a byte; it is consumed,
  // leaving the cursor at the NAK code.
  const std::uint8_t first = *reply->read_byte();
  if (first == kAck) return kNext;
  if (first != kNak) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed: could not interpret response message", name);
    return kError;
  }
  const std::uint16_t code = read_nak_code(*reply);
  if (nak_code != nullptr) *nak_code = code;
  // The accepted list is checked before final_codes, so a code in both counts as success.
  if (listed(accepted, code)) return kNext;
  if (listed(final_codes, code)) return fail_nak(dev, name, code, nak_text(dev, code));
  return resend_or_fail(dev, name, m, code);
}

int KD_nga_handle_acknak_byte(base::Cursor* reply, KD_dev_t* dev, const char* name, KD_messaging_idtech_t* m) {
  return KD_nga_handle_acknak_byte_ext(reply, dev, name, m, {}, {}, nullptr);
}

// A card record is only peeked, so the caller's cursor still starts at the record's type byte.
int KD_nga_handle_swipe_response(base::Cursor* reply, KD_dev_t* dev, const char* name, KD_messaging_idtech_t* m) {
  if (no_reply(reply)) return kWait;
  const std::uint8_t first = *reply->peek();
  if (KD_idtech_msr_format_valid(first)) return kNext;
  if (first != kNak) return unsupported_record(dev, name, first);
  reply->skip(1);
  const std::uint16_t code = read_nak_code(*reply);
  if (listed(kSwipeFatal, code)) return fail_nak(dev, name, code, nak_text(dev, code));
  if (listed(kNoSwipeYet, code)) {
    // While resends remain, the timed resend polls again; once they are used up the step fails
    // with its own text instead of the code's.
    if (KD_messaging_idtech_has_more_resends(m)) return kWait;
    return fail_nak(dev, name, code, "card removed prematurely");
  }
  return resend_or_fail(dev, name, m, code);
}

// Only NAKs outside both swipe lists can trigger a resend; empty replies, any non-NAK byte and
// even fatal swipe NAKs let cleanup go on.
int KD_nga_ignore_swipe_response(base::Cursor* reply, KD_dev_t* dev, const char* name, KD_messaging_idtech_t* m) {
  if (no_reply(reply)) return kWait;
  if (reply->read_byte() != kNak) return kNext;
  const std::uint16_t code = read_nak_code(*reply);
  if (listed(kSwipeFatal, code) || listed(kNoSwipeYet, code)) return kNext;
  return resend_or_fail(dev, name, m, code);
}

int KD_nga_handle_acknak_byte_swipe(base::Cursor* reply, KD_dev_t* dev, const char* name, const base::Timer* poll_timer,
                                    std::uint32_t* poll_count, std::uint32_t max_polls) {
  // Without a caller counter, each call counts from 0, so the no-reply and error limits then act
  // on that one call alone.
  std::uint32_t scratch = 0;
  std::uint32_t& count = poll_count != nullptr ? *poll_count : scratch;
  if (no_reply(reply)) {
    if (poll_timer != nullptr && poll_timer->running()) return kWait;
    // With max_polls 2, the first and second missing replies in a row repoll and the third fails.
    if (++count <= max_polls) {
      KD_dev_log(dev, KD_LOG_WARN, "%s repolling due to lack of response from device", name);
      return kNext;
    }
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed: no response from device", name);
    return kError;
  }
  const std::uint8_t first = *reply->peek();
  if (KD_idtech_msr_format_valid(first)) {
    // A ready record clears the failure streak.
    count = 0;
    return kDone;
  }
  if (first != kNak) return unsupported_record(dev, name, first);
  reply->skip(1);
  const std::uint16_t code = read_nak_code(*reply);
  if (listed(kNoSwipeYet, code)) {
    count = 0;
  } else if (listed(kSwipeFatal, code)) {
    // Jumping past max_polls sends a fatal code straight to the failure branch without further
    // polling.
    count = max_polls + 1;
  } else {
    ++count;
  }
  const std::string_view text = nak_text(dev, code);
  const int len = static_cast<int>(text.size());
  // Only a no-swipe-yet code leaves the count at 0, so this branch is the quiet wait for a card.
  if (count == 0) {
    KD_dev_log(dev, KD_LOG_DEBUG, "%s wait: card not swiped yet", name);
    return kNext;
  }
  if (count <= max_polls) {
    KD_dev_log(dev, KD_LOG_WARN, "%s repolling due to unexpected error: %.*s (code 0x%04X)", name, len, text.data(),
               code);
    return kNext;
  }
  KD_idtech_log_error(dev, KD_nga_err_code_to_result(code), "%s failed: %.*s (code 0x%04X)", name, len, text.data(),
                      code);
  return kError;
}
