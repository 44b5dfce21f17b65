// Clean-up machines that flows attach to their states: the engine runs them when the machine
// holding the state ends (failed, cancelled, timed out, or, with the clean-up flag, normally).
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/rba/rba_builders.h"
#include "libnorvik/rba/rba_keys.h"
#include "libnorvik/rba/rba_steps.h"

namespace {

using namespace rba;

constexpr std::uint64_t kEmvStateKeys[] = {KD_RBA_KEY_EMV_STATE, KD_RBA_KEY_CARD_TXN_OPEN, KD_RBA_KEY_TRANTYPE,
                                           KD_RBA_KEY_AMOUNT, KD_RBA_KEY_INTERFACES};

int st_forget_emv_state(KD_dev_t* dev, NextId*) {
  for (const std::uint64_t key : kEmvStateKeys) dev->store.remove(key);
  return kNext;
}

// A machine that ended well needs no reset; its timer may still run for a reply nobody waits
// for now. After a failure, cancel or timeout the terminal may be mid-exchange: reset it.
int st_reset_needed(KD_dev_t* dev, int reason, NextId*) {
  if (reason == kReasonError) return kNext;
  KD_op_timeout_stop(dev);
  return kDone;
}

}  // namespace

KD_flow_def_t KD_dev_rba_cleanup_emv_state() {
  static const KD_flow_def_t def =
      Builder("EMV state", 0, kFlagDefault).add_state(1, "Cleanup", st_forget_emv_state).build();
  return def;
}

KD_flow_def_t KD_dev_rba_cleanup_reset() {
  static const KD_flow_def_t def = Builder("Reset", 0, kFlagDefault)
                                       .add_state(1, "Checking if state operation is ncessary", st_reset_needed)
                                       .add_sub_machine(2, "Reset Cleanup", KD_dev_rba_flow_reset())
                                       .build();
  return def;
}

KD_flow_def_t KD_dev_rba_cleanup_reset_always() {
  static const KD_flow_def_t def =
      Builder("Reset", 0, kFlagDefault).add_sub_machine(2, "Issuing reset", KD_dev_rba_flow_reset()).build();
  return def;
}
