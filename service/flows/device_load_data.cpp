/*
 * Builds a terminal's EMV load data and gives it to the device, as a state machine run once per
 * transaction record. It checks whether the terminal needs load data and whether a cached copy
 * exists for its load id. If not, it sends four "termload" requests in turn, and a processing
 * state after each one parses the answer into txn->ld. Finally it adds the industry code and load
 * id, then caches the result under the load id or hands it straight to the device. The public
 * v_ld_add_* functions turn one server answer each into load data fields.
 */
#include "service/flows/device_load_data.h"

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/text.h"
#include "libnorvik/core/kd_ops.h"
#include "service/flows/device_common.h"
#include "service/flows/merchinfo.h"
#include "service/flows/prompts.h"
#include "service/flows/trevala_send.h"

namespace {

// Where each column or key of the payment server's answers goes.
struct field_of_t {
  std::string_view name;
  KD_emvfield_t field;
};

// Each AID row's contact fields. "termcaps" also appears in the terminal keys below: here it is
// set per RID or AID, there at terminal level (id "").
constexpr field_of_t aid_columns[] = {
    {"description", KD_EMVFIELD_DESCRIPTION},
    {"aid_version", KD_EMVFIELD_AID_VERSION},
    {"partial_matching", KD_EMVFIELD_PARTIAL_MATCHING},
};

constexpr field_of_t cardparam_columns[] = {
    {"offline_floor_limit", KD_EMVFIELD_OFFLINE_FLOOR_LIMIT},
    {"threshold_value_biased", KD_EMVFIELD_THRESHOLD_VALUE_BIASED},
    {"max_percent_biased", KD_EMVFIELD_MAX_PERCENT_BIASED},
    {"target_percent_random", KD_EMVFIELD_TARGET_PERCENT_RANDOM},
    {"tac_default", KD_EMVFIELD_TAC_DEFAULT},
    {"tac_deny", KD_EMVFIELD_TAC_DENY},
    {"tac_online", KD_EMVFIELD_TAC_ONLINE},
    {"default_ddol", KD_EMVFIELD_DEFAULT_DDOL},
    {"default_tdol", KD_EMVFIELD_DEFAULT_TDOL},
    {"term_ctls_rcpt_req", KD_EMVFIELD_TERM_CTLS_RCPT_REQ},
    {"term_option_status", KD_EMVFIELD_TERM_OPTION_STATUS},
    {"term_trans_info", KD_EMVFIELD_TERM_TRANS_INFO},
    {"merch_type_ind", KD_EMVFIELD_MERCH_TYPE_IND},
    {"ctls_floor_limit", KD_EMVFIELD_CTLS_FLOOR_LIMIT},
    {"ctls_nocvm_limit", KD_EMVFIELD_CTLS_NOCVM_LIMIT},
    {"ctls_msr_aid_version", KD_EMVFIELD_CTLS_MSR_AID_VERSION},
    {"ctls_aid_version_list", KD_EMVFIELD_CTLS_AID_VERSION_LIST},
    {"ctls_default_udol", KD_EMVFIELD_CTLS_DEFAULT_UDOL},
    {"termcaps", KD_EMVFIELD_TERMCAPS},
    {"pinbypass_allowed", KD_EMVFIELD_PINBYPASS_ALLOWED},
};

// Keys read from the termparams answer dictionary itself, not from CSV rows.
constexpr field_of_t termparam_keys[] = {
    {"countrycode", KD_EMVFIELD_COUNTRYCODE},
    {"currencycode", KD_EMVFIELD_CURRENCYCODE},
    {"currencyexp", KD_EMVFIELD_CURRENCYEXP},
    {"termcaps", KD_EMVFIELD_TERMCAPS},
    {"addltermcaps", KD_EMVFIELD_ADDLTERMCAPS},
    {"termtype", KD_EMVFIELD_TERMTYPE},
    {"loa_id", KD_EMVFIELD_LOA_ID},
};

// The status category given to every plain state of the machine.
constexpr int cat = v_cat(v_status_t::DEVICELOAD);

// Only non-empty values are set: an empty one would remove the field.
void set_field(KD_load_t& ld, std::string_view id, KD_emvfield_t field, std::string_view value, bool contactless) {
  if (!value.empty()) KD_load_set_emvfield(&ld, id, field, value, contactless);
}

void add_row_fields(KD_load_t& ld, const base::Csv& rows, std::size_t row, std::string_view id,
                    std::span<const field_of_t> columns, bool contactless) {
  // A cell that is empty is skipped by set_field, so a row only adds the columns it actually
  // fills.
  for (const field_of_t& column : columns) set_field(ld, id, column.field, rows.cell(row, column.name), contactless);
}

std::string_view load_id_of(const v_txn_t& txn) {
  v_device_loads_t* loads = v_txn_loads();
  // Empty when there is no loads registry. The cache and load-id field states treat that the same
  // as a terminal with no load id.
  return loads ? std::string_view(loads->get_device_load(v_txn_serial(txn)).load_id) : std::string_view();
}

// Returns V_SM_ERROR so that a state can end with "return fail(...)".
int fail(v_txn_t& txn, std::string_view text) {
  v_txn_set_result(txn, v_errcode_t::TREVALA_ERROR, text);
  return V_SM_ERROR;
}

// The CSV answer of the last request, or a failure: "failed to get <what>: <verbiage>" when
// the server gave a verbiage, else "Did not get <what> CSV data".
std::optional<base::Csv> csv_answer(v_txn_t& txn, std::string_view what) {
  base::Csv rows;
  // The answer must pass all three checks. For example, an approved answer with an empty body, or
  // with a body that does not parse, falls through to the verbiage message.
  if (txn.srv_state == v_srv_state_t::APPROVED && !txn.srv_raw.empty() && rows.parse(txn.srv_raw)) return rows;
  const std::string_view verbiage = txn.srv_resp.get_or("verbiage");
  if (!verbiage.empty()) {
    fail(txn, "failed to get " + std::string(what) + ": " + std::string(verbiage));
  } else {
    fail(txn, "Did not get " + std::string(what) + " CSV data");
  }
  return std::nullopt;
}

// ---- States -------------------------------------------------------------------------------------

int state_wanted(v_txn_t* txn, base::NextId*) {
  // All four conditions and the loads registry are required; otherwise the whole machine ends here
  // with nothing loaded. Later states rely on v_txn_loads() being non-null.
  const bool emv = txn->device && (txn->caps & KD_CAPS_EMV_CONTACT) != 0 && v_merch_takes_emv(*txn);
  return emv && v_txn_loads() ? V_SM_NEXT : V_SM_DONE;
}

int state_cached(v_txn_t* txn, base::NextId*) {
  // The cache answers nothing for an empty load id.
  if (const KD_load_t* cached = v_txn_loads()->get_ld(*txn)) {
    // On a cache hit the device gets the cached data and no server request is made. On a miss, a
    // fresh load data is created in the record for states 6 to 17 to fill.
    KD_dev_set_ld(txn->device, cached, true);
    return V_SM_DONE;
  }
  txn->ld = KD_load_create();
  return V_SM_NEXT;
}

// A "termload" request; the loa goes with the card and terminal parameters.
void request(v_txn_t& txn, std::string_view what, bool with_loa) {
  txn.srv_req.set("action", "termload");
  txn.srv_req.set("termload", what);
  // The loa is sent only when a loads registry exists.
  if (with_loa && v_txn_loads()) txn.srv_req.set("loa", v_txn_loads()->get_device_load(v_txn_serial(txn)).loa);
}

int state_request_capks(v_txn_t* txn, base::NextId*) {
  // The request states only fill srv_req. The sub-machine that follows each one sends it and
  // leaves srv_state, srv_raw and srv_resp for the processing state.
  request(*txn, "capks", false);
  return V_SM_NEXT;
}
int state_request_aids(v_txn_t* txn, base::NextId*) {
  request(*txn, "aidlist", false);
  return V_SM_NEXT;
}
int state_request_cardparams(v_txn_t* txn, base::NextId*) {
  request(*txn, "cardparams", true);
  return V_SM_NEXT;
}
int state_request_termparams(v_txn_t* txn, base::NextId*) {
  request(*txn, "termparams", true);
  return V_SM_NEXT;
}

int state_capks(v_txn_t* txn, base::NextId*) {
  const auto rows = csv_answer(*txn, "capks");
  if (!rows) return V_SM_ERROR;
  // Of the CSV answers, only CAPKs can fail once parsed. AID and card parameter rows are added
  // without a check.
  if (!v_ld_add_capks(*txn->ld, *rows)) return fail(*txn, "Failed to set capks");
  return V_SM_NEXT;
}

int state_aids(v_txn_t* txn, base::NextId*) {
  const auto rows = csv_answer(*txn, "AIDs");
  if (!rows) return V_SM_ERROR;
  v_ld_add_aids(*txn->ld, *rows);
  return V_SM_NEXT;
}

int state_cardparams(v_txn_t* txn, base::NextId*) {
  const auto rows = csv_answer(*txn, "cardparams");
  if (!rows) return V_SM_ERROR;
  v_ld_add_cardparams(*txn->ld, *rows);
  return V_SM_NEXT;
}

int state_termparams(v_txn_t* txn, base::NextId*) {
  // No CSV here: the answer's keys are read directly. An approved answer without any of the keys
  // adds nothing and still succeeds.
  if (txn->srv_state != v_srv_state_t::APPROVED) {
    const std::string_view verbiage = txn->srv_resp.get_or("verbiage");
    return fail(*txn, verbiage.empty() ? std::string("failed to get termparams")
                                       : "failed to get termparams: " + std::string(verbiage));
  }
  v_ld_add_termparams(*txn->ld, txn->srv_resp);
  return V_SM_NEXT;
}

int state_industry(v_txn_t* txn, base::NextId*) {
  // Set only when the merchant info yields a code.
  if (const auto code = v_merchinfo_to_code(*txn)) set_field(*txn->ld, "", KD_EMVFIELD_INDUSTRY_CODE, *code, false);
  return V_SM_NEXT;
}

int state_load_id(v_txn_t* txn, base::NextId*) {
  set_field(*txn->ld, "", KD_EMVFIELD_LOAD_ID, load_id_of(*txn), false);
  return V_SM_NEXT;
}

int state_cache(v_txn_t* txn, base::NextId*) {
  v_device_loads_t* loads = v_txn_loads();
  // A non-empty load id implies v_txn_loads() returned a registry, so loads is non-null below.
  if (load_id_of(*txn).empty()) {
    // Fetched for this terminal alone.
    KD_dev_set_ld(txn->device, txn->ld.get(), true);
    // The load data is dropped from the record after it is given to the device, so nothing is
    // cached for an empty load id.
    txn->ld.reset();
    return V_SM_DONE;
  }
  // save_ld takes ownership of txn->ld. The device then receives the cached copy, the same one
  // that later terminals with this load id get in state 2.
  loads->save_ld(*txn, std::move(txn->ld));
  KD_dev_set_ld(txn->device, loads->get_ld(*txn), true);
  return V_SM_DONE;
}

}  // namespace

