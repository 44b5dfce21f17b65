// What the start-up code asks of the transaction registry (v_txn_reap, v_txn_running_have),
// answered through what v_txn_init attached. Kept apart from the registry's set-up, so that the
// start-up flags link without the registry, the dispatcher and the flows behind them.
#include <atomic>

#include "service/core/txn_service.h"

namespace {

// Written on the main thread before the loop thread starts and after it has ended; read by the
// main loop on every pass.
std::atomic<const v_txn_registry_t*> attached{nullptr};
void (*attached_reap)(bool) = nullptr;

}  // namespace

void v_txn_service_attach(const v_txn_registry_t* registry, void (*reap)(bool force)) {
  attached.store(registry);
  attached_reap = registry ? reap : nullptr;
}

void v_txn_reap(bool force) {
  if (attached_reap) attached_reap(force);
}

bool v_txn_running_have() {
  const v_txn_registry_t* registry = attached.load();
  return registry && registry->running_have();
}
