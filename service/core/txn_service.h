// The service's one transaction registry: made by v_txn_init at start-up on the service loop,
// before the loop thread runs, and freed by v_txn_deinit after it has finished (both declared
// in seams.h with the rest of the start-up order).
//
// v_txn_init wires the registry to the rest of the service through its hooks:
//   srv_timeout        the send machines' local time-out (trans_timeout_callback);
//   running_dec        a record ended: the pending configuration change re-counts, or, while
//                      none is pending, the pending shutdown does;
//   conn_associate     the POS dispatcher's ties between records and their connections.
//   conn_disassociate
// The device registry installs its own hook (devices) in v_devices_init (devices.h).
#pragma once

#include "service/core/seams.h"
#include "service/core/txn_registry.h"

// The registry between v_txn_init and v_txn_deinit; nullptr outside. Service loop thread, and
// the main thread while the loop thread does not run.
v_txn_registry_t* v_txn_registry();

// Used by v_txn_init and v_txn_deinit: what v_txn_reap and v_txn_running_have answer through
// (the registry, or none, and its reap).
void v_txn_service_attach(const v_txn_registry_t* registry, void (*reap)(bool force));

// v_txn_running_dec, the registry's running_dec hook: a record has ended. The pending
// configuration change re-counts; while none is pending, the pending shutdown does.
void v_txn_running_dec();
