#include "service/core/txn_match.h"

#include <optional>
#include <string>
#include <utility>

#include "base/text.h"
#include "libnorvik/core/kd_types.h"
#include "service/core/gui.h"
#include "service/core/txn_amounts.h"
#include "service/core/txn_registry.h"

namespace {

// The answer to a request about a transaction that is being canceled: it will answer no one.
constexpr std::string_view canceling_verbiage = "Transaction is canceling";

std::string_view password_of(const std::optional<v_secret_t>& secret) {
  return secret ? secret->view() : std::string_view();
}

bool is_card_status(v_status_t status) {
  const int value = static_cast<int>(status);
  return value >= static_cast<int>(v_status_t::CARD) && value <= static_cast<int>(v_status_t::CARD_T);
}

}  // namespace

v_txn_t* v_txn_get_match_tran(v_txn_t& txn) {
  const std::string_view v_id = txn.request.get_or("v_id");
  if (v_id.empty()) {
    v_txn_set_result(txn, v_errcode_t::INVALID_USE, "v_id missing or invalid command");
    return nullptr;
  }
  v_txn_t* running = txn.registry().uid_find(v_id);
  if (!running || running == &txn) {
    v_txn_set_result(txn, v_errcode_t::UID_NOT_FOUND, "No outstanding transaction found");
    return nullptr;
  }

  // The user name is a payment-server account name and compares without regard to case; the
  // password is a secret and compares exactly, in time that does not tell where it differs.
  const bool same_user = base::iequals(txn.request.get_or("username"), running->request.get_or("username"));
  const std::optional<v_secret_t> asked = txn.secret->get("password");
  const std::optional<v_secret_t> held = running->secret->get("password");
  const bool same_password = base::constant_time_equals(password_of(asked), password_of(held));
  if (!same_user || !same_password) {
    v_txn_set_result(txn, v_errcode_t::INVALID_PARAM, "Authentication mismatch");
    return nullptr;
  }
  return running;
}

void v_txn_do_status(v_txn_t& txn) {
  const v_txn_t* running = v_txn_get_match_tran(txn);
  if (!running) return;

  base::Dict dict(true);
  v_status_t status = v_status_t::WORKING;
  if (running->canceled != v_txn_cancel_t::RUNNING) {
    dict.set("verbiage", "Canceling...");
    status = v_status_t::CANCEL;
  } else if (running->status_code != v_status_t::WORKING) {
    dict.set("verbiage", running->status_text);
    status = running->status_code;
    if (running->reject_reason != v_cardreject_reason_t::NONE && is_card_status(status)) {
      if (const auto reason = v_cardreject_reason_to_str(running->reject_reason)) dict.set("v_represent", *reason);
    }
  } else {
    const auto active = running->machine ? running->machine->active_state() : std::nullopt;
    if (active && !active->description.empty()) {
      dict.set("verbiage", active->description);
      status = static_cast<v_status_t>(active->category);
    } else {
      dict.set("verbiage", "Working...");
    }
  }
  dict.set("v_status", v_status_from_enum(status));
  dict.set("v_cancelable", v_is_cancelable(*running) ? "yes" : "no");
  v_txn_set_result_dict(txn, v_errcode_t::SUCCESS, dict);
}

void v_txn_do_cancel(v_txn_t& txn) {
  v_txn_t* running = v_txn_get_match_tran(txn);
  if (!running) return;
  if (running->canceled != v_txn_cancel_t::RUNNING) {
    v_txn_set_result(txn, v_errcode_t::SUCCESS, "Cancellation already in progress...");
  } else if (v_is_cancelable(*running)) {
    v_txn_set_result(txn, v_errcode_t::SUCCESS, "Canceling transaction");
    v_txn_set_txn_canceled(*running, v_txn_cancel_t::CANCELED);
  } else {
    v_txn_set_result(txn, v_errcode_t::INVALID_USE, "Not eligible for cancellation");
  }
}

