// The ID TECH messenger and reply classification.
//
// ID TECH devices use no core messaging (type 0): each device has a messenger that sends one NGA
// frame at a time through the device's io and resends it on a timer on the device's loop (by
// default 3 resends, 500 ms apart, so a command goes out at most 4 times) or when a reply asks
// for it. Replies are read whole from the device's read buffer (KD_idtech_read_message) and
// classified by their first byte: ACK 06, NAK 15 with a big-endian code, a card data record
// (00, 01, 80, 81), or anything else; 62 46 A3 at the front marks a notice that is not the reply.
//
// The classifiers answer a state-machine status (kd_flow.h): kNext (1) go on, kError (4) the
// step failed (result code and "error" set with KD_idtech_log_error), kWait (5) keep waiting,
// kDone (6) a card record is ready. A reply cursor of nullptr, or one with nothing left, is "no reply".
#pragma once

#include "base/buffer.h"
#include "base/cursor.h"
#include "base/timer.h"
#include "libnorvik/core/kd_dev.h"
#include "libnorvik/core/kd_flow.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct KD_messaging_idtech_t {
  explicit KD_messaging_idtech_t(KD_dev_t& dev);

  KD_dev_t* const dev;
  std::optional<base::Buffer> last_payload;  // of the last frame sent, for resends
  std::uint32_t resend_count = 0;            // since the last send
  std::uint32_t max_resends = 3;
  std::uint64_t resend_interval_ms = 500;
  base::Timer resend_timer;                  // on the device's loop
};

// One per device; destroying it stops its timer and frees the payload.
std::unique_ptr<KD_messaging_idtech_t> KD_messaging_idtech_create(KD_dev_t* dev);

// Sends one frame: stops the resend timer, discards unread input (with a warning), resets the
// device io's ID TECH layers, writes the frame, keeps the payload and starts the resend timer
// (unless resends are off). An empty payload sends nothing.
void KD_messaging_idtech_send_message(KD_messaging_idtech_t* m, std::span<const std::uint8_t> payload);
// The same for hex text; text that is not hex is logged and nothing is sent.
void KD_messaging_idtech_send_message_hex(KD_messaging_idtech_t* m, std::string_view hex);

void KD_messaging_idtech_set_max_resends(KD_messaging_idtech_t* m, std::uint32_t count);
std::uint32_t KD_messaging_idtech_get_max_resends(const KD_messaging_idtech_t* m);
void KD_messaging_idtech_set_resend_interval_ms(KD_messaging_idtech_t* m, std::uint64_t ms);
std::uint64_t KD_messaging_idtech_get_resend_interval_ms(const KD_messaging_idtech_t* m);
bool KD_messaging_idtech_has_more_resends(const KD_messaging_idtech_t* m);
// Called once a reply was accepted, and by cancel and clean-up paths.
void KD_messaging_idtech_stop_resending(KD_messaging_idtech_t* m);
// Resends now when resends remain (1), else 0.
int KD_messaging_idtech_trigger_resend(KD_messaging_idtech_t* m);

// One frame's payload from the device's read buffer; nothing when the buffer is empty or the
// frame was bad (logged at WARN, and the buffer emptied).
std::optional<base::Buffer> KD_idtech_read_message(KD_dev_t* dev);

// Sets the device's result code and, for a non-empty format, its "error" text (logged at INFO).
void KD_idtech_log_error(KD_dev_t* dev, KD_result_t result, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// What a failed step had recorded (result code and "error"), put back when the failure is only
// counted and the flow goes on (a poll that may fail a few times).
struct KD_idtech_recorded_t {
  explicit KD_idtech_recorded_t(KD_dev_t* dev);
  void restore(KD_dev_t* dev) const;
  KD_result_t result;
  std::optional<std::string> error;
};

// ---- Reply classification ----

// Ordinary commands. ACK: kNext. NAK: a code in `accepted` counts as done (kNext), one in
// `final_codes` fails at once, any other is resent (kWait) while resends remain, else fails with
// "<name> failed: <text>" and the code's mapped result. A notice (62 46 A3) is dropped (kWait);
// any other reply fails with 16. `nak_code` (optional) receives the NAK code, 0 otherwise.
int KD_nga_handle_acknak_byte_ext(base::Cursor* reply, KD_dev_t* dev, const char* name, KD_messaging_idtech_t* m,
                                  std::span<const std::uint16_t> accepted, std::span<const std::uint16_t> final_codes,
                                  std::uint16_t* nak_code);
int KD_nga_handle_acknak_byte(base::Cursor* reply, KD_dev_t* dev, const char* name, KD_messaging_idtech_t* m);

// While waiting for a swipe: a card record is kNext; "no card yet" NAKs wait for the timed resend.
int KD_nga_handle_swipe_response(base::Cursor* reply, KD_dev_t* dev, const char* name, KD_messaging_idtech_t* m);
// While cleaning up after a swipe wait: every reply that is not an unexpected NAK is kNext.
int KD_nga_ignore_swipe_response(base::Cursor* reply, KD_dev_t* dev, const char* name, KD_messaging_idtech_t* m);
// Swipe polling with a caller-owned counter of failed polls: kDone when a record is ready, kNext
// to poll again, kWait while the poll timer runs without a reply, kError once more than
// `max_polls` polls in a row failed.
int KD_nga_handle_acknak_byte_swipe(base::Cursor* reply, KD_dev_t* dev, const char* name, const base::Timer* poll_timer,
                                    std::uint32_t* poll_count, std::uint32_t max_polls);
