#include "service/flows/trevala_send.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/text.h"
#include "service/core/comm_trevala.h"
#include "service/core/startup.h"
#include "service/core/txn_amounts.h"
#include "service/core/txn_card.h"
#include "service/core/txn_registry.h"
#include "service/flows/reversal.h"
#include "service/flows/trevala_late.h"

namespace {

// Actions that the server answers at once: a short local timer when the POS gave no "timeout".
constexpr std::string_view quick_actions[] = {"chkpwd", "cardtype", "admin", "emvcomplete"};

constexpr std::uint64_t default_timeout_s = 30;
constexpr std::uint64_t quick_timer_s = 5;
constexpr std::uint64_t timer_margin_s = 45;
constexpr std::uint64_t connecting_extra_s = 20;
// A POS "timeout" is capped here before any arithmetic, as the client library caps it.
constexpr std::uint64_t max_timeout_s = 86400;

// The "timeout" text as the client library reads it: all digits (capped), anything else 0.
std::uint64_t timeout_value(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value >= max_timeout_s) return max_timeout_s;
  }
  return value;
}

bool is_quick_action(std::string_view action) {
  return std::any_of(std::begin(quick_actions), std::end(quick_actions),
                     [&](std::string_view a) { return base::iequals(a, action); });
}

constexpr std::string_view timeout_verbiage = "Transaction timeout";
constexpr std::string_view no_key_value_text = "Key value response not received";
// What a send that a stopping service no longer waits for ends with (as the dispatcher refuses
// new work then).
constexpr std::string_view stopping_verbiage = "Vantrel is shutting down";

bool approved(const v_txn_t& txn) { return txn.outcome == v_outcome_t::APPROVED; }

// Sends that follow the payment: the final EMV data, the signature upload, a reversal or void.
// What became of the payment is already in the record, and they never change it.
bool follows_payment(const base::Dict& srv_req) {
  const std::string_view action = srv_req.get_or("action");
  return v_trevala_send_kind(action) == v_trevala_send_kind_t::takeback || base::iequals(action, "emvcomplete") ||
         (base::iequals(action, "admin") && base::iequals(srv_req.get_or("admin"), "imageadd"));
}

// A send's failure becomes the record's result only while there is no approval to keep, and
// only for the transaction's own sends.
void report_failure(v_txn_t& txn, std::string_view verbiage) {
  if (!approved(txn) && !follows_payment(txn.srv_req)) v_txn_set_result(txn, v_errcode_t::TREVALA_ERROR, verbiage);
}

// A send that did not get its answer: reply state and the reason as the only answer.
void set_no_answer(v_txn_t& txn, v_srv_state_t srv_state, std::string_view verbiage) {
  txn.srv_state = srv_state;
  txn.srv_resp.clear();
  txn.srv_resp.set("verbiage", verbiage);
}

// A send whose outcome nobody knows (local timer; a payment send lost after it was written):
// "timed out" to every caller, never a decline.
void set_unknown_outcome(v_txn_t& txn, std::string_view verbiage) {
  set_no_answer(txn, v_srv_state_t::NO_ANSWER, verbiage);
  txn.srv_resp.set("code", "timeout");
}

// A send that could not start.
void set_send_failure(v_txn_t& txn, v_srv_state_t srv_state, std::string_view verbiage) {
  set_no_answer(txn, srv_state, verbiage);
  report_failure(txn, verbiage);
}

// Drops what the previous send left.
void reset_send(v_txn_t& txn) {
  txn.srv_timer.stop();
  txn.srv_trans.reset();  // a transaction still held is freed, with no callback after
  txn.srv_resp.clear();
  base::secure_wipe(txn.srv_raw);
  txn.srv_raw.clear();
  txn.srv_state = v_srv_state_t::OUTSTANDING;
}

// The request that travels: username, password, then srv_req, the device's information and
// the record's extra keys; a later key replaces an earlier one.
base::Dict build_request(const v_txn_t& txn) {
  base::Dict request(true);
  // Room for every key and the default "timeout": a growing dictionary copies and wipes.
  request.reserve(3 + txn.srv_req.size() + txn.devinfo.size() + txn.extra().size());
  if (const std::string* username = txn.request.get("username")) request.set("username", *username);
  if (auto password = txn.secret->get("password")) request.set("password", password->view());
  for (const base::Dict* part : {&txn.srv_req, &txn.devinfo, &txn.extra()}) {
    for (const auto& entry : *part) request.set(entry.key, entry.value);
  }
  return request;
}

