/*
 * Builds "Passthrough MAC" from sub-machines in a row: device load, MAC generation, card send, key
 * loading, then a retry check. Post hooks decide whether each sub-machine's outcome continues or
 * ends the machine. The retry check can route back to MAC generation.
 */
#include "service/flows/passthrough_mac.h"

#include "service/flows/cardsend.h"
#include "service/flows/device_common.h"
#include "service/flows/device_load.h"
#include "service/flows/mac.h"

namespace {

// Named so that v_state_check_retry can jump back to MAC generation.
constexpr base::StateId state_macgen = 2;

// Sets mac_required before the MAC sub-machine runs.
bool pre_macgen(v_txn_t* txn, int*, base::NextId*) {
  txn->mac_required = true;
  return true;
}
// A MAC generation that does not end DONE ends the whole machine.
int post_macgen(v_txn_t*, int status, base::NextId*) { return status == V_SM_DONE ? V_SM_NEXT : V_SM_DONE; }
// The card send's outcome is ignored, and key loading always follows.
int post_always_next(v_txn_t*, int, base::NextId*) { return V_SM_NEXT; }
// A failed key load forgets the terminal's load before ending the machine.
int post_loadkeys(v_txn_t* txn, int status, base::NextId*) {
  if (status == V_SM_DONE) return V_SM_NEXT;
  v_txn_forget_load(*txn);
  return V_SM_DONE;
}

}  // namespace

// Only V_RETRY_AUTO redirects; every other class leaves next unchanged.
int v_state_check_retry(v_txn_t* txn, base::NextId* next) {
  if (txn->retry_class == V_RETRY_AUTO) *next = state_macgen;
  return V_SM_NEXT;
}

v_sm_def_t v_create_state_machine_passthroughmac() {
  return v_sm_builder("Passthrough MAC")
      .add_sub_machine(1, "Checking device load", v_create_state_machine_device_load())
      .add_sub_machine(state_macgen, "Generating MAC", v_create_state_machine_macgen(), pre_macgen, post_macgen)
      .add_sub_machine(3, "Sending transaction data", v_create_state_machine_cardsend(), nullptr, post_always_next)
      .add_sub_machine(4, "Loading MAC keys", v_create_state_machine_loadkeys(), nullptr, post_loadkeys)
      .add_state(5, "Checking if automatic retry is necessary", v_state_check_retry)
      .build();
}
