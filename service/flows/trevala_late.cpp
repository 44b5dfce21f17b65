#include "service/flows/trevala_late.h"

#include <memory>
#include <string>
#include <string_view>

#include "base/text.h"
#include "service/core/comm_trevala.h"
#include "service/core/enc_dict.h"
#include "service/core/logging.h"
#include "service/core/txn_card.h"
#include "service/flows/shutdown.h"
#include "service/flows/trevala_send.h"

namespace {

constexpr std::string_view takeback_reason = "TIMEOUT";

enum class step_t {
  watch,      // the payment send itself, waiting for its late answer
  listening,  // past the client library's deadline: an answer may still come on the connection
  reversal,   // taking its approval back
  void_,      // the reversal was not approved
};

// How a take-back step that did not confirm it ended.
struct step_end_t {
  bool refused = false;  // a key=value answer that does not approve it
  std::string text;      // for the operator (v_takeback_end_text)
};

// A text for the operator's log: "(none)" for an empty one.
const char* shown(const std::string& text) { return text.empty() ? "(none)" : text.c_str(); }

// An operator's line about a payment: "<headline>: action A, v_groupid G, amount M, account X,
// ttid T: <what>".
void report_payment(int level, const char* headline, const v_payment_ident_t& p, std::string_view what) {
  v_logging_operator(level, "%s: action %s, v_groupid %s, amount %s, account %s, ttid %s: %.*s", headline,
                     shown(p.action), shown(p.groupid), shown(p.amount), shown(p.account), shown(p.ttid),
                     static_cast<int>(what.size()), what.data());
}

// What an answer that came past the client library's deadline led to, at `level`: the operator
// was told at the deadline that the payment is left undone, and learns here how it ended.
void report_answered_late(int level, const v_payment_ident_t& p, const char* what) {
  report_payment(level, "Payment answered after its deadline", p, what);
}

class late_send_t final : public comm_trevala_orphan_t {
public:
  explicit late_send_t(const v_txn_t& txn) : username(txn.request.get_or("username")), payment(v_payment_ident(txn)) {
    payment.ttid.clear();  // a late send has none until its answer brings one
    if (const auto secret = txn.secret->get("password")) password.insert("password", secret->view());
    keys.merge(txn.devinfo);
    keys.merge(txn.extra());
  }

  void left_unfinished() const override {
    switch (step) {
      case step_t::watch:
        report_undone(V_WHY_STOPPED_BEFORE_ANSWER);
        break;
      case step_t::listening:
        break;  // its line was written at the deadline
      case step_t::reversal:
        report_undone(stopped_while("reversal"));
        break;
      case step_t::void_:
        report_undone(stopped_while("void"));
        break;
    }
  }

  bool awaited() const override { return step != step_t::listening; }

  // A payment that someone must check and void by hand.
  void report_undone(std::string_view why) const { v_payment_not_taken_back(payment, why); }
  // When its answer came: "after the local timeout", or "after its deadline".
  const char* when() const { return after_deadline ? "after its deadline" : "after the local timeout"; }
  // "approved after the local timeout; <rest>", or after its deadline.
  std::string with_when(std::string_view rest) const {
    return "approved " + std::string(when()) + "; " + std::string(rest);
  }
  std::string stopped_while(std::string_view take_back) const {
    return std::string(after_deadline ? "approved after its deadline" : "approved late") +
           "; the service stopped while its " + std::string(take_back) + " was under way: check it, void it by hand";
  }

