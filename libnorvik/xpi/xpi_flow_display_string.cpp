// "Display string": shows the first text of key 24 on the terminal's four lines.
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/xpi/xpi_flows.h"
#include "libnorvik/xpi/xpi_keys.h"
#include "libnorvik/xpi/xpi_message.h"

namespace {

constexpr std::size_t kLines = 4;
constexpr std::size_t kLineChars = 16;
// The message stays until the next command; the timeout only bounds the wait for its ACK.
constexpr std::uint64_t kTimeoutMs = 150000;

int st_send(KD_dev_t* dev, NextId*) {
  std::string text;
  if (const KD_xpi_prompts_t* prompts = KD_xpi_prompts(dev->store); prompts != nullptr && !prompts->empty()) {
    text = prompts->front();
  }
  dev->store.remove(KD_XPI_KEY_PROMPTS);
  base::Buffer lines;
  KD_dev_xpi_append_display_message(lines, text, kLines, kLineChars, false);
  lines.append("99999");
  KD_dev_xpi_add_buf_message(dev, "S14", std::move(lines), false);
  KD_op_timeout_start(dev, kTimeoutMs);
  return kNext;
}

}  // namespace

KD_flow_def_t KD_dev_xpi_flow_display_string() {
  static const auto def = Builder("Display string")
                              .add_state(1, "Sending request", st_send)
                              .add_state(2, "Waiting for response", KD_xpi_st_wait_ack)
                              .build();
  return def;
}
