// The record path of a POS request: every request the connection layer parses becomes a
// transaction record, tied to its connection, passed through comm_process_action, and then
// driven on the service loop by its runner until its reply is written and the record ends.
//
// Dispatch (comm_process_action), in this order; the first rule that answers ends it, with the
// record's result set and no machine:
//   1. shared secret (not for ping): with vantrel/sharedsecret set, v_sharedsecret must be given
//      (MISSING_PARAM "Missing parameter: v_sharedsecret") and equal (INVALID_PARAM "Invalid
//      sharedsecret"); without one, a given v_sharedsecret is refused (INVALID_PARAM "Shared
//      secret should not be provided") unless the INI is broken, whose error then answers;
//   2. v_action: MISSING_PARAM "Missing parameter: v_action", INVALID_PARAM "Unrecognized
//      v_action: <word>"; the action's bit goes into the record;
//   3. txnstart with an "amount" key: INVALID_PARAM "Amount cannot be specified with txnstart";
//   4. version: SUCCESS with the version text; 5. ping: SUCCESS "PONG";
//   6. INI status not OK: its INI_ code and error text; a shutdown still gets its machine
//      (without the checks below), every other request is answered;
//   7. the device lists and device types (a CSV reply);
//   8. except modifyconfig: "username" given (MISSING_PARAM "Missing parameter: username") with a
//      subuser (INVALID_PARAM "Username must specify a subuser"), and a password (MISSING_PARAM
//      "Missing parameter: password");
//   9. txnfinish, devicepolemsg, status, cancel: their handlers (txn_match.h);
//  10. while a shutdown is pending, anything but a shutdown: INVALID_USE "Vantrel is shutting
//      down";
//  11. shutdown and modifyconfig: their machines;
//  12. anything else: the verification machine (v_run_complex_action).
//
// Runners: sm_trans_runner runs the record's machine, then its next machine, and at the end
// writes the reply and ends the record. After a cancel, a sale-type record (txnrequest, txnstart,
// txnfinish) runs the canceled-transaction machine; any other record runs nothing more (a flow
// machine that was about to start is dropped), except that an approval it holds (outcome
// approved, ttid) is voided first: a pass-through whose POS went away. When the flow machines
// end approved, the approval is final (payment_final) and can no longer be canceled. A record
// holding a terminal goes through the device-done machine with sm_destroy_runner before it
// ends. A txnstart whose machine waits at stage 2 is answered there and stays alive for its
// txnfinish. While a configuration change is pending, a new record with a machine is parked
// instead of run, and runs when the change ends.
//
// Service event-loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/dict.h"
#include "base/state_machine.h"
#include "service/core/comm_conn.h"
#include "service/core/txn.h"
#include "service/core/txn_registry.h"

// comm_process_action: the machine that carries the request, or nullptr when the record's
// result is set and its reply can be written at once.
base::StateMachineDefPtr<v_txn_t> comm_process_action(v_txn_t& txn);

// The record of a parsed request: made in `registry` with its reply sink, tied to its connection
// (the registry's conn_associate hook), dispatched, given sm_trans_runner, and then parked while
// a configuration change is pending and it has a machine, else queued to run.
v_txn_t& comm_start_txn(v_txn_registry_t& registry, base::Dict request, v_conn_t conn);

// Installs `def` (may be null: no machine) as the record's current machine, traced by sm_tracer.
void comm_install_machine(v_txn_t& txn, base::StateMachineDefPtr<v_txn_t> def);

// The runners the record path sets (v_txn_t::runner).
void sm_trans_runner(v_txn_t& txn);
void sm_destroy_runner(v_txn_t& txn);
// The trace hook of every machine the record path installs: the state's description goes to
// the dialog's status line when the record uses the dialog.
void sm_tracer(v_txn_t* txn, const base::StateTraceEvent& event);

class comm_dispatch_t final : public comm_dispatcher_t {
public:
  // `registry` answers the service's registry when a request arrives (nullptr: none, and the
  // request is refused INTERNAL_ERROR).
  explicit comm_dispatch_t(std::function<v_txn_registry_t*()> registry);

  void process(base::Dict request, const std::shared_ptr<comm_reply_sink_t>& sink) override;
  // Every record tied to the connection loses its reply, is marked "DELIVERYFAILURE" and
  // canceled; a parked one is destroyed without running.
  void connection_gone(std::uint64_t conn_id) override;

  // comm_associate_io_tran: ties the record to the connection of its reply sink, when that is
  // still open. comm_disassociate_io_tran: unties it.
  void associate(v_txn_t& txn);
  void disassociate(v_txn_t& txn);
  // Records tied to the connection (test tool).
  std::size_t tied_count(std::uint64_t conn_id) const;

private:
  std::function<v_txn_registry_t*()> registry_;
  std::unordered_map<std::uint64_t, std::vector<v_txn_ref_t>> by_conn_;  // connection -> records
};

// The service's dispatcher, made by comm_init with the connection layer; nullptr outside.
comm_dispatch_t* comm_dispatch();