// What an answer that is no key=value answer was, for the operator's log: its shape and size,
// never its text (it may hold anything).
std::string what_came(std::string_view raw) {
  const std::string_view first_line = raw.substr(0, raw.find_first_of("\r\n"));
  const std::string size = std::to_string(raw.size()) + " bytes";
  if (first_line.find(',') != std::string_view::npos) return "a comma-separated body of " + size;
  return "a text of " + size + " that is neither key=value lines nor comma-separated";
}

bool is_takeback(const base::Dict& srv_req) {
  return v_trevala_send_kind(srv_req.get_or("action")) == v_trevala_send_kind_t::takeback;
}

bool in_flight(const v_txn_t& txn) { return txn.srv_state == v_srv_state_t::OUTSTANDING && txn.srv_trans != nullptr; }

// Empties srv_req for the next request. Cleared in place, it keeps its table: a fresh dictionary
// would free it, and the next request grow one again.
void drop_request(v_txn_t& txn) {
  if (txn.srv_req.caseless()) {
    txn.srv_req.clear();
  } else {
    txn.srv_req = base::Dict(true);
  }
}

int state_trevala_start(v_txn_t*, base::NextId*) { return V_SM_NEXT; }

// The ttid of a payment send's answer when the record has none, and its approval when it is one.
void take_approval(v_txn_t& txn) {
  const std::string_view ttid = txn.srv_resp.get_or("ttid");
  if (txn.ttid.empty() && !ttid.empty()) txn.ttid = ttid;
  if (txn.srv_state == v_srv_state_t::APPROVED && v_trevala_code_approves(txn.srv_resp.get_or("code"))) {
    txn.outcome = v_outcome_t::APPROVED;
  }
}

// Upgrades only: a torn-down send may bring the record's approval and ttid, never take them.
int state_cleanup_trevala(v_txn_t* txn, base::NextId*) {
  if (in_flight(*txn)) return V_SM_WAIT;
  if (txn->srv_payment) {
    // An answer that is no key=value answer leaves the payment's outcome unknown, and the
    // record's reply says so whatever ended it.
    if (!v_trevala_end_raw_answer_unknown(*txn)) take_approval(*txn);
  } else if (txn->srv_state == v_srv_state_t::APPROVED && is_takeback(txn->srv_req)) {
    // The take-back in flight was confirmed (srv_state is read by the take-back reading): the
    // approval is gone, and nothing reverses it again.
    txn->flowflags |= V_FLOWFLAG_REVERSED;
    v_reversal_done(*txn);
  }
  if (!txn->srv_req.empty()) drop_request(*txn);
  return V_SM_NEXT;
}

v_sm_def_t send_machine(std::string_view name, std::string_view sending) {
  const int trevala = v_cat(v_status_t::TREVALA);
  return v_sm_builder(name, v_status_t::TREVALA)
      .add_state(1, sending, state_trevala_start, nullptr, trevala)
      .add_state(2, sending, v_state_trevala_send, v_create_state_machine_cleanup_trevala(), trevala)
      .add_state(3, "Waiting for response from Trevala", v_state_trevala_wait, nullptr, trevala)
      .build();
}

}  // namespace

// ---- Machines -----------------------------------------------------------------------------------

v_sm_def_t v_create_state_machine_trevala() { return send_machine("Trevala", "Sending data to Trevala"); }

v_sm_def_t v_create_state_machine_trevala_nofail() { return send_machine("Trevala - no fail", "Sending data"); }

v_sm_def_t v_create_state_machine_cleanup_trevala() {
  return v_sm_builder("Clean up Trevala", v_status_t::TREVALA)
      .add_state(1, "Waiting for response from Trevala", state_cleanup_trevala, nullptr, v_cat(v_status_t::TREVALA))
      .build();
}

// ---- The rules ------------------------------------------------------------------------------------

v_trevala_send_kind_t v_trevala_send_kind(std::string_view action) {
  if (base::iequals(action, "reversal") || base::iequals(action, "void")) return v_trevala_send_kind_t::takeback;
  const v_trevala_action_class_t action_class = v_trevala_action_class(action, 0);
  if (action_class == V_TREVALA_ACTION_NONE || action_class == V_TREVALA_ACTION_ADMIN) {
    return v_trevala_send_kind_t::other;
  }
  return v_trevala_send_kind_t::payment;
}

bool v_trevala_code_approves(std::string_view code) {
  return base::iequals(code, "success") || base::iequals(code, "auth");
}

bool v_trevala_answer_confirms_takeback(LK_response_type type, std::string_view code) {
  return type == LK_response_type::kv && v_trevala_code_approves(code);
}

bool v_trevala_answer_may_approve(LK_response_type type, std::string_view code) {
  return type == LK_response_type::raw || v_trevala_answer_confirms_takeback(type, code);
}

