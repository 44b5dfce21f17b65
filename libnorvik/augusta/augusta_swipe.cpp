// The swipe: the reader's stripe buffer is enabled and armed, then polled every 500 ms for the
// card record until a card is swiped, the wait runs out or the operation is cancelled. A reader
// that may still be armed when the flow fails is disarmed by the clean-up.

#include "libnorvik/augusta/augusta.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/idtech/idtech_msr.h"

namespace {

// Paces the polls: it is both the poll timer's period and the request's resend interval.
constexpr std::uint64_t kPollMs = 500;
// Limit on the failed polls that the swipe handler counts in poll_count.
constexpr std::uint32_t kMaxFailedPolls = 3;
// Id of the request state, so the receive state can jump back to it.
constexpr base::StateId kRequestData = 6;

// Cleared first, so a failure before the arm ack leaves the clean-up with nothing to disarm.
int st_request_enable(KD_dev_t* dev, NextId*) {
  aug_of(dev).swipe_armed = false;
  return KD_augusta_send_standard_request(dev, "7353011A0132");
}
int st_receive_enable(KD_dev_t* dev, NextId*) { return KD_augusta_receive_empty_response(dev, "enable msr buffer"); }
int st_request_arm(KD_dev_t* dev, NextId*) { return KD_augusta_send_standard_request(dev, "7346500130"); }

int st_receive_arm(KD_dev_t* dev, NextId*) {
  const int status = KD_augusta_receive_empty_response(dev, "arm swipe");
  // Only an accepted arm ack marks the reader armed; from here on a failed flow makes the clean-up
  // send the disarm.
  if (status == kNext) aug_of(dev).swipe_armed = true;
  return status;
}

int st_start_polling(KD_dev_t* dev, NextId*) {
  // A missing or negative stored wait falls back to the default.
  std::int64_t wait = dev->store.get_int(KD_AUGUSTA_KEY_CARD_WAIT).value_or(KD_CARD_WAIT_DEFAULT_MS);
  if (wait < 0) wait = KD_CARD_WAIT_DEFAULT_MS;
  // Failed polls are counted afresh for each swipe.
  aug_of(dev).poll_count = 0;
  // A wait of 0 polls until the operation is cancelled.
  if (wait > 0) KD_op_timeout_start(dev, static_cast<std::uint64_t>(wait));
  return kNext;
}

int st_request_data(KD_dev_t* dev, NextId*) {
  base::Timer& poll = aug_of(dev).poll_timer;
  // While the poll timer runs the state waits, so at most one request goes out every 500 ms,
  // however soon the receive state sends the flow back here.
  if (poll.running()) return kWait;
  poll.start(kPollMs);
  // No resends and no operation timeout: the overall card wait was started by the polling state.
  return KD_augusta_send_request(dev, "7346510130", 0, kPollMs, 0);
}

// On success the scheme and fallback flag are stored and the flow is done; a failed read logs the
// reader's error text, or nothing after the colon when none was given, and ends with kError.
int read_record(KD_dev_t* dev, base::Cursor& in) {
  constexpr const char* kName = "get msr data";
  in.skip(1);  // the record type
  const char* error = nullptr;
  KD_idtech_msr_t outcome;
  const KD_result_t read = KD_idtech_read_msr(dev, &aug_of(dev).info, in, &error, &outcome);
  if (read != KD_RESULT_SUCCESS) {
    KD_idtech_log_error(dev, read, "%s failed: %s", kName, error != nullptr ? error : "");
    return kError;
  }
  dev->store.set_text(KD_AUGUSTA_KEY_SCHEME, KD_idtech_e2e_to_string(outcome.scheme));
  dev->store.set_bool(KD_AUGUSTA_KEY_FALLBACK, outcome.fallback);
  return kDone;
}

int st_receive_data(KD_dev_t* dev, NextId* next) {
  KD_augusta_t& aug = aug_of(dev);
  // The handler is called even when no message came, with a null cursor, so it can still act on
  // the poll timer and count failed polls.
  auto msg = KD_idtech_read_message(dev);
  base::Cursor in;
  if (msg) in = base::Cursor(msg->bytes());
  const int status = KD_nga_handle_acknak_byte_swipe(msg ? &in : nullptr, dev, "get msr data", &aug.poll_timer,
                                                     &aug.poll_count, kMaxFailedPolls);
  switch (status) {
    case kNext:
      *next = kRequestData;
      return kNext;
    case kWait:
      return kWait;
    case kDone:
      // A card record arrived: the overall wait stops, and the cleared flag keeps the clean-up
      // from sending a disarm.
      KD_op_timeout_stop(dev);
      aug.swipe_armed = false;
      return read_record(dev, in);
    default:
      KD_op_timeout_stop(dev);
      // A reader that fell silent or failed may still be armed: the clean-up disarms it.
      if (dev->result != KD_RESULT_DEVICE_ERROR) aug.swipe_armed = false;
      return kError;
  }
}

// ---- Clean-up ----

int st_request_disarm(KD_dev_t* dev, NextId*) {
  // Nothing armed: the clean-up ends without sending. The flag is cleared before the send, so the
  // disarm is sent once.
  if (!aug_of(dev).swipe_armed) return kDone;
  aug_of(dev).swipe_armed = false;
  return KD_augusta_send_standard_request(dev, "7346500132");
}

int st_receive_disarm(KD_dev_t* dev, NextId*) { return KD_augusta_receive_empty_response(dev, "disarm swipe"); }

// Built once on first use; states 8 and 9 send the disarm and take its ack.
KD_flow_def_t swipe_cleanup() {
  static const auto def = Builder("mag swipe cleanup")
                              .add_state(8, "Request disarm from swipe", st_request_disarm)
                              .add_state(9, "Receive disarm from swipe ack", st_receive_disarm)
                              .build();
  return def;
}

}  // namespace

// States run 1 to 7 in order, except that state 7 sends the flow back to state 6 for each poll;
// the clean-up flow is attached at state 1.
KD_flow_def_t KD_augusta_flow_swipe() {
  static const auto def = Builder("mag swipe")
                              .add_state(1, "Request msr buffer enable", st_request_enable, swipe_cleanup())
                              .add_state(2, "Receive msr buffer enable ack", st_receive_enable)
                              .add_state(3, "Request arm for swipe", st_request_arm)
                              .add_state(4, "Receive arm for swipe ack", st_receive_arm)
                              .add_state(5, "Start polling for msr data", st_start_polling)
                              .add_state(kRequestData, "Request msr data", st_request_data)
                              .add_state(7, "Receive msr data", st_receive_data)
                              .build();
  return def;
}