  step_t step = step_t::watch;
  bool after_deadline = false;  // its answer came past the client library's deadline
  step_end_t reversal_end;      // how its reversal ended when it did not take the approval back
  std::shared_ptr<LK_trans> trans;
  std::string username;
  v_enc_dict_t password;
  base::Dict keys{true};  // the device's information, "v_groupid" and "v_version"
  v_payment_ident_t payment;  // its ttid: the approval being taken back
};

void log_late(const late_send_t& late, const char* what) {
  v_logging_log(V_LOG_WARNING, &late, 0, V_LOGID_K_CONN, "Late payment answer, ttid %s: %s", shown(late.payment.ttid),
                what);
}

// Sends the take-back `step` of the payment's ttid; false when it cannot go.
bool send_step(late_send_t& late, step_t step) {
  LK_conn* conn = comm_trevala_conn();
  std::unique_ptr<LK_trans> trans = conn ? LK_trans_new(*conn) : nullptr;
  if (!trans) return false;
  base::Dict request(true);
  request.set("username", late.username);
  if (const auto secret = late.password.get("password")) request.set("password", secret->view());
  request.set("action", step == step_t::reversal ? "reversal" : "void");
  request.set("ttid", late.payment.ttid);
  request.set("reversal_reason", takeback_reason);
  request.merge(late.keys);
  request.set("timeout", "30");
  LK_trans_set_userdata(*trans, &late);
  for (const auto& entry : request) {
    if (!LK_trans_set_param(*trans, entry.key, entry.value)) return false;
  }
  if (!LK_trans_send(*trans)) return false;
  late.trans = std::move(trans);  // the previous step's transaction goes, with no callback after
  late.step = step;
  return true;
}

// How a take-back step that did not confirm it ended, as far as the service knows.
step_end_t step_end(const LK_conn& conn, const LK_trans& trans, LK_event type) {
  if (type != LK_event::response && type != LK_event::late_response) {
    return {.text = v_takeback_end_text(v_takeback_end_t::UNANSWERED, LK_conn_error(conn))};
  }
  if (LK_trans_response_type(trans) != LK_response_type::kv) {
    return {.text = v_takeback_end_text(v_takeback_end_t::UNREADABLE)};
  }
  return {.refused = true, .text = v_takeback_end_text(v_takeback_end_t::REFUSED)};
}

// The payment's own answer, on time for the watch or past the deadline for the listening:
// an approval with a ttid is taken back. False when the late send is over.
bool answered(late_send_t& late, const LK_trans& trans) {
  const bool approved = v_trevala_answer_may_approve(trans);
  // An answer that is no key=value answer may stand for an approval; the service cannot tell.
  const bool unreadable = approved && LK_trans_response_type(trans) != LK_response_type::kv;
  if (approved) late.payment.ttid.assign(LK_trans_response_param(trans, "ttid").value_or(""));
  if (late.after_deadline) {
    report_answered_late(V_LOG_WARNING, late.payment,
                         !approved                     ? "not approved; nothing to take back"
                         : unreadable                  ? "answered in a form that cannot be read: it may be an approval"
                         : late.payment.ttid.empty()   ? "approved"
                                                       : "approved; the service takes it back");
  }
  if (!approved) return false;  // declined: nothing to take back
  if (unreadable) {
    late.report_undone("answered " + std::string(late.when()) + " in a form that cannot be read; " +
                       std::string(V_WHY_NO_TTID));
    return false;
  }
  if (late.payment.ttid.empty()) {
    late.report_undone("approved " + std::string(late.when()) + " without a ttid: void it by hand");
    return false;
  }
  log_late(late, late.with_when("sending a reversal").c_str());
  if (send_step(late, step_t::reversal)) return true;
  late.report_undone(late.with_when("the reversal could not be sent: void it by hand"));
  return false;
}

// A take-back of the approval has ended: reversed or voided, or not taken back.
void taken_back(const late_send_t& late, const char* how) {
  log_late(late, how);
  if (late.after_deadline) report_answered_late(V_LOG_INFO, late.payment, how);
}

// What the ending of the current step leads to; false when the late send is over.
bool next_step(late_send_t& late, const LK_conn& conn, const LK_trans& trans, LK_event type) {
  const bool response = type == LK_event::response || type == LK_event::late_response;
  // The reversal and the void: an answer that cannot be read leaves the approval standing.
  const bool confirmed = response && v_trevala_answer_confirms_takeback(trans);
  switch (late.step) {
    case step_t::watch:
      if (response) return answered(late, trans);
      late.report_undone("its answer never came (" + LK_conn_error(conn) + "); if it was approved, void it by hand");
      if (type != LK_event::trans_failed) return false;  // the connection went: no answer can come
      // Past the deadline: an answer may still come while the connection stays open.
      late.step = step_t::listening;
      late.after_deadline = true;
      return true;
    case step_t::listening:
      if (type != LK_event::late_response) return true;
      late.step = step_t::watch;  // an answer to the payment itself
      return answered(late, trans);
    case step_t::reversal:
      if (confirmed) {
        taken_back(late, "reversed");
        return false;
      }
      late.reversal_end = step_end(conn, trans, type);
      log_late(late, ("reversal " + late.reversal_end.text + "; sending a void").c_str());
      if (send_step(late, step_t::void_)) return true;
      late.report_undone(late.with_when("the reversal was " + late.reversal_end.text +
                                        " and the void could not be sent: void it by hand"));
      return false;
    case step_t::void_: {
      if (confirmed) {
        taken_back(late, "voided");
        return false;
      }
      const step_end_t void_end = step_end(conn, trans, type);
      if (late.reversal_end.refused && void_end.refused) {
        late.report_undone(late.with_when("neither its reversal nor its void was approved: void it by hand"));
      } else {
        late.report_undone(late.with_when("its reversal was " + late.reversal_end.text + " and its void was " +
                                          void_end.text + ": check it, void it by hand"));
      }
      return false;
    }
  }
  return false;
}

late_send_t& adopt(v_txn_t& txn, step_t step) {
  auto late = std::make_unique<late_send_t>(txn);
  late->step = step;
  late->after_deadline = step == step_t::listening;
  late->trans = std::move(txn.srv_trans);
  txn.srv_trans.reset();
  LK_trans_set_userdata(*late->trans, late.get());
  return static_cast<late_send_t&>(comm_trevala_adopt(std::move(late)));
}

}  // namespace