bool v_trevala_answer_may_approve(const LK_trans& trans) {
  return v_trevala_answer_may_approve(LK_trans_response_type(trans),
                                      LK_trans_response_param(trans, "code").value_or(""));
}

bool v_trevala_answer_confirms_takeback(const LK_trans& trans) {
  return v_trevala_answer_confirms_takeback(LK_trans_response_type(trans),
                                            LK_trans_response_param(trans, "code").value_or(""));
}

std::uint64_t v_trevala_local_timeout_s(const std::string* timeout, std::string_view action, bool passthrough,
                                        bool connected) {
  if (passthrough) return 0;
  std::uint64_t seconds = 0;
  if (!timeout) {
    seconds = is_quick_action(action) ? quick_timer_s : default_timeout_s + timer_margin_s;
  } else {
    const std::uint64_t t = timeout_value(*timeout);
    if (t == 0) return 0;
    seconds = t + timer_margin_s;
  }
  return connected ? seconds : seconds + connecting_extra_s;
}

// ---- States -------------------------------------------------------------------------------------

int v_state_trevala_send(v_txn_t* txn, base::NextId*) {
  txn->srv_payment = false;
  // Whatever still runs after a cancel (a step that was finishing, the cancel handling) may
  // take a payment back, never start one.
  const v_trevala_send_kind_t kind = v_trevala_send_kind(txn->srv_req.get_or("action"));
  if (txn->canceled != v_txn_cancel_t::RUNNING && kind == v_trevala_send_kind_t::payment) {
    set_send_failure(*txn, v_srv_state_t::NOT_APPROVED, "Payment not sent: transaction canceled");
    return V_SM_ERROR;
  }
  // A stop that no longer waits starts nothing it would have to wait for.
  if (v_takebacks_given_up()) {
    set_send_failure(*txn, v_srv_state_t::NO_ANSWER, stopping_verbiage);
    return V_SM_ERROR;
  }
  LK_conn* conn = comm_trevala_conn();
  if (!conn) {
    std::string error;  // the reason stays in the (empty) log; the POS gets the fixed text
    conn = comm_trevala_setup_conn(txn->registry().loop(), trans_callback, error);
    if (!conn) {
      set_send_failure(*txn, v_srv_state_t::NO_ANSWER, "Failed to create Trevala connection");
      return V_SM_ERROR;
    }
  }
  reset_send(*txn);

  base::Dict request = build_request(*txn);
  // What the local timer needs, kept before the request goes to the transaction.
  std::optional<std::string> timeout;
  if (const std::string* given = request.get("timeout")) {
    timeout = *given;
  } else {
    request.set("timeout", std::to_string(default_timeout_s));
  }
  const std::string action(request.get_or("action"));

  std::unique_ptr<LK_trans> trans = LK_trans_new(*conn);
  if (!trans) {
    set_send_failure(*txn, v_srv_state_t::NOT_APPROVED, "Failed to create Trevala transaction");
    return V_SM_ERROR;
  }
  LK_trans_set_userdata(*trans, txn);
  // A pair that cannot travel fails the send: a request silently missing a key is never sent.
  const bool complete = LK_trans_set_params(*trans, std::move(request));
  if (!complete || !LK_trans_send(*trans)) {
    LK_trans_delete(std::move(trans));
    set_send_failure(*txn, v_srv_state_t::NOT_APPROVED, "Failed to send transaction to Trevala");
    return V_SM_ERROR;
  }

  txn->srv_payment = kind == v_trevala_send_kind_t::payment;
  txn->payment_sent = txn->payment_sent || txn->srv_payment;
  if (txn->srv_payment) {
    txn->payment_action = action;
    txn->payment_amount = txn->srv_req.get_or("amount");
    // The last four digits only, whatever vantrel/returnbin says: this goes to a log.
    txn->payment_account = v_txn_get_account_masked(*txn, false).value_or("");
  }

  const bool passthrough = (txn->action & (V_ACTION_PASSTHROUGH | V_ACTION_PASSTHROUGHMAC)) != 0;
  const std::uint64_t seconds =
      v_trevala_local_timeout_s(timeout ? &*timeout : nullptr, action, passthrough,
                                LK_conn_status(*conn) == LK_status::connected);
  if (seconds != 0) txn->srv_timer.start(seconds * 1000);
  txn->srv_trans = std::move(trans);
  return V_SM_NEXT;
}

int v_state_trevala_wait(v_txn_t* txn, base::NextId*) {
  if (in_flight(*txn)) return V_SM_WAIT;
  if (txn->srv_state == v_srv_state_t::NO_ANSWER) report_failure(*txn, txn->srv_resp.get_or("verbiage"));
  drop_request(*txn);
  return V_SM_NEXT;
}

