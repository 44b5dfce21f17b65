#include "service/flows/trevala_late.h"

#include <memory>
#include <string>
#include <string_view>

#include "base/text.h"
#include "service/core/comm_trevala.h"
#include "service/core/enc_dict.h"
#include "service/core/logging.h"

namespace {

constexpr std::string_view takeback_reason = "TIMEOUT";

enum class step_t {
  watch,     // the payment send itself, waiting for its late answer
  reversal,  // taking its approval back
  void_,     // the reversal was not approved
};

class late_send_t final : public comm_trevala_orphan_t {
public:
  explicit late_send_t(const v_txn_t& txn) : username(txn.request.get_or("username")) {
    if (const auto secret = txn.secret->get("password")) password.insert("password", secret->view());
    keys.merge(txn.devinfo);
    keys.merge(txn.extra());
  }

  step_t step = step_t::watch;
  std::shared_ptr<LK_trans> trans;
  std::string username;
  v_enc_dict_t password;
  base::Dict keys{true};  // the device's information, "v_groupid" and "v_version"
  std::string ttid;       // the approval being taken back
};

void log_late(const late_send_t& late, const char* what) {
  v_logging_log(V_LOG_WARNING, &late, 0, V_LOGID_K_CONN, "Late payment answer, ttid %s: %s",
                late.ttid.empty() ? "(none)" : late.ttid.c_str(), what);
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
bool next_step(late_send_t& late, const LK_trans& trans, LK_event type) {
  const bool approved = type == LK_event::response && approves(trans, late.step);
  switch (late.step) {
    case step_t::watch: {
      if (!approved) return false;  // declined, or never answered: nothing to take back
      late.ttid.assign(LK_trans_response_param(trans, "ttid").value_or(""));
      if (late.ttid.empty()) {
        log_late(late, "approved after the local timeout without a ttid; it cannot be taken back");
        return false;
      }
      log_late(late, "approved after the local timeout; sending a reversal");
      if (send_step(late, step_t::reversal)) return true;
      log_late(late, "the reversal could not be sent");
      return false;
    }
    case step_t::reversal:
      if (approved) {
        log_late(late, "reversed");
        return false;
      }
      log_late(late, "reversal not approved; sending a void");
      if (send_step(late, step_t::void_)) return true;
      log_late(late, "the void could not be sent");
      return false;
    case step_t::void_:
      log_late(late, approved ? "voided" : "void not approved; the approval stands");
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

bool v_trevala_late_event(LK_conn&, LK_event type, LK_trans& trans) {
  late_send_t* late = LK_trans_userdata<late_send_t>(trans);
  if (!late) return false;
  if (type != LK_event::response && type != LK_event::trans_error && type != LK_event::trans_failed) return true;
  if (!next_step(*late, trans, type)) comm_trevala_release(*late);
  return true;
}
