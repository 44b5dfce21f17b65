#include "service/core/comm_dispatch.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/text.h"
#include "service/core/device_lists.h"
#include "service/core/devices.h"
#include "service/core/gui.h"
#include "service/core/logging.h"
#include "service/core/settings.h"
#include "service/core/txn_match.h"
#include "service/core/txn_receipt.h"
#include "service/core/version.h"
#include "service/flows/flow_seams.h"
#include "service/flows/modifyconfig.h"
#include "service/flows/passthrough.h"
#include "service/flows/shutdown.h"
#include "service/flows/verify.h"

namespace {

using machine_def = base::StateMachineDefPtr<v_txn_t>;

constexpr std::uint32_t list_actions =
    V_ACTION_HIDLIST | V_ACTION_USBLIST | V_ACTION_SERIALLIST | V_ACTION_BLUETOOTHLIST | V_ACTION_DEVICETYPES;
constexpr std::uint32_t sale_actions = V_ACTION_TXNREQUEST | V_ACTION_TXNSTART | V_ACTION_TXNFINISH;

// Sets the answer and tells the caller there is no machine.
machine_def answer(v_txn_t& txn, v_errcode_t code, std::string_view text) {
  v_txn_set_result(txn, code, text);
  return nullptr;
}

// Rule 1. True when the request may go on.
bool check_shared_secret(v_txn_t& txn) {
  const std::string* secret = v_settings_get_value_key(V_KEY_VANTREL_SHAREDSECRET);
  const std::string_view given = txn.request.get_or("v_sharedsecret");
  if (secret && !secret->empty()) {
    if (given.empty()) {
      v_txn_set_result(txn, v_errcode_t::MISSING_PARAM, "Missing parameter: v_sharedsecret");
      return false;
    }
    if (!base::constant_time_equals(given, *secret)) {
      v_txn_set_result(txn, v_errcode_t::INVALID_PARAM, "Invalid sharedsecret");
      return false;
    }
    return true;
  }
  // A broken INI leaves no secret to compare with: the POS that sends its secret is answered
  // the INI error (rule 6), which says what is wrong, rather than this rule.
  if (!given.empty() && v_ini_status() == v_ini_status_t::OK) {
    v_txn_set_result(txn, v_errcode_t::INVALID_PARAM, "Shared secret should not be provided");
    return false;
  }
  return true;
}

// Rule 8. True when the request names a user:subuser and a password.
bool check_credentials(v_txn_t& txn) {
  const std::string_view username = txn.request.get_or("username");
  if (username.empty()) {
    v_txn_set_result(txn, v_errcode_t::MISSING_PARAM, "Missing parameter: username");
    return false;
  }
  if (username.find(':') == std::string_view::npos) {
    v_txn_set_result(txn, v_errcode_t::INVALID_PARAM, "Username must specify a subuser");
    return false;
  }
  // The encrypted dictionary never stores an empty value, so presence is enough: no need to
  // decrypt the password only to look at its length.
  if (!txn.secret->contains("password")) {
    v_txn_set_result(txn, v_errcode_t::MISSING_PARAM, "Missing parameter: password");
    return false;
  }
  return true;
}

bool is_sale_action(const v_txn_t& txn) { return (txn.action & sale_actions) != 0; }

void untie(v_txn_t& txn) {
  if (const auto& hook = txn.registry().hooks().conn_disassociate) hook(txn);
}

}  // namespace

// ---- Dispatch -----------------------------------------------------------------------------------

