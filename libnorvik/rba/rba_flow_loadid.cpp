// The terminal's load identifier (configuration group 14, index 3): "Get loadid" reads it into
// the result "loadid" (empty when the terminal holds none it can report), "Set load identifier"
// writes the one of the device's load data and resets the terminal afterwards.
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_load.h"
#include "libnorvik/rba/rba.h"
#include "libnorvik/rba/rba_builders.h"
#include "libnorvik/rba/rba_replies.h"
#include "libnorvik/rba/rba_steps.h"

#include <string>

namespace {

using namespace rba;

int st_request_loadid(KD_dev_t* dev, NextId*) {
  send(dev, std::string("61.14") + kGs + "3" + kFs, kRequestMs);
  return kNext;
}

int st_read_loadid(KD_dev_t* dev, NextId*) {
  const std::optional<KD_rba_msg_t> reply = take_reply(dev, kIdConfigRead);
  if (!reply) return kWait;
  KD_dev_results(dev).set("loadid", KD_rba_loadid(reply->body()));
  return kNext;
}

int st_write_loadid(KD_dev_t* dev, NextId*) {
  const auto id = KD_load_get_emvfield(dev->load.get(), "", KD_EMVFIELD_LOAD_ID, false);
  send(dev, std::string("60.14") + kGs + "3" + kGs + KD_rba_message_text(id.value_or("")), kRequestMs);
  return kNext;
}

}  // namespace

KD_flow_def_t KD_dev_rba_flow_get_loadid() {
  static const KD_flow_def_t def = Builder("Get loadid", 0, kFlagDefault)
                                       .add_state(1, "Sending request", st_request_loadid)
                                       .add_state(2, "Processing response", st_read_loadid)
                                       .build();
  return def;
}

KD_flow_def_t KD_dev_rba_flow_set_loadid() {
  static const KD_flow_def_t def =
      Builder("Set load identifier", 0, kFlagDefaultWithCleanup)
          .add_state(1, "Sending request", st_write_loadid)
          .add_state(2, "Processing response", st_ack_wait, KD_dev_rba_cleanup_reset_always())
          .build();
  return def;
}
