// Waiting for the card to be taken out. The terminal is told to report the removal; a card out
// within the first 100 ms ends it quietly. Otherwise "PLEASE REMOVE CARD" shows at 100 ms, the
// first beep sounds at 2000 ms and one more every 500 ms, until the card is out or 90000 ms have
// passed. The replies to the message and the beeps are waited for before the flow ends.
//
// Marks in the store: a beep reply pending (key 30), a display reply pending (key 31), the
// message shown (key 32).
#include "base/state_machine_def.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/tcpx/tcpx.h"
#include "libnorvik/tcpx/tcpx_flows.h"

namespace {

enum State : base::StateId { kRequest = 1, kBeep = 2, kShow = 3, kHandle = 4, kLeftovers = 5 };

constexpr std::uint8_t kWaitRemoval = 12;
constexpr std::uint8_t kStopWaiting = 18;
constexpr std::uint64_t kRemovalTimeoutMs = 90000;
constexpr std::uint64_t kFirstPauseMs = 100;    // before the message
constexpr std::uint64_t kMessagePauseMs = 1900; // from the message to the first beep
constexpr std::uint64_t kBeepPauseMs = 500;
constexpr std::uint64_t kLeftoverTimeoutMs = 300;
constexpr std::string_view kName = "remove card";
constexpr std::string_view kDisplayPrefix = "0040";  // a plain four-line display
constexpr int kDisplayLines = 4;

base::Timer& pause_timer(KD_dev_t* dev) { return KD_tcpx_data(dev)->force_delay_timer; }

bool mark(const KD_dev_t* dev, KD_tcpx_key_t key) { return dev->store.get_bool(key).value_or(false); }

int fail(KD_dev_t* dev, const char* text) {
  KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s", text);
  return kError;
}

// The reply to a beep or to the message: clears its mark. 1 taken, 4 failed, 0 another reply.
int take_reply(KD_dev_t* dev, const KD_tcpx_msg_t& rec) {
  const std::string_view id(rec.id, 2);
  const bool good = rec.byte_b == '0';
  if (id == "5B") {
    dev->store.remove(KD_TCPX_KEY_BEEP_PENDING);
    return good ? kNext : fail(dev, "beep failed");
  }
  if (id == "58") {
    dev->store.remove(KD_TCPX_KEY_DISPLAY_PENDING);
    return good ? kNext : fail(dev, "display failed");
  }
  return 0;
}

int st_request(KD_dev_t* dev, NextId* next) {
  KD_tcpx_add_card_message(dev, KD_TCPX_CARD_CHIP, kWaitRemoval, {});
  KD_op_timeout_start(dev, kRemovalTimeoutMs);
  pause_timer(dev).start(kFirstPauseMs);
  *next = kHandle;
  return kNext;
}

int st_beep(KD_dev_t* dev, NextId* next) {
  KD_tcpx_add_message_str(dev, "5B", "5C");
  dev->store.set_bool(KD_TCPX_KEY_BEEP_PENDING, true);
  *next = kHandle;
  return kNext;
}

int st_show(KD_dev_t* dev, NextId* next) {
  *next = kHandle;
  if (mark(dev, KD_TCPX_KEY_REMOVE_SHOWN)) return kNext;
  base::Buffer payload(kDisplayPrefix);
  KD_tcpx_add_display_message(payload, KD_tcpx_message(dev, KD_MSG_PLEASE_REMOVE_CARD), kDisplayLines);
  KD_tcpx_add_message_buf(dev, "58", payload);
  dev->store.set_bool(KD_TCPX_KEY_DISPLAY_PENDING, true);
  dev->store.set_bool(KD_TCPX_KEY_REMOVE_SHOWN, true);
  KD_emvstatus_update(dev, KD_EMVSTATUS_WAITING_CARD_REMOVAL);
  return kNext;
}

int st_handle(KD_dev_t* dev, NextId* next) {
  for (;;) {
    const KD_tcpx_read_t read = KD_tcpx_get_any_message(dev, kName, KD_tcpx_async_t::queue);
    if (read.failed()) return kError;
    if (!read.has_message()) break;
    const KD_tcpx_msg_t& rec = read.rec;
    if (rec.kind == KD_TCPX_MSG_CARD) {
      if (rec.byte_a != KD_TCPX_CARD_CHIP || rec.byte_b != 0) return fail(dev, "remove card failed");
      // The card is out. Only now is the removal wait over: the replies still due get 300 ms.
      pause_timer(dev).stop();
      KD_op_timeout_start(dev, kLeftoverTimeoutMs);
      KD_emvstatus_update(dev, KD_EMVSTATUS_IDLE);
      *next = kLeftovers;
      return kNext;
    }
    const int r = rec.kind == KD_TCPX_MSG_GENERIC ? take_reply(dev, rec) : 0;
    if (r == kError) return kError;
    if (r == 0) return fail(dev, "remove card failed: received incorrect message response");
  }
  if (pause_timer(dev).running()) return kWait;
  const bool shown = mark(dev, KD_TCPX_KEY_REMOVE_SHOWN);
  pause_timer(dev).start(shown ? kBeepPauseMs : kMessagePauseMs);
  *next = shown ? kBeep : kShow;
  return kNext;
}

int st_leftovers(KD_dev_t* dev, NextId*) {
  while (mark(dev, KD_TCPX_KEY_BEEP_PENDING) || mark(dev, KD_TCPX_KEY_DISPLAY_PENDING)) {
    const KD_tcpx_read_t read = KD_tcpx_get_any_message(dev, kName, KD_tcpx_async_t::queue);
    if (read.failed()) return kError;
    if (!read.has_message()) return kWait;
    const KD_tcpx_msg_t& rec = read.rec;
    const int r = rec.kind == KD_TCPX_MSG_GENERIC ? take_reply(dev, rec) : 0;
    if (r == kError) return kError;
    if (r == 0) return fail(dev, "remove card failed: received incorrect message response");
  }
  KD_op_timeout_stop(dev);
  return kNext;
}

// ---- Clean-up: the terminal stops waiting for the removal ----

int st_stop_request(KD_dev_t* dev, int, NextId*) {
  pause_timer(dev).stop();
  KD_tcpx_add_card_message(dev, KD_TCPX_CARD_CHIP, kStopWaiting, {});
  KD_op_timeout_start(dev, KD_TCPX_TIMEOUT_MS);
  return kNext;
}

// Replies to a beep or the message may still come ahead of the stop's: they are passed over.
int st_stop_receive(KD_dev_t* dev, int, NextId*) {
  for (;;) {
    const KD_tcpx_read_t read = KD_tcpx_get_any_message(dev, "cancel remove card", KD_tcpx_async_t::queue);
    if (read.failed()) return kError;
    if (!read.has_message()) return kWait;
    const KD_tcpx_msg_t& rec = read.rec;
    const std::string_view id(rec.id, 2);
    if (rec.kind == KD_TCPX_MSG_GENERIC && (id == "5B" || id == "58")) continue;
    if (rec.kind == KD_TCPX_MSG_CARD && rec.byte_a == KD_TCPX_CARD_CHIP && rec.byte_b == 0) {
      KD_op_timeout_stop(dev);
      return kNext;
    }
    return fail(dev, "cancel remove card failed");
  }
}

KD_flow_def_t cleanup() {
  static const auto def = Builder("cleanup")
                              .add_state(1, "Requesting cancel of wait for card removal", st_stop_request)
                              .add_state(2, "Receiving cancel of wait for card removal", st_stop_receive)
                              .build();
  return def;
}

}  // namespace

KD_flow_def_t KD_tcpx_flow_remove_card() {
  static const auto def = Builder("remove card")
                              .add_state(kRequest, "Requesting card removal", st_request, cleanup())
                              .add_state(kBeep, "Requesting beep", st_beep)
                              .add_state(kShow, "Displaying remove card message", st_show)
                              .add_state(kHandle, "Handling remove card / beep / display responses", st_handle)
                              .add_state(kLeftovers, "Handling any leftover beep / display responses", st_leftovers)
                              .build();
  return def;
}
