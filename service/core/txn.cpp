#include "service/core/txn.h"

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "base/random.h"
#include "base/text.h"
#include "libnorvik/core/kd_load.h"
#include "service/core/gui.h"
#include "service/core/txn_card.h"
#include "service/core/txn_receipt.h"
#include "service/core/txn_registry.h"

namespace {

void wipe(std::string& s) { base::secure_wipe(s); }

// Storage of destroyed records, reused by the records made next on the same thread. Each
// request makes a record, and a block that size costs the allocator a sweep of its
// small-object lists on every allocation. The kept blocks cover the records of one pass of the
// loop over many connections (up to 128 ready connections, each with a request or two).
// Sanitizer builds allocate each record afresh, so a use after destruction is still caught.
struct BlockFree {
  void operator()(void* block) const { ::operator delete(block); }
};
constexpr std::size_t kSpareRecords = 256;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kReuseRecords = false;
#else
constexpr bool kReuseRecords = true;
#endif

std::vector<std::unique_ptr<void, BlockFree>>& spare_records() {
  thread_local std::vector<std::unique_ptr<void, BlockFree>> spare;
  return spare;
}

// Records whose take-back is under way (v_takeback_mark_t); read by the main loop.
std::atomic<std::size_t> takebacks_running{0};

}  // namespace

void v_takeback_mark_t::set(bool on) {
  if (on == on_) return;
  on_ = on;
  if (on) {
    takebacks_running.fetch_add(1);
  } else {
    takebacks_running.fetch_sub(1);
  }
}

std::size_t v_txn_takebacks_running() { return takebacks_running.load(); }

void* v_txn_t::operator new(std::size_t size) {
  auto& spare = spare_records();
  if (kReuseRecords && size == sizeof(v_txn_t) && !spare.empty()) {
    void* block = spare.back().release();
    spare.pop_back();
    return block;
  }
  return ::operator new(size);
}

void v_txn_t::operator delete(void* block, std::size_t size) noexcept {
  auto& spare = spare_records();
  if (kReuseRecords && size == sizeof(v_txn_t) && spare.size() < kSpareRecords) {
    try {
      spare.emplace_back(block);
      return;
    } catch (...) {
      // no room to keep it: free it below
    }
  }
  ::operator delete(block);
}

v_txn_t::v_txn_t(v_txn_registry_t& registry, v_txn_ref_t ref)
    : secret(std::make_unique<v_enc_dict_t>()),
      sensitive(std::make_unique<v_enc_dict_t>()),
      srv_timer(registry.loop(),
                [this] {
                  // Copied first: the handler may end the record, and with it this timer.
                  auto handler = registry_->hooks().srv_timeout;
                  if (handler) handler(*this);
                }),
      registry_(&registry),
      ref_(ref),
      tasks_(registry.loop()) {}

v_txn_t::~v_txn_t() {
  // The dictionaries and the encrypted ones wipe themselves; these texts may hold keys, MAC
  // material, issuer data or a raw server answer.
  for (std::string* text : {&srv_raw, &srv_tak, &srv_tpk, &mac_data, &mac_value, &issuer_data, &sigimage}) {
    wipe(*text);
  }
  if (csv_reply) wipe(*csv_reply);
}

// ---- Life ---------------------------------------------------------------------------------------

v_txn_t& v_txn_create(v_txn_registry_t& registry, base::Dict request, v_conn_t conn) {
  v_txn_t& txn = registry.create();
  txn.conn = std::move(conn);

  // The password lives only in the encrypted dictionary; the plain request forgets it (the
  // dictionary wipes what it removes).
  if (const std::string* password = request.get("password")) {
    txn.secret->insert("password", *password);
    request.remove("password");
  }
  if (request.caseless()) {
    txn.request = std::move(request);
  } else {
    txn.request.merge(request);  // the record looks keys up without regard to case
  }
  return txn;
}

const base::Dict& v_txn_t::extra() const {
  if (extra_.empty()) {
    // "v_groupid" ties the payment-server requests of one transaction together; it needs to be
    // unique, not secret. A draw from the buffered generator costs no system call.
    extra_.set("v_groupid", std::to_string(base::random_u64()));
    extra_.set("v_version", registry_->version());
  }
  return extra_;
}

void v_txn_destroy(v_txn_t* txn) {
  if (txn) txn->registry().destroy(*txn);
}

void v_txn_queue_runner(v_txn_t& txn) {
  if (!txn.runner || txn.registry().is_parked(txn)) return;
  // The record owns the task, so destroying the record cancels it; the look-up by reference is
  // a second guard that costs one hash probe.
  v_txn_registry_t* registry = &txn.registry();
  const v_txn_ref_t ref = txn.ref();
  txn.tasks_.queue([registry, ref] {
    v_txn_t* live = registry->find(ref);
    if (!live || !live->runner) return;
    const v_txn_runner_t run = live->runner;  // the runner may destroy the record
    run(*live);
  });
}

// ---- Results ------------------------------------------------------------------------------------

namespace {

// The end of v_txn_set_result_dict, once the dictionary is in: a failure never reads as an
// approval, and the result code is named.
void set_result_code(v_txn_t& txn, v_errcode_t code) {
  txn.result = code;
  if (code != v_errcode_t::SUCCESS) {
    if (const std::string* reply_code = txn.reply.get("code"); reply_code && base::iequals(*reply_code, "AUTH")) {
      txn.reply.set("code", "DENY");
    }
  }
  if (const auto name = v_errcode_from_enum(code)) txn.reply.set("v_errorcode", *name);
}

}  // namespace

