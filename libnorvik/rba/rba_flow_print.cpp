// "Print": the data under key 33 go to the terminal's printer as "91." chunks, each ACKed; the
// terminal's final "91." reply says whether it printed ("0" or "1").
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/rba/rba_builders.h"
#include "libnorvik/rba/rba_keys.h"
#include "libnorvik/rba/rba_replies_load.h"
#include "libnorvik/rba/rba_steps.h"

namespace {

using namespace rba;

// Reply id of the terminal's final answer, checked only after the last chunk.
constexpr std::int64_t kIdPrint = 91;

// A missing or empty buffer ends the flow as done without sending anything to the printer.
int st_start(KD_dev_t* dev, NextId*) {
  const auto* data = dev->store.get_object<base::Buffer>(KD_RBA_KEY_SEND_DATA);
  return data != nullptr && !data->empty() ? kNext : kDone;
}

// The timeout restarts for every chunk; the last chunk jumps to the final-verdict state, while the
// others go on to the ACK state.
int st_send_chunk(KD_dev_t* dev, NextId* next) {
  const bool last = KD_dev_rba_add_print_message(dev);
  KD_op_timeout_start(dev, kRequestMs);
  if (last) *next = kChunkVerdict;
  return kNext;
}

// take_reply waits for a "91." reply, and KD_rba_print_accepted decides from its body whether the
// print succeeded.
int st_verdict(KD_dev_t* dev, NextId*) {
  const std::optional<KD_rba_msg_t> reply = take_reply(dev, kIdPrint);
  if (!reply) return kWait;
  if (KD_rba_print_accepted(reply->body())) return kNext;
  KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Failed to print");
  return kError;
}

}  // namespace

// The definition is built once, on the first call, and each call returns it.
KD_flow_def_t KD_dev_rba_flow_print() {
  static const KD_flow_def_t def = Builder("Print", 0, kFlagDefault)
                                       .add_state(1, "Starting print", st_start)
                                       .add_state(kSendChunk, "Sending data", st_send_chunk)
                                       .add_state(kChunkAck, "Parsing fast response", st_chunk_ack)
                                       .add_state(kChunkVerdict, "Parsing final response", st_verdict)
                                       .build();
  return def;
}
