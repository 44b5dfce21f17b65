// EMV start: the bezel LED goes on, the transaction starts on the reader, which acknowledges at
// once and answers when the card was read (or swiped), sending display requests meanwhile. The
// one-step begin runs the continue after a chip start.

#include "base/text.h"
#include "libnorvik/augusta/augusta.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/idtech/idtech_display.h"
#include "libnorvik/idtech/idtech_emv.h"

#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kUseChipReaderTag = 14;

std::uint32_t interfaces(KD_dev_t* dev) {
  return static_cast<std::uint32_t>(dev->store.get_uint(KD_AUGUSTA_KEY_INTERFACES).value_or(0));
}

// The operation timer runs for the card wait: its own time when positive, none for 0 (the wait
// has no limit), 150 s when absent.
void restart_card_wait(KD_dev_t* dev) {
  std::int64_t wait = dev->store.get_int(KD_AUGUSTA_KEY_CARD_WAIT).value_or(KD_CARD_WAIT_DEFAULT_MS);
  if (wait < 0) wait = KD_CARD_WAIT_DEFAULT_MS;
  if (wait == 0) {
    KD_op_timeout_stop(dev);
  } else {
    KD_op_timeout_start(dev, static_cast<std::uint64_t>(wait));
  }
}

int st_request_start(KD_dev_t* dev, NextId*) {
  std::string command = "72460501";
  if (!KD_idtech_write_start_payment(dev, command, false, KD_AUGUSTA_KEY_INTERFACES, KD_AUGUSTA_KEY_AMOUNT,
                                     KD_AUGUSTA_KEY_TRANTYPE)) {
    return kError;
  }
  const int status = KD_augusta_send_standard_request(dev, command);
  base::secure_wipe(command);
  dev->store.set_bool(KD_AUGUSTA_KEY_EMV_STARTED, true);
  return status;
}

int st_receive_start_ack(KD_dev_t* dev, NextId*) {
  const int status = KD_augusta_receive_empty_response(dev, "emv start - initial response");
  if (status != kNext) return status;
  // The reader answers once the card was read: nothing is resent meanwhile.
  KD_messaging_idtech_set_max_resends(aug_of(dev).messenger.get(), 0);
  restart_card_wait(dev);
  return kNext;
}

// A display request during the start: kWait when it is waited past, kError when it ends the start.
int handle_display(KD_dev_t* dev, int kind, const std::vector<std::uint32_t>& codes) {
  if (kind == KD_AUGUSTA_OUTPUT_MALFORMED) return kError;
  if (kind == KD_IDTECH_DISPLAY_MENU || kind == KD_IDTECH_DISPLAY_PROMPT || kind == KD_IDTECH_DISPLAY_LANGUAGE) {
    KD_idtech_log_error(dev, KD_RESULT_FUNCNOTSUPPORTED, "USER INTERACTION NOT YET SUPPORTED");
    return kError;
  }
  if (!codes.empty() && codes.back() == kUseChipReaderTag && (interfaces(dev) & KD_INTERFACE_MSR) != 0) {
    KD_idtech_log_error(dev, KD_RESULT_CHIPCARDSWIPED,
                        "Can't accept EMV swipe, not enough insert attempts yet to allow fallback mode");
    return kError;
  }
  restart_card_wait(dev);
  return kWait;
}

int st_handle_start(KD_dev_t* dev, NextId*) {
  constexpr const char* kName = "emv start response";
  while (auto msg = KD_idtech_read_message(dev)) {
    base::Cursor in(msg->bytes());
    std::vector<std::uint32_t> codes;
    std::vector<std::string> texts;
    const int kind = KD_augusta_check_for_output_message(in, dev, kName, codes, texts);
    if (kind != KD_AUGUSTA_OUTPUT_NONE) {
      const int shown = handle_display(dev, kind, codes);
      if (shown == kWait) continue;
      KD_op_timeout_stop(dev);
      return shown;
    }
    const int status = KD_nga_handle_acknak_byte_ext(&in, dev, kName, aug_of(dev).messenger.get(), {}, {}, nullptr);
    if (status == kWait) continue;
    KD_op_timeout_stop(dev);
    if (status != kNext) return status;
    switch (KD_idtech_process_start_payment_result(dev, in, &aug_of(dev).info, KD_AUGUSTA_KEY_SCHEME,
                                                    KD_AUGUSTA_KEY_FALLBACK, KD_AUGUSTA_KEY_ICC_DATA, interfaces(dev))) {
      case KD_IDTECH_START_STARTED:
        return kNext;
      case KD_IDTECH_START_SWIPE:
        // The reader read the stripe: the transaction is over on its side.
        dev->store.remove(KD_AUGUSTA_KEY_EMV_STARTED);
        return kDone;
      default:
        return kError;
    }
  }
  return kWait;
}

}  // namespace

KD_flow_def_t KD_augusta_flow_emv_start() {
  static const auto def = Builder("start emv transaction")
                              .add_sub_machine(1, "Turning on ICC bezel LED", KD_augusta_flow_icc_led_on())
                              .add_state(2, "Request start transaction", st_request_start,
                                         KD_augusta_flow_emv_cancel_cleanup())
                              .add_state(3, "Receive start transaction ack", st_receive_start_ack)
                              .add_state(4, "Handle start transaction responses", st_handle_start)
                              .build();
  return def;
}

KD_flow_def_t KD_augusta_flow_emv_begin() {
  static const auto def =
      Builder("Begin emv transaction")
          .add_sub_machine(1, "Starting payment", KD_augusta_flow_emv_start())
          .add_sub_machine(2, "Continuing payment", KD_augusta_flow_emv_continue(), KD_idtech_pre_continue)
          .build();
  return def;
}