// ---- The operator's line ------------------------------------------------------------------------

v_payment_ident_t v_payment_ident(const v_txn_t& txn) {
  return {
      .action = txn.payment_action,
      .amount = txn.payment_amount,
      .groupid = std::string(txn.extra().get_or("v_groupid")),
      // The last four digits only, whatever vantrel/returnbin says: this goes to a log.
      .account = !txn.payment_account.empty() ? txn.payment_account
                                              : v_txn_get_account_masked(txn, false).value_or(""),
      .ttid = txn.ttid,
  };
}

std::string v_takeback_end_text(v_takeback_end_t end, std::string_view why) {
  switch (end) {
    case v_takeback_end_t::NOT_SENT:
      return "not sent (" + std::string(why) + ")";
    case v_takeback_end_t::UNANSWERED:
      return "unanswered (" + std::string(why) + ")";
    case v_takeback_end_t::UNREADABLE:
      return "not confirmed (its answer could not be read)";
    case v_takeback_end_t::REFUSED:
      break;
  }
  return "not approved";
}

void v_payment_not_taken_back(const v_payment_ident_t& p, std::string_view why) {
  report_payment(V_LOG_ERROR, "Payment not taken back", p, why);
}

void v_payment_report_unknown(v_txn_t& txn, std::string_view why) {
  v_payment_ident_t payment = v_payment_ident(txn);
  payment.ttid.clear();  // none came with this send
  v_payment_not_taken_back(payment, why);
  if (txn.unsettled == v_unsettled_t::NONE) txn.unsettled = v_unsettled_t::OUTCOME_UNKNOWN;
}

// ---- Late sends ---------------------------------------------------------------------------------

void v_trevala_late_watch(v_txn_t& txn) {
  if (txn.srv_trans) adopt(txn, step_t::watch);
}

void v_trevala_late_listen(v_txn_t& txn) {
  if (txn.srv_trans) adopt(txn, step_t::listening);
}

bool v_trevala_late_event(LK_conn& conn, LK_event type, LK_trans& trans) {
  late_send_t* late = LK_trans_userdata<late_send_t>(trans);
  if (!late) return false;
  switch (type) {
    case LK_event::response:
    case LK_event::late_response:
    case LK_event::trans_error:
    case LK_event::trans_failed:
      break;
    default:
      return true;
  }
  const bool was_awaited = late->awaited();
  if (!next_step(*late, conn, trans, type)) {
    comm_trevala_release(*late);
    v_shutdown_signal();  // a shutdown may wait for it
  } else if (late->awaited() != was_awaited) {
    // Listening past the deadline, or a take-back again after a late answer: a stop counts it
    // anew.
    comm_trevala_recount();
    v_shutdown_signal();
  }
  return true;
}

void v_trevala_late_connection_ended() { comm_trevala_release_unawaited(); }