machine_def comm_process_action(v_txn_t& txn) {
  const std::string word(txn.request.get_or("v_action"));
  if (!base::iequals(word, "ping") && !check_shared_secret(txn)) return nullptr;

  if (word.empty()) return answer(txn, v_errcode_t::MISSING_PARAM, "Missing parameter: v_action");
  const v_action_t action = v_action_from_str(word);
  if (action == V_ACTION_NONE) return answer(txn, v_errcode_t::INVALID_PARAM, "Unrecognized v_action: " + word);
  txn.action = action;

  if (action == V_ACTION_TXNSTART && txn.request.contains("amount")) {
    return answer(txn, v_errcode_t::INVALID_PARAM, "Amount cannot be specified with txnstart");
  }
  if (action == V_ACTION_VERSION) return answer(txn, v_errcode_t::SUCCESS, v_version());
  if (action == V_ACTION_PING) return answer(txn, v_errcode_t::SUCCESS, "PONG");

  const v_ini_status_t ini = v_ini_status();
  if (ini != v_ini_status_t::OK) {
    v_txn_set_result(txn, v_ini_status_errcode(ini), v_ini_error());
    if (action != V_ACTION_SHUTDOWN) return nullptr;
  } else {
    if ((action & list_actions) != 0) {
      std::string csv;
      std::string error;
      v_errcode_t code = v_errcode_t::FAILURE;
      if (!v_device_list_csv(action, csv, code, error)) return answer(txn, code, error);
      v_txn_set_result_cvs(txn, v_errcode_t::SUCCESS, csv);
      return nullptr;
    }
    if (action != V_ACTION_MODIFYCONFIG && !check_credentials(txn)) return nullptr;

    switch (action) {
      case V_ACTION_TXNFINISH: v_txn_transfer_state(txn); return nullptr;
      case V_ACTION_DEVICEPOLEMSG: v_txn_do_pole(txn); return nullptr;
      case V_ACTION_STATUS: v_txn_do_status(txn); return nullptr;
      case V_ACTION_CANCEL: v_txn_do_cancel(txn); return nullptr;
      default: break;
    }
  }

  // A second shutdown reaches its machine, which answers "Shutdown in progress"; all other new
  // work is refused.
  if (action != V_ACTION_SHUTDOWN && v_shutdown_pending()) {
    return answer(txn, v_errcode_t::INVALID_USE, "Vantrel is shutting down");
  }
  if (action == V_ACTION_SHUTDOWN) {
    if (machine_def def = v_create_state_machine_shutdown()) return def;
  } else if (action == V_ACTION_MODIFYCONFIG) {
    if (machine_def def = v_create_state_machine_modify_config()) return def;
  }
  return v_run_complex_action();
}

v_txn_t& comm_start_txn(v_txn_registry_t& registry, base::Dict request, v_conn_t conn) {
  v_txn_t& txn = v_txn_create(registry, std::move(request), std::move(conn));
  if (const auto& hook = registry.hooks().conn_associate) hook(txn);
  comm_install_machine(txn, comm_process_action(txn));
  txn.runner = sm_trans_runner;
  if (v_modify_pending() && txn.machine) {
    registry.park(txn);
  } else {
    v_txn_queue_runner(txn);
  }
  return txn;
}

// ---- Runners ------------------------------------------------------------------------------------

void comm_install_machine(v_txn_t& txn, machine_def def) {
  txn.machine.reset();
  if (!def) return;
  txn.machine = std::make_unique<v_txn_machine_t>(std::move(def));
  txn.machine->set_trace(sm_tracer);
}

void sm_tracer(v_txn_t* txn, const base::StateTraceEvent& event) {
  if (txn->gui && !event.description.empty()) v_gui_set_status(event.description);
  const int length = static_cast<int>(event.description.size());
  if (event.kind == base::StateTraceKind::entered) {
    v_logging_log(V_LOG_STATE, txn, 0, V_LOGID_TRAN, "State %.*s", length, event.description.data());
  } else {
    v_logging_log(V_LOG_STATE, txn, 0, V_LOGID_TRAN, "State %.*s: WAIT", length, event.description.data());
  }
}

