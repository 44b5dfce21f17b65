// Waiting for the card to be taken out of the chip slot, the bezel LED blinking meanwhile. The
// slot is asked at most every 500 ms; a status check that fails counts as a card still there
// until three fail in a row.

#include "libnorvik/augusta/augusta.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"

#include <optional>
#include <string>

namespace {

constexpr std::uint64_t kPollMs = 500;
// Operation timeout for the whole polling phase, started in st_start_polling and stopped once the
// slot is empty.
constexpr std::uint64_t kRemovalMs = 150000;
constexpr std::uint32_t kMaxFailedChecks = 3;
constexpr std::uint64_t kLedOffDelayMs = 500;
// Bit of the status reply's first byte that marks a card in the slot.
constexpr std::uint8_t kCardSeated = 0x02;
// The state st_check jumps back to while the card is still seated.
constexpr base::StateId kRequestStatus = 5;

using Recorded = KD_idtech_recorded_t;

// A running poll timer means the previous period has not ended, so the state waits. This keeps
// requests at least 500 ms apart, and the same timer bounds the wait for the reply in
// check_status.
int st_request_status(KD_dev_t* dev, NextId*) {
  base::Timer& poll = aug_of(dev).poll_timer;
  if (poll.running()) return kWait;
  poll.start(kPollMs);
  return KD_augusta_send_request(dev, "724624", 0, kPollMs, 0);
}

enum class Slot { empty, seated, failed, waiting };

// One status check. A reply that does not come within the poll period is a failed check too.
Slot check_status(KD_dev_t* dev) {
  KD_augusta_t& aug = aug_of(dev);
  // Snapshot of the recorded error, so that a failed check still within the limit can be undone.
  const Recorded before(dev);
  KD_augusta_reply_t reply;
  int status = KD_augusta_receive_reply(dev, "icc status check response", {}, reply);
  // kWait while the timer runs means the reply may still come; once the period has ended it counts
  // as a failed check.
  if (status == kWait) {
    if (aug.poll_timer.running()) return Slot::waiting;
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "icc status check response failed: no response from device");
    status = kError;
  }
  if (status == kNext) {
    base::Cursor in = reply.cursor();
    const auto byte = in.read_byte();
    // A reply without a status byte fails at once and does not count towards the three failures.
    if (!byte) {
      KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "icc status check - invalid response message");
      return Slot::failed;
    }
    // A valid reply resets the run of failed checks.
    aug.poll_count = 0;
    const bool seated = (*byte & kCardSeated) != 0;
    KD_dev_log(dev, KD_LOG_DEBUG, "card seated: %s", seated ? "yes" : "no");
    if (seated) return Slot::seated;
    KD_op_timeout_stop(dev);
    aug.poll_timer.stop();
    return Slot::empty;
  }
  // Example: with poll_count at 0, the first failure makes it 1 and the second 2; both restore the
  // snapshot and count as seated. The third makes it 3, which is not below 3, so it is a failure.
  if (++aug.poll_count < kMaxFailedChecks) {
    before.restore(dev);
    return Slot::seated;
  }
  return Slot::failed;
}

// An empty slot at the first check ends the whole flow with kDone: no blinking and no LED off.
int st_initial_check(KD_dev_t* dev, NextId*) {
  switch (check_status(dev)) {
    case Slot::empty:
      return kDone;
    case Slot::seated:
      return kNext;
    case Slot::waiting:
      return kWait;
    default:
      return kError;
  }
}

int st_start_polling(KD_dev_t* dev, NextId*) {
  aug_of(dev).poll_count = 0;
  KD_op_timeout_start(dev, kRemovalMs);
  return kNext;
}

// A seated card loops back to the status request at state 5; an empty slot goes on to state 7 to
// turn the LED off.
int st_check(KD_dev_t* dev, NextId* next) {
  switch (check_status(dev)) {
    case Slot::empty:
      return kNext;
    case Slot::seated:
      *next = kRequestStatus;
      return kNext;
    case Slot::waiting:
      return kWait;
    default:
      return kError;
  }
}

// Runs before the LED off sub-machine and sets its delayed off wait to 500 ms; returning true lets
// the sub-machine start.
bool pre_led_off(KD_dev_t* dev, int*, NextId*) {
  dev->store.set_uint(KD_AUGUSTA_KEY_LED_OFF_MS, kLedOffDelayMs);
  return true;
}

// A one-state flow that turns the bezel LED off with the 500 ms delay; it is passed as the last
// argument of the blink sub-machine.
KD_flow_def_t blink_cleanup() {
  static const auto def =
      Builder("remove card cleanup")
          .add_sub_machine(1, "Turning off ICC bezel LED", KD_augusta_flow_icc_led_off(true), pre_led_off)
          .build();
  return def;
}

}  // namespace

// Check once, start the removal timeout, set the LED blinking, poll states 5 and 6 until the slot
// is empty, then turn the LED off with the delay.
KD_flow_def_t KD_augusta_flow_remove_card() {
  static const auto def =
      Builder("remove card")
          .add_state(1, "Initial request card insert status", st_request_status)
          .add_state(2, "Initial receive card insert status", st_initial_check)
          .add_state(3, "Start polling for card insert status", st_start_polling)
          .add_sub_machine(4, "ICC bezel LED: BLINK", KD_augusta_flow_icc_led_blink(), nullptr, nullptr,
                           blink_cleanup())
          .add_state(kRequestStatus, "Request card insert status", st_request_status)
          .add_state(6, "Receive card insert status", st_check)
          .add_sub_machine(7, "Turning off ICC bezel LED", KD_augusta_flow_icc_led_off(true), pre_led_off)
          .build();
  return def;
}