void v_txn_do_pole(v_txn_t& txn) {
  v_txn_t* running = v_txn_get_match_tran(txn);
  if (!running) return;
  v_txn_devices_t* devices = txn.registry().hooks().devices;
  if (running->txnstart_stage == v_txnstart_stage_t::NONE) {
    v_txn_set_result(txn, v_errcode_t::INVALID_USE, "Pole display can only be used with quick chip");
  } else if (running->canceled != v_txn_cancel_t::RUNNING) {
    v_txn_set_result(txn, v_errcode_t::CANCELED, canceling_verbiage);
  } else if ((running->caps & KD_CAPS_POLE_DISPLAY) == 0 || !devices) {
    v_txn_set_result(txn, v_errcode_t::DEVICE_ERROR, "Device does not support pole display");
  } else if (!running->pole_ok) {
    v_txn_set_result(txn, v_errcode_t::FAILURE_CLOSE, "Pole display cannot be updated at this time");
  } else {
    // The device's answer decides: a pole text the device refused is not reported as sent.
    switch (devices->update_pole(*running, txn.request.get_or("v_message"))) {
      case KD_RESULT_SUCCESS:
        v_txn_set_result(txn, v_errcode_t::SUCCESS, "Pole message sent to device");
        break;
      case KD_RESULT_FUNCNOTSUPPORTED:
        v_txn_set_result(txn, v_errcode_t::DEVICE_ERROR, "Device does not support pole display");
        break;
      default:
        v_txn_set_result(txn, v_errcode_t::DEVICE_ERROR, "Pole message could not be sent to device");
        break;
    }
  }
}

void v_txn_transfer_state(v_txn_t& finish) {
  v_txn_t* start = v_txn_get_match_tran(finish);
  if (!start) return;
  if ((start->action & V_ACTION_TXNSTART) == 0) {
    v_txn_set_result(finish, v_errcode_t::INVALID_PARAM, "Transaction not eligible for finish");
    return;
  }
  // A start that is being canceled ends without paying and answers no one: the finish is
  // answered here, as the pole message is, and nothing reaches the payment server.
  if (start->canceled != v_txn_cancel_t::RUNNING) {
    v_txn_set_result(finish, v_errcode_t::CANCELED, canceling_verbiage);
    return;
  }
  if (start->txnstart_stage != v_txnstart_stage_t::ANSWERED) {
    v_txn_set_result(finish, v_errcode_t::INVALID_USE, "Start not complete");
    return;
  }
  const std::string_view finish_action = finish.request.get_or("action");
  if (!finish_action.empty() && !base::iequals(finish_action, start->request.get_or("action"))) {
    v_txn_set_result(finish, v_errcode_t::INVALID_PARAM, "Start and Finish action cannot be different");
    return;
  }

  // Everything is checked before the waiting record changes, so a refused finish leaves it
  // waiting as it was for a corrected one.
  std::string flag_error;
  const v_flags_t flags = v_parse_flags(finish.request.get_or("v_flags"), flag_error);
  if (flags == V_FLAGS_ERROR) {
    v_txn_set_result(finish, v_errcode_t::INVALID_PARAM, "Invalid parameter: " + flag_error);
    return;
  }
  base::Dict request = start->request;
  request.merge(finish.request);
  const std::string_view action = request.get_or("action");
  if (v_amount_allowed(action) && v_amount_required(action, start->cardclass) && request.get_or("amount").empty()) {
    v_txn_set_result(finish, v_errcode_t::INVALID_PARAM, "Missing amount");
    return;
  }
  // The same money checks and texts as the amount of a txnrequest.
  if (const auto fault = v_txn_verify_amount(request, start->cardclass)) {
    v_txn_set_result(finish, fault->code, fault->text);
    return;
  }

  start->request = std::move(request);
  start->action = V_ACTION_TXNFINISH;
  start->txnstart_stage = v_txnstart_stage_t::FINISHING;
  start->flags = flags;
  start->pole_ok = false;

  // The waiting record answers on the finish's connection from now on.
  const v_txn_hooks_t& hooks = finish.registry().hooks();
  start->conn = finish.conn;
  if (hooks.conn_associate) hooks.conn_associate(*start);
  if (hooks.conn_disassociate) hooks.conn_disassociate(finish);
  finish.conn.reset();
  v_txn_queue_runner(*start);
}

void v_txn_set_txn_canceled(v_txn_t& txn, v_txn_cancel_t how) {
  if (txn.canceled != v_txn_cancel_t::RUNNING) return;
  txn.canceled = how;
  if (v_txn_devices_t* devices = txn.registry().hooks().devices; devices && devices->op_running(txn)) {
    devices->cancel_op(txn);  // its completion queues the runner
    return;
  }
  if (txn.gui) v_gui_show_status();
  if (txn.machine) txn.machine->reset(base::sm::kError);
  v_txn_queue_runner(txn);
}
