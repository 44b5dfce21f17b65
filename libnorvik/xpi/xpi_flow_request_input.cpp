// "Input request": shows the prompt, asks for digits (Z50) and stores the answer ("Z51" and the
// digits) under the result key of key 20. An empty entry shows the prompt and asks again (at most
// KD_XPI_MAX_ASKED_AGAIN times): an operation that ends without its answer would report success
// without it.
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/xpi/xpi_flows.h"
#include "libnorvik/xpi/xpi_keys.h"
#include "libnorvik/xpi/xpi_message.h"
#include "libnorvik/xpi/xpi_replies.h"


namespace {

constexpr std::uint64_t kTimeoutMs = 150000;
constexpr base::StateId kPrompt = 1;
constexpr std::size_t kMaxInput = 63;

// The display step takes the prompt out of the store: a copy stays for an entry made again.
bool pre_prompt(KD_dev_t* dev, int*, NextId*) {
  if (const KD_xpi_prompts_t* prompts = KD_xpi_prompts(dev->store); prompts != nullptr && !prompts->empty()) {
    dev->store.set_text(KD_XPI_KEY_INPUT_PROMPT, prompts->front());
  } else if (const auto again = dev->store.get_text(KD_XPI_KEY_INPUT_PROMPT)) {
    KD_xpi_add_prompt(dev->store, std::string(*again));
  }
  return true;
}

// "1" "255" "15" FS "1".
int st_request(KD_dev_t* dev, NextId*) {
  KD_messaging_clear_pending_messages(dev);
  base::Buffer p("125515");
  p.push_back(kXpiFs);
  p.append("1");
  KD_dev_xpi_add_buf_message(dev, "Z50", std::move(p), false);
  KD_op_timeout_start(dev, kTimeoutMs);
  return kNext;
}

int st_response(KD_dev_t* dev, NextId* next) {
  const auto msg = KD_dev_xpi_take_reply(dev);
  if (!msg) return kWait;
  bool empty = false;
  const std::string key(dev->store.get_text(KD_XPI_KEY_OP_KIND).value_or("entred"));
  const KD_xpi_outcome_t outcome = KD_xpi_read_input(msg->bytes.view(), key, KD_dev_results(dev), empty);
  if (outcome.ok() && empty) {
    if (!KD_xpi_ask_again(dev->store)) {
      return KD_dev_xpi_apply(dev, KD_xpi_outcome_t::fail(KD_RESULT_DEVICE_ERROR, "No data entered"));
    }
    *next = kPrompt;
  }
  return KD_dev_xpi_apply(dev, outcome);
}

}  // namespace

KD_xpi_outcome_t KD_xpi_read_input(std::string_view message, std::string_view key, base::Dict& out, bool& empty) {
  using O = KD_xpi_outcome_t;
  empty = false;
  if (KD_xpi_is_eot(message)) return O::fail(KD_RESULT_CANCEL, "Canceled");
  if (!message.starts_with("Z51")) return O::fail(KD_RESULT_DEVICE_ERROR, "Unknown return code");
  const std::string_view entry = message.substr(3);
  if (entry.empty()) {
    empty = true;
    return {};
  }
  out.set(key, entry.substr(0, kMaxInput));
  return {};
}

KD_flow_def_t KD_dev_xpi_flow_request_input() {
  static const auto def =
      Builder("Input request")
          .add_sub_machine(kPrompt, "Display message", KD_dev_xpi_flow_display_string(), pre_prompt)
          .add_state(2, "Sending request", st_request)
          .add_state(3, "Processing response", st_response)
          .build();
  return def;
}