void v_txn_set_result(v_txn_t& txn, v_errcode_t code, std::string_view text) {
  // v_txn_set_result_dict with a dictionary of at most the verbiage, without building one:
  // every immediate answer (a ping) comes this way.
  if (!text.empty()) txn.reply.set("verbiage", text);
  set_result_code(txn, code);
  v_txn_update_rcpt_data(txn);
}

void v_txn_set_result_dict(v_txn_t& txn, v_errcode_t code, const base::Dict& dict) {
  txn.reply.merge(dict);
  if (const std::string* verbiage = dict.get("verbiage"); verbiage && verbiage->empty()) {
    txn.reply.remove("verbiage");
  }
  set_result_code(txn, code);
}

void v_txn_set_result_cvs(v_txn_t& txn, v_errcode_t code, std::string_view text) {
  txn.result = code;
  if (txn.csv_reply) wipe(*txn.csv_reply);
  txn.csv_reply = std::string(text);
}

void v_status_update(v_txn_t& txn, v_status_t status, std::string_view text) {
  txn.status_code = status;
  txn.status_text = text.empty() ? std::string("Working...") : std::string(text);
}

bool v_is_cancelable(const v_txn_t& txn) {
  if (txn.canceled != v_txn_cancel_t::RUNNING || txn.cancel_machine_run) return false;
  if (txn.payment_final && txn.outcome == v_outcome_t::APPROVED) return false;
  if ((txn.action & (V_ACTION_PASSTHROUGH | V_ACTION_PASSTHROUGHMAC)) != 0 && txn.payment_sent) return false;
  return v_action_is_cancelable(static_cast<v_action_t>(txn.action));
}

bool v_delayed_response(const v_txn_t& txn) { return (txn.flags & V_FLAG_DELAYRESPONSE) != 0; }

bool v_txn_write_reply(v_txn_t& txn) {
  const std::shared_ptr<v_reply_sink_t> sink = txn.conn.lock();
  if (!sink) return false;
  // Whatever step put it there (the payment server's answer, passed through or copied for the
  // receipt), an account goes out masked as every account the service hands out.
  const bool returnbin = v_returnbin();
  if (txn.csv_reply) {
    v_reply_mask_account_csv(*txn.csv_reply, returnbin);
    sink->send_reply(txn.reply, &*txn.csv_reply);
    return true;
  }
  if (const auto name = v_errcode_from_enum(txn.result)) txn.reply.set("v_errorcode", *name);
  v_unsettled_t unsettled = txn.unsettled;
  // A cancel ends the record, not its payment: the server may still approve what it was sent.
  if (unsettled == v_unsettled_t::NONE && txn.payment_watched && txn.canceled != v_txn_cancel_t::RUNNING) {
    unsettled = v_unsettled_t::OUTCOME_UNKNOWN;
  }
  switch (unsettled) {
    case v_unsettled_t::NONE:
      break;
    case v_unsettled_t::OUTCOME_UNKNOWN:
      // The key a POS reads for a payment that may stand, whatever step ended the record.
      txn.reply.set("code", "timeout");
      txn.reply.set("verbiage", V_VERBIAGE_OUTCOME_UNKNOWN);
      break;
    case v_unsettled_t::NOT_TAKEN_BACK:
      // The code of a payment that may stand, whatever the failing step's code was: neither
      // CANCEL nor DENY, which a POS reads as "nothing stands". The ttid is what the clerk voids
      // it by.
      txn.reply.set("code", "timeout");
      txn.reply.set("verbiage", V_VERBIAGE_NOT_TAKEN_BACK);
      if (!txn.ttid.empty()) txn.reply.set("ttid", txn.ttid);
      break;
  }
  if (!txn.reply.contains("code")) {
    switch (txn.result) {
      case v_errcode_t::CANCELED: txn.reply.set("code", "CANCEL"); break;
      case v_errcode_t::SUCCESS: txn.reply.set("code", "AUTH"); break;
      case v_errcode_t::TIMEOUT: txn.reply.set("code", "TIMEOUT"); break;
      default: txn.reply.set("code", "DENY"); break;
    }
  }
  if (txn.flowflags != 0) txn.reply.set("v_flowflags", v_flowflags_to_str(txn.flowflags));
  v_reply_mask_account(txn.reply, returnbin);
  sink->send_reply(txn.reply, nullptr);
  return true;
}

// ---- Restarts -----------------------------------------------------------------------------------

v_enc_dict_t& v_txn_start_cardentry(v_txn_t& txn) {
  txn.sensitive = std::make_unique<v_enc_dict_t>();
  txn.card_read = 0;
  txn.card_brand = v_card_brand_t::OTHER;
  txn.mac_required = false;
  txn.emv_state = 0;
  return *txn.sensitive;
}

void v_txn_restart_mid(v_txn_t& txn) {
  txn.srv_state = v_srv_state_t::OUTSTANDING;
  txn.pending_next = 0;
  txn.srv_req = base::Dict(true);
  txn.srv_resp.clear();
  if (txn.csv_reply) wipe(*txn.csv_reply);
  txn.csv_reply.reset();
  for (std::string* text : {&txn.srv_raw, &txn.ttid, &txn.mac_data, &txn.mac_value, &txn.issuer_data}) {
    wipe(*text);
  }
  txn.sensitive->remove("pin");
  txn.sensitive->remove("ksn");
  txn.outcome = v_outcome_t::NONE;
  txn.result = v_errcode_t::FAILURE;
  if (txn.gui) v_gui_set_can_cancel(true);
}

void v_txn_restart_start(v_txn_t& txn) {
  v_txn_start_cardentry(txn);
  txn.cardclass = 0;
  txn.chip_swiped = false;
  txn.chip_tries = 0;
  txn.tap_tries = 0;
  txn.swipe_tries = 0;
  txn.entry_deadline_ms.reset();
  v_txn_restart_mid(txn);
}
