// The reader's two LEDs: the chip slot's bezel LED (on, blinking, off) and the stripe reader's
// LED (taken over by the host or given back to the reader). Each command but the bezel LED off
// without delay is followed by a wait on the poll timer, so the reader has time to act on it.

#include "libnorvik/augusta/augusta.h"
#include "libnorvik/core/kd_flow.h"

namespace {

// Wait given to every LED command before its flow moves on; it is also the delayed off wait when
// the store holds no KD_AUGUSTA_KEY_LED_OFF_MS value.
constexpr std::uint64_t kProcessingMs = 50;

// The poll timer is started before the request goes out, so the wait is counted from the send.
// State 12 (st_wait_processing) later reads the same timer, and the send's own status is what the
// state returns.
int send_after_timer(KD_dev_t* dev, std::string_view command, std::uint64_t wait_ms) {
  KD_augusta(dev)->poll_timer.start(wait_ms);
  return KD_augusta_send_standard_request(dev, command);
}

// Returns kWait, keeping the flow on this state, while the timer started by the matching send
// runs; once it has run out the flow goes on.
int st_wait_processing(KD_dev_t* dev, NextId*) { return KD_augusta(dev)->poll_timer.running() ? kWait : kNext; }

int st_send_icc_on(KD_dev_t* dev, NextId*) { return send_after_timer(dev, "72462001", kProcessingMs); }
int st_receive_icc_on(KD_dev_t* dev, NextId*) {
  return KD_augusta_receive_empty_response(dev, "receive icc led on ack");
}
int st_send_icc_blink(KD_dev_t* dev, NextId*) { return send_after_timer(dev, "7246200201F4", kProcessingMs); }
int st_receive_icc_blink(KD_dev_t* dev, NextId*) {
  return KD_augusta_receive_empty_response(dev, "receive icc led blink ack");
}
int st_send_icc_off_delayed(KD_dev_t* dev, NextId*) {
  // The wait comes from KD_AUGUSTA_KEY_LED_OFF_MS when the store holds it; the remove card flow
  // sets it to 500 ms. Otherwise the wait is 50 ms.
  return send_after_timer(dev, "724620000000", dev->store.get_uint(KD_AUGUSTA_KEY_LED_OFF_MS).value_or(kProcessingMs));
}
// Same command as the delayed off, but no timer is started, because the flow without delay has no
// wait state to read it.
int st_send_icc_off(KD_dev_t* dev, NextId*) { return KD_augusta_send_standard_request(dev, "724620000000"); }
int st_receive_icc_off(KD_dev_t* dev, NextId*) {
  return KD_augusta_receive_empty_response(dev, "receive icc led off ack");
}
int st_send_msr_take(KD_dev_t* dev, NextId*) {
  // Differs from the release command in one byte only ("...0801..." against "...0800...").
  return send_after_timer(dev, "78530111080101000000000000", kProcessingMs);
}
int st_receive_msr_take(KD_dev_t* dev, NextId*) {
  return KD_augusta_receive_empty_response(dev, "receive take control of MSR LED ack");
}
int st_send_msr_release(KD_dev_t* dev, NextId*) {
  return send_after_timer(dev, "78530111080001000000000000", kProcessingMs);
}
int st_receive_msr_release(KD_dev_t* dev, NextId*) {
  return KD_augusta_receive_empty_response(dev, "receive release control of MSR LED ack");
}

// Description shared by every LED flow's wait state, which is state 12 in each of them.
constexpr std::string_view kWaiting = "Waiting to allow time for processing";

}  // namespace

// Send, ack, then the timed wait. Each definition is built once on the first call and kept in a
// function-local static.
KD_flow_def_t KD_augusta_flow_icc_led_on() {
  static const auto def = Builder("ICC bezel LED: ON")
                              .add_state(6, "Sending ICC bezel LED on command", st_send_icc_on)
                              .add_state(7, "Receiving ICC bezel LED on ACK", st_receive_icc_on)
                              .add_state(12, kWaiting, st_wait_processing)
                              .build();
  return def;
}

KD_flow_def_t KD_augusta_flow_icc_led_blink() {
  static const auto def = Builder("ICC bezel LED: BLINK")
                              .add_state(4, "Sending ICC bezel LED blink command", st_send_icc_blink)
                              .add_state(5, "Receiving ICC bezel LED blink ACK", st_receive_icc_blink)
                              .add_state(12, kWaiting, st_wait_processing)
                              .build();
  return def;
}

// Both variants are built once. The send states are numbered 1 and 2 so each variant's send can be
// told apart, and only the delayed variant has the wait state 12.
KD_flow_def_t KD_augusta_flow_icc_led_off(bool delay) {
  static const auto delayed = Builder("ICC bezel LED: OFF")
                                  .add_state(1, "Turning off ICC bezel LED", st_send_icc_off_delayed)
                                  .add_state(3, "Receiving ICC bezel off ACK", st_receive_icc_off)
                                  .add_state(12, kWaiting, st_wait_processing)
                                  .build();
  static const auto at_once = Builder("ICC bezel LED: OFF")
                                  .add_state(2, "Turning off ICC bezel LED", st_send_icc_off)
                                  .add_state(3, "Receiving ICC bezel off ACK", st_receive_icc_off)
                                  .build();
  return delay ? delayed : at_once;
}

KD_flow_def_t KD_augusta_flow_msr_led_take() {
  static const auto def = Builder("Take control of MSR LED")
                              .add_state(8, "Sending MSR LED get control request", st_send_msr_take)
                              .add_state(9, "Receiving MSR LED get control ack", st_receive_msr_take)
                              .add_state(12, kWaiting, st_wait_processing)
                              .build();
  return def;
}

KD_flow_def_t KD_augusta_flow_msr_led_release() {
  static const auto def = Builder("Release control of MSR LED")
                              .add_state(10, "Sending MSR LED release control request", st_send_msr_release)
                              .add_state(11, "Receiving MSR LED release control ack", st_receive_msr_release)
                              .add_state(12, kWaiting, st_wait_processing)
                              .build();
  return def;
}