// ---- Callbacks ------------------------------------------------------------------------------------

void trans_callback(LK_conn& conn, LK_event type, LK_trans* trans) {
  // Connected, disconnected and connection errors are only logged, and the log writes nowhere.
  // A connection that has ended can bring no late answer any more.
  if (!trans) {
    const bool ended = type == LK_event::disconnected ||
                       (type == LK_event::conn_error && LK_conn_status(conn) != LK_status::connected);
    if (ended) v_trevala_late_connection_ended();
    return;
  }
  if (v_trevala_late_event(conn, type, *trans)) return;
  v_txn_t* txn = LK_trans_userdata<v_txn_t>(*trans);
  // The record owns its transaction and frees it when it goes, so a transaction that reaches
  // here has its record; one the record no longer holds is not its current send.
  if (!txn || txn->srv_trans.get() != trans) return;
  txn->srv_timer.stop();

  switch (type) {
    case LK_event::response: {
      const bool approves = is_takeback(txn->srv_req) ? v_trevala_answer_confirms_takeback(*trans)
                                                      : v_trevala_answer_may_approve(*trans);
      txn->srv_state = approves ? v_srv_state_t::APPROVED : v_srv_state_t::NOT_APPROVED;
      if (LK_trans_response_type(*trans) == LK_response_type::raw) {
        txn->srv_raw.assign(LK_trans_response_raw(*trans));
      } else {
        txn->srv_resp = LK_trans_take_response_dict(*trans);
      }
      break;
    }
    case LK_event::trans_error:
      if (txn->srv_payment && LK_trans_written(*trans)) {
        // The server may have approved it.
        v_trevala_end_send_unknown(*txn, "the connection ended after it was sent (" + LK_conn_error(conn) + "); " +
                                             std::string(V_WHY_NO_TTID));
      } else {
        set_no_answer(*txn, v_srv_state_t::NO_ANSWER, LK_conn_error(conn));
      }
      break;
    case LK_event::trans_failed:
      if (txn->srv_payment && LK_trans_written(*trans)) {
        v_trevala_end_send_unknown(
            *txn, "its answer never came (" + LK_conn_error(conn) + "); " + std::string(V_WHY_NO_TTID));
        v_trevala_late_listen(*txn);  // an approval that still comes is taken back
      } else {
        set_no_answer(*txn, v_srv_state_t::NO_ANSWER, LK_conn_error(conn));
      }
      break;
    default:
      return;  // no other event carries a transaction
  }
  txn->srv_trans.reset();
  v_txn_queue_runner(*txn);
}

void trans_timeout_callback(v_txn_t& txn) {
  txn.srv_timer.stop();
  if (!in_flight(txn)) return;
  set_unknown_outcome(txn, timeout_verbiage);
  report_failure(txn, timeout_verbiage);
  if (txn.srv_payment && LK_trans_written(*txn.srv_trans)) {
    // An approval that still comes is taken back, but the record never learns how it ended.
    txn.payment_watched = true;
    v_trevala_late_watch(txn);
  } else {
    // A late answer is dropped by the client library; a request still waiting for the
    // connection never leaves.
    txn.srv_trans.reset();
  }
  v_txn_queue_runner(txn);
}

void v_trevala_end_send_unknown(v_txn_t& txn, std::string_view why) {
  set_unknown_outcome(txn, V_VERBIAGE_OUTCOME_UNKNOWN);
  v_payment_report_unknown(txn, why);
}

bool v_trevala_end_raw_answer_unknown(v_txn_t& txn) {
  if (txn.srv_raw.empty()) return false;
  const std::string came = what_came(txn.srv_raw);
  base::secure_wipe(txn.srv_raw);
  txn.srv_raw.clear();
  v_trevala_end_send_unknown(txn, std::string(no_key_value_text) + " (" + came + "); " + std::string(V_WHY_NO_TTID));
  return true;
}

void v_trevala_stop_waiting(v_txn_registry_t* registry) {
  if (registry) {
    registry->for_each([](v_txn_t& txn) {
      if (!in_flight(txn)) return;
      txn.srv_timer.stop();
      if (txn.srv_payment && LK_trans_written(*txn.srv_trans)) {
        v_trevala_end_send_unknown(txn, V_WHY_STOPPED_BEFORE_ANSWER);
      } else {
        // A take-back ends unanswered, and its record leaves the approval to the operator.
        set_no_answer(txn, v_srv_state_t::NO_ANSWER, stopping_verbiage);
      }
      report_failure(txn, txn.srv_resp.get_or("verbiage"));
      txn.srv_trans.reset();
      v_txn_queue_runner(txn);
    });
  }
  comm_trevala_abandon();
}