// Rows added before a refused one stay in ld.
bool v_ld_add_capks(KD_load_t& ld, const base::Csv& rows) {
  for (std::size_t row = 0; row < rows.row_count(); ++row) {
    if (!KD_load_add_capk(&ld, rows.cell(row, "rid"), rows.cell(row, "key_index"), rows.cell(row, "modulus"),
                          rows.cell(row, "exponent"), rows.cell(row, "checksum"))) {
      return false;
    }
  }
  return true;
}

// A row without its RID or AID is skipped: its fields would land at terminal level.
void v_ld_add_aids(KD_load_t& ld, const base::Csv& rows) {
  for (std::size_t row = 0; row < rows.row_count(); ++row) {
    const std::string_view aid = rows.cell(row, "aid");
    if (!aid.empty()) add_row_fields(ld, rows, row, aid, aid_columns, false);
  }
}

void v_ld_add_cardparams(KD_load_t& ld, const base::Csv& rows) {
  for (std::size_t row = 0; row < rows.row_count(); ++row) {
    const std::string_view id = rows.cell(row, "rid_or_aid");
    // Each row chooses its own interface, so contact and contactless parameters for one AID come
    // from separate rows.
    const bool contactless = base::is_true(rows.cell(row, "is_contactless"));
    if (!id.empty()) add_row_fields(ld, rows, row, id, cardparam_columns, contactless);
  }
}

