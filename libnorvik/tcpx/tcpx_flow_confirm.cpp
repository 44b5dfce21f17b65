// Yes or no: the prompt of key 23 waits for a key; the green key says yes, the red and the yellow
// no, and any other asks again, KD_TCPX_MAX_OTHER_KEYS times at most. The whole exchange has
// 600000 ms: a re-ask does not start them afresh.
#include "base/state_machine_def.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/tcpx/tcpx.h"
#include "libnorvik/tcpx/tcpx_flows.h"

namespace {

constexpr std::uint64_t kConfirmTimeoutMs = 600000;
// "58" with "A0" (wait for a key), four lines, "0", then the lines.
constexpr std::string_view kKeyPrompt = "A040";
constexpr int kDisplayLines = 4;

enum State : base::StateId { kAsk = 1, kAnswer = 2 };

struct Key {
  char key;
  const char* confirmed;
};
constexpr Key kKeys[] = {{'F', "yes"}, {'D', "no"}, {'E', "no"}};

int st_ask(KD_dev_t* dev, NextId*) {
  const std::string_view prompt = dev->store.get_text(KD_TCPX_KEY_TEXT).value_or("");
  if (prompt.empty()) {
    KD_tcpx_log_error(dev, KD_RESULT_INVALIDUSE, "No confirmation prompt specified");
    return kError;
  }
  base::Buffer payload(kKeyPrompt);
  KD_tcpx_add_display_message(payload, prompt, kDisplayLines);
  KD_tcpx_add_message_buf(dev, "58", payload);
  if (!dev->timeout_timer.running()) KD_op_timeout_start(dev, kConfirmTimeoutMs);
  return kNext;
}

int st_answer(KD_dev_t* dev, NextId* next) {
  const KD_tcpx_read_t read = KD_tcpx_get_basic_message(dev, "confirmation");
  if (read.failed()) return kError;
  if (!read.has_message()) return kWait;
  const base::Buffer& data = read.data;
  if (read.id() != "58" || read.rec.byte_b != '0' || data.empty()) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "confirmation failed");
    return kError;
  }
  for (const Key& k : kKeys) {
    if (data[0] == static_cast<std::uint8_t>(k.key)) {
      KD_op_timeout_stop(dev);
      KD_dev_results(dev).set("confirmed", k.confirmed);
      return kNext;
    }
  }
  if (!KD_tcpx_count(dev, KD_TCPX_KEY_OTHER_KEYS, KD_TCPX_MAX_OTHER_KEYS)) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "confirmation failed: too many other keys at the prompt");
    return kError;
  }
  *next = kAsk;
  return kNext;
}

}  // namespace

KD_flow_def_t KD_tcpx_flow_confirm() {
  static const auto def = Builder("confirm")
                              .add_state(kAsk, "Requesting user confirmation", st_ask, KD_tcpx_flow_cancel())
                              .add_state(kAnswer, "Receiving user confirmation", st_answer)
                              .build();
  return def;
}
