// Card entry on the dip reader: the swipe (the stripe is read as the card goes in and out), the
// wait for the card with its prompt and status polls, and the wait for the card to be taken out.

#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/idtech/idtech_msr.h"
#include "libnorvik/spectrum_pro/spectrum_pro.h"

#include <optional>
#include <string>

namespace {

constexpr std::string_view kReaderStatus = "764625";
constexpr std::string_view kCardData = "764630";

constexpr std::uint64_t kPollMs = 500;
constexpr std::uint32_t kMaxPollMisses = 2;
constexpr std::uint64_t kRemovalMs = 150000;
constexpr std::uint64_t kFirstRemovalBeepMs = 3000;
constexpr std::uint64_t kRemovalBeepMs = 500;

// States of the insert wait that the key handling jumps to.
constexpr base::StateId kListenAgain = 6;
constexpr base::StateId kStartListening = 7;
constexpr base::StateId kRepoll = 8;
// The state of the insert wait's cleanup that an ending without error or cancel skips to.
constexpr base::StateId kCleanupDisablePassthrough = 17;
// The state of the removal wait that polls the reader.
constexpr base::StateId kRemovalPoll = 5;

// The PIN pad stopped listening (a final key or its key time-out): it is asked to listen again.
bool must_listen_again(KD_dev_t* dev) {
  // False without a connected PIN pad; a missing listening key counts as not listening, so the pad
  // is asked to listen again.
  return sp_of(dev).pinpad_connected && !dev->store.get_bool(KD_SP_KEY_LISTENING).value_or(false);
}

// ---- Key presses during the insert wait ----

enum class Drain { none, reply, cancel };

// Goes through what came in. Key presses are noted; Cancel ends the wait (everything else that
// came is dropped). In the reply state the first message that is not a key press is the reply,
// elsewhere such a message is unexpected and dropped with `unexpected` logged.
Drain drain(KD_dev_t* dev, const char* unexpected, std::optional<base::Buffer>* reply) {
  // Messages are taken one at a time and checked for a key press before anything else.
  while (auto msg = KD_idtech_read_message(dev)) {
    const int button = KD_spectrum_pro_button_from_peek(msg->bytes());
    if (button == KD_SP_BUTTON_CANCEL) {
      // Dropping the listening key and the unread bytes leaves nothing behind for the next listen.
      dev->store.remove(KD_SP_KEY_LISTENING);
      dev->read_buf.clear();
      KD_idtech_log_error(dev, KD_RESULT_CANCEL, "Canceled");
      return Drain::cancel;
    }
    if (button != KD_SP_BUTTON_NONE) {
      KD_spectrum_pro_note_button(dev, button);
    } else if (reply != nullptr) {
      *reply = std::move(msg);
      return Drain::reply;
    } else {
      KD_dev_log(dev, KD_LOG_WARN, "%s", unexpected);
    }
  }
  return Drain::none;
}

using Recorded = KD_idtech_recorded_t;

// ---- Insert wait ----

int st_setup_polling(KD_dev_t* dev, NextId* next) {
  // A negative card wait falls back to the default, and zero starts no timeout, so the wait then
  // ends only on a seated card, a cancel or three missed polls.
  std::int64_t wait = dev->store.get_int(KD_SP_KEY_CARD_WAIT).value_or(KD_CARD_WAIT_DEFAULT_MS);
  if (wait < 0) wait = KD_CARD_WAIT_DEFAULT_MS;
  // Misses from an earlier wait do not count against this one.
  sp_of(dev).poll_misses = 0;
  if (wait > 0) KD_op_timeout_start(dev, static_cast<std::uint64_t>(wait));
  *next = kStartListening;
  return kNext;
}

int st_wait_repoll(KD_dev_t* dev, NextId* next) {
  if (drain(dev, "Unexpected message received while waiting for repoll.", nullptr) == Drain::cancel) return kError;
  if (must_listen_again(dev)) {
    *next = kListenAgain;
    return kNext;
  }
  base::Timer& poll = sp_of(dev).poll_timer;
  // Once the previous poll period has run out, the timer restarts and the next state sends the
  // status request. The running timer is also the deadline for its reply: st_receive_insert_status
  // counts a miss once it has stopped.
  if (poll.running()) return kWait;
  poll.start(kPollMs);
  return kNext;
}

int st_request_insert_status(KD_dev_t* dev, NextId* next) {
  if (drain(dev, "Unexpected message received while requesting card data.", nullptr) == Drain::cancel) return kError;
  if (must_listen_again(dev)) {
    *next = kListenAgain;
    return kNext;
  }
  // One try per poll period, and the card wait's own timeout keeps running.
  return KD_spectrum_pro_send_standard_request_ex(dev, kReaderStatus, {}, 0, 0, 0);
}

// A poll without a usable answer: counted, and the third in a row ends the wait.
int poll_missed(KD_dev_t* dev, NextId* next, const Recorded* recorded) {
  KD_spectrum_pro_t& sp = sp_of(dev);
  // Worked count: misses go 0→1 and 1→2 and the poll is retried; 2→3 is over kMaxPollMisses and
  // ends the wait.
  if (++sp.poll_misses > kMaxPollMisses) {
    // A reply that failed its ack handling has already logged its own error, so only a silent
    // time-out logs one here.
    if (recorded == nullptr) KD_idtech_log_error(dev, KD_RESULT_TIMEOUT, "No response from device");
    return kError;
  }
  // On a retry, the store is set back to its state before the bad reply, so the failed handling
  // leaves no trace.
  if (recorded != nullptr) recorded->restore(dev);
  *next = must_listen_again(dev) ? kListenAgain : kRepoll;
  return kNext;
}

int st_receive_insert_status(KD_dev_t* dev, NextId* next) {
  // The poll period ended with no reply: a miss with nothing to restore.
  if (!sp_of(dev).poll_timer.running()) return poll_missed(dev, next, nullptr);
  for (;;) {
    std::optional<base::Buffer> msg;
    // Because a reply pointer is given, the empty unexpected-text is never logged.
    const Drain got = drain(dev, "", &msg);
    if (got == Drain::cancel) return kError;
    // No reply yet: the state runs again while the poll timer keeps running.
    if (got == Drain::none) return kWait;
    // This snapshot is taken per reply, so poll_missed can undo just this message's effects.
    const Recorded before(dev);
    base::Cursor in(msg->bytes());
    const int status = KD_nga_handle_acknak_byte_ext(&in, dev, "reader_status", sp_of(dev).messenger.get(), {}, {},
                                                     nullptr);
    if (status == kWait) continue;  // a notice ahead of the reply
    if (status != kNext) return poll_missed(dev, next, &before);
    std::string error;
    // The seated flag checked below is read from the store after this parse.
    const KD_result_t parsed = KD_spectrum_pro_parse_reader_status(dev, in, error);
    if (parsed != KD_RESULT_SUCCESS) {
      KD_idtech_log_error(dev, parsed, "reader_status failed: %s", error.c_str());
      return kError;
    }
    // A good answer clears the count, so only consecutive misses end the wait.
    sp_of(dev).poll_misses = 0;
    if (dev->store.get_bool(KD_SP_KEY_CARD_SEATED).value_or(false)) {
      // The card is in: the card-wait timeout stops and the whole insert flow finishes.
      KD_op_timeout_stop(dev);
      return kDone;
    }
    *next = must_listen_again(dev) ? kListenAgain : kRepoll;
    return kNext;
  }
}

int st_check_error_or_cancel(KD_dev_t*, int reason, NextId* next) {
  // An ordinary end skips the fail/cancel beep of state 16. An error or cancel goes through it
  // before passthrough is disabled.
  if (reason == kReasonEnd) *next = kCleanupDisablePassthrough;
  return kNext;
}

KD_flow_def_t insert_cleanup() {
  const auto pinpad = KD_spectrum_pro_allow_if_pinpad;
  // Every PIN pad step is skipped when no PIN pad is connected, leaving only the error check.
  return Builder("cleanup")
      .add_sub_machine(11, "Cleanup button press delay", KD_spectrum_pro_flow_fkey_press_delay(), pinpad)
      .add_sub_machine(12, "Enable pinpad passthrough", KD_spectrum_pro_flow_enable_passthrough(), pinpad)
      .add_sub_machine(13, "Cleanup stop listening", KD_spectrum_pro_flow_stop_listening_in_passthrough(), pinpad)
      .add_sub_machine(14, "Cleanup enable beeper", KD_spectrum_pro_flow_enable_beeper_in_passthrough(), pinpad)
      .add_state(15, "Check for error or cancel", st_check_error_or_cancel)
      .add_sub_machine(16, "Play fail/cancel beep", KD_spectrum_pro_flow_triple_beep_in_passthrough(), pinpad)
      .add_sub_machine(kCleanupDisablePassthrough, "Disable pinpad passthrough",
                       KD_spectrum_pro_flow_disable_passthrough(), pinpad)
      .build();
}

// ---- Removal ----

bool pre_remove_message(KD_dev_t* dev, int* status, NextId*) {
  // Without a PIN pad there is no screen: the sub machine is skipped and the flow moves on.
  if (!sp_of(dev).pinpad_connected) {
    *status = kNext;
    return false;
  }
  if (KD_spectrum_pro_set_message_lines(dev, KD_MSG_PLEASE_REMOVE_CARD, "MSG_REMOVEICC")) return true;
  *status = kError;
  return false;
}

// The first beep once the card had a few seconds to come out, then one each poll.
bool pre_removal_beep(KD_dev_t* dev, int* status, NextId*) {
  const KD_spectrum_pro_t& sp = sp_of(dev);
  // Worked example: the overall timer starts at 150000 ms, so the beep is skipped while more than
  // 147000 ms remain, for the first 3 s. After that, every loop back to the beep state plays it.
  if (!sp.pinpad_connected || sp.overall_timer.remaining_ms() > kRemovalMs - kFirstRemovalBeepMs) {
    *status = kNext;
    return false;
  }
  dev->store.set_uint(KD_SP_KEY_BEEP_MS, kRemovalBeepMs);
  return true;
}

int st_start_removal(KD_dev_t* dev, NextId* next) {
  // A stopped poll timer makes st_next_removal_poll send its first poll at once instead of waiting
  // out an old period.
  sp_of(dev).poll_timer.stop();
  sp_of(dev).overall_timer.start(kRemovalMs);
  *next = kRemovalPoll;
  return kNext;
}

int st_next_removal_poll(KD_dev_t* dev, NextId*) {
  KD_spectrum_pro_t& sp = sp_of(dev);
  // The removal time-out ends the flow with kDone, not an error; the card is only reported as
  // still in.
  if (!sp.overall_timer.running()) {
    KD_dev_log(dev, KD_LOG_WARN, "TIME OUT while waiting for card removal. Card still in device.");
    sp.poll_timer.stop();
    return kDone;
  }
  if (sp.poll_timer.running()) return kWait;
  sp.poll_timer.start(kPollMs);
  return kNext;
}

int process_removal_status(KD_dev_t* dev, NextId* next, base::StateId card_still_in) {
  // A card that is either seated or merely inserted keeps the removal loop going.
  const bool seated = dev->store.get_bool(KD_SP_KEY_CARD_SEATED).value_or(false);
  const bool inserted = dev->store.get_bool(KD_SP_KEY_CARD_INSERTED).value_or(false);
  if (seated || inserted) {
    *next = card_still_in;
    return kNext;
  }
  // Card out: both timers stop, and kNext goes on to clearing the PIN pad display.
  sp_of(dev).poll_timer.stop();
  sp_of(dev).overall_timer.stop();
  return kNext;
}

// State 3 is the short form's beep and state 4 the full form's prompt, the ones removal_def adds
// for each form.
int st_process_removal_short(KD_dev_t* dev, NextId* next) { return process_removal_status(dev, next, 3); }
int st_process_removal_full(KD_dev_t* dev, NextId* next) { return process_removal_status(dev, next, 4); }

KD_flow_def_t removal_prompt() {
  Builder b("remove card", 0, kFlagDefaultWithCleanup);
  KD_spectrum_pro_add_passthrough_subm(b, 9, 12);
  return b
      .add_sub_machine(10, "Displaying remove card message", KD_spectrum_pro_flow_message_display_in_passthrough(),
                       pre_remove_message)
      .add_sub_machine(11, "Pinpad beep", KD_spectrum_pro_flow_single_beep_in_passthrough(), pre_removal_beep)
      .build();
}

KD_flow_def_t removal_def(bool full) {
  Builder b("remove card");
  // The short form shows the remove message once, outside passthrough. The full form shows it
  // inside removal_prompt on every loop.
  if (!full) {
    b.add_sub_machine(1, "Displaying remove card message", KD_spectrum_pro_flow_message_display(),
                      pre_remove_message);
  }
  b.add_state(2, "Start overall timer for removal", st_start_removal);
  if (full) {
    // The full form's prompt runs only with a PIN pad connected.
    b.add_sub_machine(4, "Display message and beep", removal_prompt(), KD_spectrum_pro_allow_if_pinpad);
  } else {
    b.add_sub_machine(3, "Pinpad beep", KD_spectrum_pro_flow_single_beep(), pre_removal_beep);
  }
  return b.add_state(kRemovalPoll, "Start next card insert status poll", st_next_removal_poll)
      .add_sub_machine(6, "Check card insert status", KD_spectrum_pro_flow_reader_status())
      .add_state(7, "Processing status result", full ? st_process_removal_full : st_process_removal_short)
      .add_sub_machine(8, "Clearing pinpad display", KD_spectrum_pro_flow_message_clear(),
                       KD_spectrum_pro_allow_if_pinpad)
      .build();
}

// ---- Swipe ----

bool pre_insert_prompt(KD_dev_t* dev, int* status, NextId*) {
  if (KD_spectrum_pro_set_insert_prompt_lines(dev)) return true;
  *status = kError;
  return false;
}

bool pre_wait_removal(KD_dev_t* dev, int*, NextId*) {
  // The status changes before the removal wait, and the sub machine always runs.
  KD_emvstatus_update(dev, KD_EMVSTATUS_WAITING_CARD_REMOVAL);
  return true;
}

// The reader's held card data is cleared before the card goes in and out, so the data read
// afterwards belongs to this card.
int st_request_card_clear(KD_dev_t* dev, NextId*) { return KD_spectrum_pro_send_standard_request(dev, kCardData); }

// Whatever the reader held before this card goes: the expected "no data" NAKs are fine.
int st_receive_card_clear(KD_dev_t* dev, NextId*) {
  while (auto msg = KD_idtech_read_message(dev)) {
    base::Cursor in(msg->bytes());
    const int status = KD_nga_ignore_swipe_response(&in, dev, "card data clear", sp_of(dev).messenger.get());
    // Notices ahead of the reply are skipped; the first real reply stops the wait, and its status
    // is the state's result.
    if (status == kWait) continue;
    KD_spectrum_pro_stop_waiting(dev);
    return status;
  }
  return kWait;
}

int st_request_card_data(KD_dev_t* dev, NextId*) {
  return KD_spectrum_pro_send_standard_request_ex(dev, kCardData, {}, 4, 500, 2500);
}

int st_receive_card_data(KD_dev_t* dev, NextId*) {
  constexpr const char* kName = "get card data";
  for (;;) {
    auto msg = KD_idtech_read_message(dev);
    if (!msg) return kWait;
    base::Cursor in(msg->bytes());
    const int status = KD_nga_handle_swipe_response(&in, dev, kName, sp_of(dev).messenger.get());
    // Notices ahead of the reply are skipped without ending the wait.
    if (status == kWait) continue;
    KD_spectrum_pro_stop_waiting(dev);
    if (status != kNext) return status;
    in.skip(1);  // the record type
    const char* error = nullptr;
    KD_idtech_msr_t outcome;
    // The stripe record is decoded into outcome, including its encryption scheme and fallback
    // flag.
    const KD_result_t read = KD_idtech_read_msr(dev, &sp_of(dev).info, in, &error, &outcome);
    if (read != KD_RESULT_SUCCESS) {
      KD_idtech_log_error(dev, read, "%s failed: %s", kName, error != nullptr ? error : "");
      return kError;
    }
    const std::string_view scheme = KD_idtech_e2e_to_string(outcome.scheme);
    // Only the KD_IDTECH_E2E_VEXORA scheme is accepted; any other scheme fails the swipe.
    if (outcome.scheme != KD_IDTECH_E2E_VEXORA) {
      // Card data the operation will not use does not go back with its failure.
      KD_dev_results(dev).remove("e_trackdata");
      KD_dev_results(dev).remove("e_id");
      KD_idtech_log_error(dev, KD_RESULT_UNSUPPORTEDCARD, "%s failed: unsupported encryption type '%.*s'", kName,
                          static_cast<int>(scheme.size()), scheme.data());
      return kError;
    }
    // The scheme's name and the fallback flag are stored for the steps after the swipe.
    dev->store.set_text(KD_SP_KEY_SCHEME, scheme);
    dev->store.set_bool(KD_SP_KEY_FALLBACK, outcome.fallback);
    return kNext;
  }
}

}  // namespace

