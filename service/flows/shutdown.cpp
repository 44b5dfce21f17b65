#include "service/flows/shutdown.h"

#include "service/core/settings.h"
#include "service/core/startup.h"
#include "service/core/txn_registry.h"
#include "service/core/txn_service.h"
#include "service/flows/chkpwd.h"
#include "service/flows/trevala_send.h"

namespace {

struct shutdown_state_t {
  bool pending = false;
  // signal_shutdown: the record whose machine waits in state 3.
  v_txn_registry_t* registry = nullptr;
  v_txn_ref_t waiter;
};

shutdown_state_t state;

// Live records less parked ones: the waiting machine's own record counts as 1.
std::size_t others_running(const v_txn_t& txn) {
  const v_txn_registry_t& registry = txn.registry();
  return registry.running_cnt() - registry.pending_cnt();
}

bool pre_chkpwd(v_txn_t*, int* status, base::NextId*) {
  if (v_ini_status() == v_ini_status_t::OK) return true;
  *status = V_SM_NEXT;
  return false;
}

int state_shutdown_admit(v_txn_t* txn, base::NextId*) {
  if (state.pending) {
    v_txn_set_result(*txn, v_errcode_t::PENDING_TRAN, "Shutdown in progress");
    return V_SM_ERROR;
  }
  state.pending = true;
  v_shutdown();
  // The main loop counts it as the first stop request: the wait for the payment server then has
  // the stop's time limit, and a stop signal after it gives the wait up, as after a first signal.
  v_request_stop();
  return V_SM_NEXT;
}

int state_shutdown_wait(v_txn_t* txn, base::NextId*) {
  state.registry = nullptr;
  state.waiter = {};
  if (others_running(*txn) != 1 || v_takebacks_awaited() != 0) {
    state.registry = &txn->registry();
    state.waiter = txn->ref();
    return V_SM_WAIT;
  }
  v_txn_set_result(*txn, v_errcode_t::SUCCESS, "Shutdown");
  return V_SM_DONE;
}

}  // namespace

v_sm_def_t v_create_state_machine_shutdown() {
  return v_sm_builder("Shutdown")
      .add_sub_machine(1, "Checking password", v_create_state_machine_chkpwd(), pre_chkpwd)
      .add_state(2, "Shutting down", state_shutdown_admit)
      .add_state(3, "Shutting down", state_shutdown_wait)
      .build();
}

bool v_shutdown_pending() { return state.pending; }

void v_shutdown_signal() {
  if (!state.registry) return;
  if (v_txn_t* txn = state.registry->find(state.waiter)) v_txn_queue_runner(*txn);
}

void v_shutdown_stop_signal() {
  state.pending = true;
  v_shutdown();
  if (v_takebacks_given_up()) v_trevala_stop_waiting(v_txn_registry());
  v_shutdown_signal();
}

void v_shutdown_state_reset() { state = {}; }
