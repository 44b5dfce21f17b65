// "Display string": one line of text on the terminal's message form, acknowledged by the
// terminal. The entry point keeps at most 24 characters and runs the screen clear for an empty
// text.
#include "libnorvik/rba/rba_builders.h"
#include "libnorvik/rba/rba_keys.h"
#include "libnorvik/rba/rba_steps.h"

#include <string>

namespace {

using namespace rba;

int st_show(KD_dev_t* dev, NextId*) {
  std::string message = std::string("24.MSG.K3Z") + kFs + "TPROMPTLINE1,";
  message += dev->store.get_text(KD_RBA_KEY_TEXT).value_or("");
  dev->store.remove(KD_RBA_KEY_TEXT);
  send(dev, message, kRequestMs);
  return kNext;
}

}  // namespace

KD_flow_def_t KD_dev_rba_flow_display_string() {
  static const KD_flow_def_t def = Builder("Display string", 0, kFlagDefault)
                                       .add_state(1, "Sending request", st_show)
                                       .add_state(2, "Waiting for response", st_ack_wait)
                                       .build();
  return def;
}
