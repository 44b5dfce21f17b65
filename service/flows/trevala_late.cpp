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

namespace {

constexpr std::string_view takeback_reason = "TIMEOUT";

enum class step_t {
  watch,     // the payment send itself, waiting for its late answer
  reversal,  // taking its approval back
  void_,     // the reversal was not approved
};

// A text for the operator's log: "(none)" for an empty one.
const char* shown(const std::string& text) { return text.empty() ? "(none)" : text.c_str(); }

class late_send_t final : public comm_trevala_orphan_t {
public:
  explicit late_send_t(const v_txn_t& txn)
      : username(txn.request.get_or("username")),
        action(txn.srv_req.get_or("action")),
        amount(txn.srv_req.get_or("amount")),
        groupid(txn.extra().get_or("v_groupid")),
        // The last four digits only, whatever vantrel/returnbin says: this goes to a log.
        account(v_txn_get_account_masked(txn, false).value_or("")) {
    if (const auto secret = txn.secret->get("password")) password.insert("password", secret->view());
    keys.merge(txn.devinfo);
    keys.merge(txn.extra());
  }

  void left_unfinished() const override {
    switch (step) {
      case step_t::watch:
        report_undone("the service stopped before its answer came; if it was approved, void it by hand");
        break;
      case step_t::reversal:
        report_undone("approved late; the service stopped while its reversal was under way: check it, void it by hand");
        break;
      case step_t::void_:
        report_undone("approved late; the service stopped while its void was under way: check it, void it by hand");
        break;
    }
  }

  // A payment that someone must check and void by hand.
  void report_undone(const char* why) const {
    v_logging_operator(V_LOG_ERROR, "Payment not taken back: action %s, v_groupid %s, amount %s, account %s, ttid %s: %s",
                       shown(action), shown(groupid), shown(amount), shown(account), shown(ttid), why);
  }

  step_t step = step_t::watch;
  std::shared_ptr<LK_trans> trans;
  std::string username;
  v_enc_dict_t password;
  base::Dict keys{true};  // the device's information, "v_groupid" and "v_version"
  std::string ttid;       // the approval being taken back
  // What identifies the payment at the server, for the operator's log.
  std::string action;
  std::string amount;
  std::string groupid;
  std::string account;  // masked
};

void log_late(const late_send_t& late, const char* what) {
  v_logging_log(V_LOG_WARNING, &late, 0, V_LOGID_K_CONN, "Late payment answer, ttid %s: %s", shown(late.ttid), what);
}

// An approval: "code" AUTH for the payment itself, success or auth for a take-back (as the send
// machine counts a reply state 1).
bool approves(const LK_trans& trans, step_t step) {
  if (LK_trans_response_type(trans) != LK_response_type::kv) return false;
  const std::string_view code = LK_trans_response_param(trans, "code").value_or("");
  if (base::iequals(code, "AUTH")) return true;
  return step != step_t::watch && base::iequals(code, "success");
}

// Sends the take-back `step` of late.ttid; false when it cannot go.
bool send_step(late_send_t& late, step_t step) {
  LK_conn* conn = comm_trevala_conn();
  std::unique_ptr<LK_trans> trans = conn ? LK_trans_new(*conn) : nullptr;
  if (!trans) return false;
  base::Dict request(true);
  request.set("username", late.username);
  if (const auto secret = late.password.get("password")) request.set("password", secret->view());
  request.set("action", step == step_t::reversal ? "reversal" : "void");
  request.set("ttid", late.ttid);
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

// What the ending of the current step leads to; false when the late send is over.
bool next_step(late_send_t& late, const LK_conn& conn, const LK_trans& trans, LK_event type) {
  const bool answered = type == LK_event::response;
  const bool approved = answered && approves(trans, late.step);
  switch (late.step) {
    case step_t::watch: {
      if (!answered) {
        const std::string why = "its answer never came (" + LK_conn_error(conn) +
                                "); if it was approved, void it by hand";
        late.report_undone(why.c_str());
        return false;
      }
      if (!approved) return false;  // declined: nothing to take back
      late.ttid.assign(LK_trans_response_param(trans, "ttid").value_or(""));
      if (late.ttid.empty()) {
        late.report_undone("approved after the local timeout without a ttid: void it by hand");
        return false;
      }
      log_late(late, "approved after the local timeout; sending a reversal");
      if (send_step(late, step_t::reversal)) return true;
      late.report_undone("approved after the local timeout; the reversal could not be sent: void it by hand");
      return false;
    }
    case step_t::reversal:
      if (approved) {
        log_late(late, "reversed");
        return false;
      }
      log_late(late, "reversal not approved; sending a void");
      if (send_step(late, step_t::void_)) return true;
      late.report_undone("approved after the local timeout; the reversal was not approved and the void could not be "
                         "sent: void it by hand");
      return false;
    case step_t::void_:
      if (approved) {
        log_late(late, "voided");
      } else {
        late.report_undone(answered ? "approved after the local timeout; neither its reversal nor its void was "
                                      "approved: void it by hand"
                                    : "approved after the local timeout; the reversal was not approved and the "
                                      "void's answer never came: check it, void it by hand");
      }
      return false;
  }
  return false;
}

}  // namespace

void v_trevala_late_watch(v_txn_t& txn) {
  if (!txn.srv_trans) return;
  auto late = std::make_unique<late_send_t>(txn);
  late->trans = std::move(txn.srv_trans);
  txn.srv_trans.reset();
  LK_trans_set_userdata(*late->trans, late.get());
  comm_trevala_adopt(std::move(late));
}

bool v_trevala_late_event(LK_conn& conn, LK_event type, LK_trans& trans) {
  late_send_t* late = LK_trans_userdata<late_send_t>(trans);
  if (!late) return false;
  if (type != LK_event::response && type != LK_event::trans_error && type != LK_event::trans_failed) return true;
  if (!next_step(*late, conn, trans, type)) {
    comm_trevala_release(*late);
    v_shutdown_signal();  // a shutdown may wait for it
  }
  return true;
}
