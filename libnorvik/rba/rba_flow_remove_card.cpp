// "Remove card" asks whether a card is in the reader and, when one is, resets the terminal and
// waits for the card to go; "Remove card wait" is that wait: it asks again and again until the
// reader is empty, 150 s at most, pausing kRemovalPollMs between a reply and the next question
// (asked again at once, a terminal that answers at once would be asked as fast as the line
// goes). The payment's EMV-status callback hears 2 (waiting for card removal) while a card is
// there and 0 once it is gone.
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/rba/rba_builders.h"
#include "libnorvik/rba/rba_replies.h"
#include "libnorvik/rba/rba_steps.h"

#include <string>

namespace {

using namespace rba;

constexpr char kCardInserted = 'I';
constexpr std::uint64_t kRemovalPollMs = 250;
// The states of the removal wait: ask, pause while the card is in, end once it is out.
constexpr base::StateId kAskAgain = 2;
constexpr base::StateId kPause = 4;
constexpr base::StateId kRemoved = 5;
constexpr const char* kChecking = "Checking if card is inserted";

const std::string kCardStatusRequest = std::string("33.01.0000") + std::string(4, kFs);

int st_start(KD_dev_t* dev, std::uint64_t timeout_ms) {
  KD_messaging_clear_pending_messages(dev);
  KD_op_timeout_start(dev, timeout_ms);
  return kNext;
}

int st_start_check(KD_dev_t* dev, NextId*) { return st_start(dev, kRequestMs); }
int st_start_wait(KD_dev_t* dev, NextId*) { return st_start(dev, kCardRemovalMs); }

int st_ask(KD_dev_t* dev, NextId*) {
  KD_dev_rba_send(dev, kCardStatusRequest);
  return kNext;
}

// A reply too short to hold the flag is taken as a card in the reader: the wait that follows
// asks again rather than leaving a card behind unnoticed.
int st_check(KD_dev_t* dev, NextId*) {
  const std::optional<KD_rba_msg_t> reply = take_reply(dev, kIdEmv);
  if (!reply) return kWait;
  const std::optional<char> flag = KD_rba_card_flag(reply->body());
  if (!flag || *flag == kCardInserted) {
    KD_emvstatus_update(dev, KD_EMVSTATUS_WAITING_CARD_REMOVAL);
    return kNext;
  }
  KD_emvstatus_update(dev, KD_EMVSTATUS_IDLE);
  return kDone;
}

int st_wait_check(KD_dev_t* dev, NextId* next) {
  const std::optional<KD_rba_msg_t> reply = KD_dev_rba_get_response(dev, kIdEmv).message;
  if (!reply) return kWait;
  if (KD_rba_card_flag(reply->body()) == kCardInserted) {
    KD_emvstatus_update(dev, KD_EMVSTATUS_WAITING_CARD_REMOVAL);
    *next = kPause;
  } else {
    *next = kRemoved;
  }
  return kNext;
}

// The pause before asking again; a message that cuts it short does not end it.
int st_pause(KD_dev_t* dev, NextId* next) {
  if (KD_op_delay(dev, kRemovalPollMs) != 0) return kWait;
  if (!dev->delay_fired) return KD_op_delay(dev, kRemovalPollMs) != 0 ? kWait : kNext;
  *next = kAskAgain;
  return kNext;
}

int st_removed(KD_dev_t* dev, NextId*) {
  KD_op_timeout_stop(dev);
  KD_emvstatus_update(dev, KD_EMVSTATUS_IDLE);
  return kNext;
}

}  // namespace

KD_flow_def_t KD_dev_rba_flow_remove_card() {
  static const KD_flow_def_t def = Builder("Remove card", 0, kFlagDefault)
                                       .add_state(1, kChecking, st_start_check)
                                       .add_state(2, kChecking, st_ask)
                                       .add_state(3, kChecking, st_check)
                                       .add_sub_machine(4, "Issuing reset", KD_dev_rba_flow_reset_force())
                                       .add_sub_machine(5, "Waiting for card removal", KD_dev_rba_flow_remove_card_check())
                                       .build();
  return def;
}

KD_flow_def_t KD_dev_rba_flow_remove_card_check() {
  static const KD_flow_def_t def = Builder("Remove card wait", 0, kFlagDefault)
                                       .add_state(1, kChecking, st_start_wait)
                                       .add_state(kAskAgain, kChecking, st_ask)
                                       .add_state(3, kChecking, st_wait_check)
                                       .add_state(kPause, kChecking, st_pause)
                                       .add_state(kRemoved, kChecking, st_removed)
                                       .build();
  return def;
}