void v_ld_add_termparams(KD_load_t& ld, const base::Dict& answer) {
  // The id "" puts each value at terminal level.
  for (const field_of_t& key : termparam_keys) set_field(ld, "", key.field, answer.get_or(key.name), false);
}

v_sm_def_t v_create_state_machine_device_set_ld() {
  // Order matters: each request state is followed by the send sub-machine and then the state that
  // reads its answer. A done at state 1 or 2 skips everything after it.
  return v_sm_builder("Process device loading data", v_status_t::DEVICELOAD)
      .add_state(1, "Verifying loading data", state_wanted, nullptr, cat)
      .add_state(2, "Verifying loading data", state_cached, nullptr, cat)
      .add_sub_machine(3, "Please wait", v_create_state_machine_waitmessage())
      .add_state(4, "Requesting CAPKs", state_request_capks, nullptr, cat)
      .add_sub_machine(5, "Requesting CAPKs", v_create_state_machine_trevala(), nullptr, nullptr, nullptr, cat)
      .add_state(6, "Processing CAPKs", state_capks, nullptr, cat)
      .add_state(7, "Requesting CAPKs", state_request_aids, nullptr, cat)
      .add_sub_machine(8, "Requesting CAPKs", v_create_state_machine_trevala(), nullptr, nullptr, nullptr, cat)
      .add_state(9, "Processing CAPKs", state_aids, nullptr, cat)
      .add_state(10, "Requesting card parameters", state_request_cardparams, nullptr, cat)
      .add_sub_machine(11, "Requesting card parameters", v_create_state_machine_trevala(), nullptr, nullptr, nullptr,
                       cat)
      .add_state(12, "Processing card parameters", state_cardparams, nullptr, cat)
      .add_state(13, "Requesting terminal parameters", state_request_termparams, nullptr, cat)
      .add_sub_machine(14, "Requesting terminal parameters", v_create_state_machine_trevala(), nullptr, nullptr,
                       nullptr, cat)
      .add_state(15, "Processing terminal parameters", state_termparams, nullptr, cat)
      .add_state(16, "Processing industry", state_industry, nullptr, cat)
      .add_state(17, "Processing industry", state_load_id, nullptr, cat)
      .add_state(18, "Caching loading data", state_cache, nullptr, cat)
      .build();
}
