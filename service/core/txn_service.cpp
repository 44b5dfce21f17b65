/*
 * Owns the service's single transaction registry in a file-local pointer, builds it with hooks
 * into the send machine, the configuration-change and shutdown machines and the POS dispatcher,
 * and publishes it with its reap through v_txn_service_attach.
 */
#include "service/core/txn_service.h"

#include <memory>
#include <string>

#include "service/core/comm_dispatch.h"
#include "service/core/startup.h"
#include "service/core/version.h"
#include "service/flows/modifyconfig.h"
#include "service/flows/shutdown.h"
#include "service/flows/trevala_send.h"

namespace {

std::unique_ptr<v_txn_registry_t> registry;

}  // namespace

// The configuration change takes precedence: while it is pending only it re-counts, and the
// shutdown waits for it.
void v_txn_running_dec() {
  if (v_modify_pending()) {
    v_modify_config_signal();
  } else if (v_shutdown_pending()) {
    v_shutdown_signal();
  }
}

v_txn_registry_t* v_txn_registry() { return registry.get(); }

void v_txn_init() {
  // A second init first drops the old registry and resets both machines.
  v_txn_deinit();
  base::EventLoop* loop = v_el();
  // Without a loop no registry is made and v_txn_registry returns nullptr.
  if (!loop) return;
  v_txn_hooks_t hooks;
  hooks.srv_timeout = trans_timeout_callback;
  hooks.running_dec = v_txn_running_dec;
  // The dispatcher is looked up on each call, so the hook does nothing while none exists.
  hooks.conn_associate = [](v_txn_t& txn) {
    if (comm_dispatch_t* dispatch = comm_dispatch()) dispatch->associate(txn);
  };
  hooks.conn_disassociate = [](v_txn_t& txn) {
    if (comm_dispatch_t* dispatch = comm_dispatch()) dispatch->disassociate(txn);
  };
  registry = std::make_unique<v_txn_registry_t>(*loop, std::string(v_version()), std::move(hooks));
  // The reap checks the registry when called, not when attached.
  v_txn_service_attach(registry.get(), [](bool force) {
    if (registry) registry->reap(force);
  });
}

void v_txn_deinit() {
  // Detached before the reset so no caller reaches a freed registry.
  v_txn_service_attach(nullptr, nullptr);
  registry.reset();
  v_modify_config_reset();
  v_shutdown_state_reset();
}