KD_flow_def_t KD_spectrum_pro_flow_insert_poll() {
  // The definition is built once, on the first call; later calls return the same one.
  static const auto def = [] {
    const auto pinpad = KD_spectrum_pro_allow_if_pinpad;
    // Passthrough is on only while the prompt is shown and the beeper turned off. insert_cleanup,
    // attached to the prompt step, restores the PIN pad however the wait ends.
    return Builder("display message and wait for card insert", 0, kFlagDefaultWithCleanup)
        .add_sub_machine(1, "Enable pinpad passthrough", KD_spectrum_pro_flow_enable_passthrough(), pinpad)
        .add_sub_machine(2, "Displaying insert prompt message", KD_spectrum_pro_flow_message_display_in_passthrough(),
                         pinpad, nullptr, insert_cleanup())
        .add_sub_machine(3, "Disable beeper", KD_spectrum_pro_flow_disable_beeper_in_passthrough(), pinpad)
        .add_sub_machine(4, "Disable pinpad passthrough", KD_spectrum_pro_flow_disable_passthrough(), pinpad)
        .add_state(5, "Setting up for insert card status polling", st_setup_polling)
        .add_sub_machine(kListenAgain, "Delaying until device ready to start listening",
                         KD_spectrum_pro_flow_fkey_press_delay(), pinpad)
        .add_sub_machine(kStartListening, "Start listening for function key",
                         KD_spectrum_pro_flow_start_listening_fkey(), pinpad)
        .add_state(kRepoll, "Waiting for repoll / cancel", st_wait_repoll)
        .add_state(9, "Requesting card insert status", st_request_insert_status)
        .add_state(10, "Receiving card insert status", st_receive_insert_status)
        .build();
  }();
  return def;
}

KD_flow_def_t KD_spectrum_pro_flow_remove_card(bool full) {
  // Both forms are built together on the first call, whichever form was asked for.
  static const auto short_form = removal_def(false);
  static const auto full_form = removal_def(true);
  return full ? full_form : short_form;
}

KD_flow_def_t KD_spectrum_pro_flow_swipe() {
  // The order follows the swipe: wait for the card in, clear old data, wait for the card out, then
  // fetch what the stripe gave.
  static const auto def =
      Builder("msr_swipe")
          .add_sub_machine(1, "Prompting for card insert", KD_spectrum_pro_flow_insert_poll(), pre_insert_prompt)
          .add_state(2, "Requesting card data clear", st_request_card_clear)
          .add_state(3, "Receiving card data clear ack", st_receive_card_clear)
          .add_sub_machine(4, "Prompting for card remove", KD_spectrum_pro_flow_remove_card(false), pre_wait_removal)
          .add_state(5, "Requesting card data", st_request_card_data)
          .add_state(6, "Receiving card data", st_receive_card_data)
          .build();
  return def;
}
