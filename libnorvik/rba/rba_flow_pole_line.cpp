// "Set pole line": a text into one of the pole display's variables (key 19 the variable, key
// 39 the text). Nothing is sent on a terminal without a pole display or without a text.
#include "libnorvik/rba/rba.h"
#include "libnorvik/rba/rba_builders.h"
#include "libnorvik/rba/rba_keys.h"
#include "libnorvik/rba/rba_models.h"
#include "libnorvik/rba/rba_steps.h"

#include <cstdio>
#include <string>

namespace {

using namespace rba;

int st_set_line(KD_dev_t* dev, NextId*) {
  if (!KD_dev_rba_can_pole(dev)) return kDone;
  const std::uint64_t variable = dev->store.get_uint(KD_RBA_KEY_POLE_VAR).value_or(0);
  const std::string_view text = dev->store.get_text(KD_RBA_KEY_TEXT).value_or("");
  if (variable == 0 || text.empty()) return kDone;
  char id[24];
  std::snprintf(id, sizeof id, "%06llu", static_cast<unsigned long long>(variable));
  send(dev, std::string("28.90") + id + KD_rba_message_text(text), kRequestMs);
  return kNext;
}

}  // namespace

KD_flow_def_t KD_dev_rba_flow_set_pole_line() {
  static const KD_flow_def_t def = Builder("Set pole line", 0, kFlagDefault)
                                       .add_state(1, "Sending request", st_set_line)
                                       .add_state(2, "Processing response", st_ack_wait)
                                       .build();
  return def;
}