void sm_trans_runner(v_txn_t& txn) {
  if (txn.machine) {
    const int status = txn.machine->run(&txn);
    if (status == V_SM_WAIT) {
      // A txnstart is answered once its sale is ready to wait for the finish; the record stays
      // alive, untied, and the finish brings a connection of its own.
      if (txn.txnstart_stage == v_txnstart_stage_t::WAITING) {
        txn.txnstart_stage = v_txnstart_stage_t::ANSWERED;
        v_txn_write_reply(txn);
        untie(txn);
        txn.reply = base::Dict(true);
        txn.conn.reset();
      }
      return;
    }
    txn.machine.reset();
    if (status == V_SM_DONE && txn.next_machine) {
      txn.machine = std::move(txn.next_machine);
      txn.machine->set_trace(sm_tracer);
    }
    txn.next_machine.reset();

    if (txn.canceled != v_txn_cancel_t::RUNNING && !txn.cancel_machine_run) {
      txn.cancel_machine_run = true;
      if (is_sale_action(txn)) {
        comm_install_machine(txn, v_create_state_machine_canceled());
        v_txn_add_receipt_data(txn);
      } else {
        // Any other request never starts its flow once canceled (the flow machine that the
        // verification just chose is dropped). An approval it already holds is taken back: a
        // pass-through whose POS went away while the server approved it.
        const bool approved = txn.outcome == v_outcome_t::APPROVED && !txn.ttid.empty();
        comm_install_machine(txn, approved ? v_create_state_machine_passthrough_void() : nullptr);
      }
    }
    if (txn.canceled != v_txn_cancel_t::RUNNING) {
      if (txn.canceled == v_txn_cancel_t::TIMED_OUT) {
        v_txn_set_result(txn, v_errcode_t::TIMEOUT, "Transaction timeout");
      } else {
        v_txn_set_result(txn, v_errcode_t::CANCELED, "Transaction canceled");
      }
    }
    v_txn_queue_runner(txn);
    return;
  }

  // The work is over; an approval now stands.
  if (txn.outcome == v_outcome_t::APPROVED) txn.payment_final = true;
  untie(txn);
  const bool hold_reply = txn.device && (v_devices_is_buffer_logging() || v_delayed_response(txn));
  if (!hold_reply) v_txn_write_reply(txn);
  if (!txn.device) {
    v_txn_destroy(&txn);
    return;
  }
  // A terminal in doubt is destroyed rather than kept for the next request.
  if (txn.result == v_errcode_t::DEVICE_ERROR || txn.result == v_errcode_t::DEVICE_NOT_LOADED ||
      txn.result == v_errcode_t::FAILURE_CLOSE) {
    txn.device_destroy = true;
  }
  comm_install_machine(txn, v_create_state_machine_device_done());
  txn.runner = sm_destroy_runner;
  v_txn_queue_runner(txn);
}

void sm_destroy_runner(v_txn_t& txn) {
  if (txn.machine) {
    if (txn.machine->run(&txn) == V_SM_WAIT) return;
    txn.machine.reset();
    v_txn_queue_runner(txn);
    return;
  }
  if (v_devices_is_buffer_logging() || v_delayed_response(txn)) v_txn_write_reply(txn);
  v_txn_destroy(&txn);
}

// ---- The dispatcher -------------------------------------------------------------------------------

comm_dispatch_t::comm_dispatch_t(std::function<v_txn_registry_t*()> registry) : registry_(std::move(registry)) {}

void comm_dispatch_t::process(base::Dict request, const std::shared_ptr<comm_reply_sink_t>& sink) {
  v_txn_registry_t* registry = registry_ ? registry_() : nullptr;
  if (!registry) {
    comm_write_io_errcode(*sink, v_errcode_t::INTERNAL_ERROR, "Internal misuse");
    return;
  }
  v_txn_t& txn = comm_start_txn(*registry, std::move(request), sink);
  // Without the service's hooks (a registry of a test) the record is tied here.
  if (!registry->hooks().conn_associate) associate(txn);
}

void comm_dispatch_t::connection_gone(std::uint64_t conn_id) {
  const auto it = by_conn_.find(conn_id);
  if (it == by_conn_.end()) return;
  const std::vector<v_txn_ref_t> tied = std::move(it->second);
  by_conn_.erase(it);
  v_txn_registry_t* registry = registry_ ? registry_() : nullptr;
  for (const v_txn_ref_t ref : tied) {
    v_txn_t* txn = registry ? registry->find(ref) : nullptr;
    if (!txn) continue;
    txn->tied_conn = 0;
    txn->conn.reset();
    txn->reversal_reason = "DELIVERYFAILURE";
    v_txn_set_txn_canceled(*txn, v_txn_cancel_t::CANCELED);
    if (registry->is_parked(*txn)) v_txn_destroy(txn);
  }
}

void comm_dispatch_t::associate(v_txn_t& txn) {
  const std::shared_ptr<v_reply_sink_t> sink = txn.conn.lock();
  const auto* comm_sink = dynamic_cast<const comm_reply_sink_t*>(sink.get());
  if (!comm_sink || !comm_sink->open()) return;
  disassociate(txn);
  by_conn_[comm_sink->conn_id()].push_back(txn.ref());
  txn.tied_conn = comm_sink->conn_id();
}

void comm_dispatch_t::disassociate(v_txn_t& txn) {
  const std::uint64_t conn_id = std::exchange(txn.tied_conn, 0);
  if (conn_id == 0) return;
  // An emptied list stays until its connection goes: the next request on the connection
  // reuses it.
  if (const auto list = by_conn_.find(conn_id); list != by_conn_.end()) std::erase(list->second, txn.ref());
}

std::size_t comm_dispatch_t::tied_count(std::uint64_t conn_id) const {
  const auto it = by_conn_.find(conn_id);
  return it == by_conn_.end() ? 0 : it->second.size();
}
