/*
 * Builds the cancel machine under the CANCEL category. A first step makes sure a reversal reason
 * is set, then key loading, the EMV completion and the reversal run in turn as sub-machines.
 */
#include "service/flows/canceled.h"

#include "service/flows/device_load.h"
#include "service/flows/emv_complete.h"
#include "service/flows/reversal.h"

namespace {

int state_cancel(v_txn_t* txn, base::NextId*) {
  if (txn->reversal_reason.empty()) txn->reversal_reason = "CLERKCANCEL";
  return V_SM_NEXT;
}

// Ignores the sub-machine's status, so a failed key load or EMV completion still leads on to the
// reversal.
int post_always_next(v_txn_t*, int, base::NextId*) { return V_SM_NEXT; }

}  // namespace

v_sm_def_t v_create_state_machine_canceled() {
  const int cancel = v_cat(v_status_t::CANCEL);
  return v_sm_builder("Canceling transaction", v_status_t::CANCEL)
      .add_state(1, "Cancel", state_cancel)
      .add_sub_machine(2, "Loading device keys", v_create_state_machine_loadkeys_mini(), nullptr, post_always_next,
                       nullptr, cancel)
      .add_sub_machine(3, "Processing EMV complete operation", v_create_state_machine_emvcomplete(), nullptr,
                       post_always_next, nullptr, cancel)
      .add_sub_machine(4, "Attempting to reverse transaction", v_create_state_machine_reversal(), nullptr,
                       post_always_next, nullptr, cancel)
      .build();
}
