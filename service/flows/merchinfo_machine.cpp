// The "Merchant info" machine: fills the request user's cached record with the three
// administrative answers it still lacks, then gives the transaction record its copy.
//
// Each state looks the cached record up again rather than keeping a pointer across the sends:
// the record lives in a cache that start-up, shutdown and configuration changes replace.
#include <array>
#include <memory>

#include "base/csv.h"
#include "base/text.h"
#include "service/core/txn_registry.h"
#include "service/flows/merchinfo.h"
#include "service/flows/trevala_send.h"

namespace {

// ---- Card types ----

struct CardClassRow {
  std::string_view cardtype;
  v_cardclass_t classes;
  std::uint32_t merchant_flags;
};

// Any other card type is a credit card type.
constexpr CardClassRow cardclass_table[] = {
    {"ebt", V_CARDCLASS_EBTFS | V_CARDCLASS_EBTCB, 0},
    {"gift", V_CARDCLASS_GIFT, 0},
    {"visadebit", V_CARDCLASS_DEBIT, 0},
    {"mcdebit", V_CARDCLASS_DEBIT, 0},
    {"otherdebit", V_CARDCLASS_DEBIT | V_CARDCLASS_OTHERDEBIT, 0},
    {"interac", V_CARDCLASS_INTERAC, V_MERCH_FLAG_INTERAC},
};
constexpr CardClassRow credit_row = {"", V_CARDCLASS_CREDIT, 0};

const CardClassRow& cardclass_of(std::string_view cardtype) {
  for (const CardClassRow& row : cardclass_table) {
    if (base::iequals(cardtype, row.cardtype)) return row;
  }
  return credit_row;
}

// ---- Permission widening ----

// A permission to any action of a group is a permission to all of them.
constexpr std::array<std::string_view, 4> refund_group = {"return", "reload", "credit", "merchreturn"};
constexpr std::array<std::string_view, 2> sale_group = {"sale", "redemption"};
constexpr std::array<std::string_view, 2> activate_group = {"activate", "issue"};

template <std::size_t N>
void widen(base::Dict& perms, const std::array<std::string_view, N>& group) {
  bool any = false;
  for (std::string_view name : group) any = any || perms.contains(name);
  if (!any) return;
  for (std::string_view name : group) perms.set(name, "1");
}

// ---- Receipt header (terminal parameters) ----

constexpr std::string_view receipt_keys[] = {"merch_name",  "merch_addr1", "merch_addr2", "merch_addr3",
                                             "merch_phone", "merch_email", "merch_url"};

// ---- The three requests ----

// The texts of a request whose answer must be CSV.
struct CsvTexts {
  std::string_view request;  // "<request> failed: ..."
  std::string_view failure;  // "<failure>: <verbiage>" for a key/value answer with a verbiage
  std::string_view no_csv;   // a key/value answer without one
  std::string_view invalid;  // unparsable CSV, or no data row
};

// The getperms texts say "getparams": callers match on them as they are.
constexpr CsvTexts getperms_texts = {"getperms", "getparams failure", "Did not get getparams CSV data",
                                     "Invalid getperms response"};
constexpr CsvTexts cardparams_texts = {"cardparams", "cardparams failure", "Did not get cardparams CSV data",
                                       "Invalid cardparams response"};

std::int64_t now_of(const v_txn_t& txn) { return txn.registry().loop().now(); }

// The user's cached record, to change it.
v_merchinfo_t& cached(const v_txn_t& txn) { return v_get_merchinfo(txn.request.get_or("username"), now_of(txn)); }
// The same, to read it: the copy that records share stays.
const v_merchinfo_t& cached_read(const v_txn_t& txn) {
  return v_read_merchinfo(txn.request.get_or("username"), now_of(txn));
}

// The CSV answer of the send that just ended, in `doc`; false with the result set when the
// server refused, answered key/value, or sent CSV without a data row or that does not parse.
bool read_csv_answer(v_txn_t& txn, const CsvTexts& texts, base::Csv& doc) {
  if (txn.srv_state != v_srv_state_t::APPROVED) {
    v_merchinfo_write_error(txn, texts.request);
    return false;
  }
  if (txn.srv_raw.empty()) {
    const std::string_view verbiage = txn.srv_resp.get_or("verbiage");
    v_txn_set_result(txn, v_errcode_t::TREVALA_ERROR,
                     verbiage.empty() ? std::string(texts.no_csv) : std::string(texts.failure) + ": " + std::string(verbiage));
    return false;
  }
  if (!doc.parse(txn.srv_raw) || doc.row_count() == 0) {
    v_txn_set_result(txn, v_errcode_t::TREVALA_ERROR, texts.invalid);
    return false;
  }
  return true;
}

// ---- States ----

// The states a cached answer skips to.
constexpr base::StateId state_cardparams = 5;
constexpr base::StateId state_termparams = 8;
constexpr base::StateId state_duplicating = 11;

int state_expire(v_txn_t* txn, base::NextId*) {
  const bool force = txn->action == V_ACTION_DEVICELOAD;
  if (v_merchinfo_expired(cached_read(*txn), force, now_of(*txn))) {
    v_merchinfo_check_expire(cached(*txn), force, now_of(*txn));
  }
  return V_SM_NEXT;
}

int state_getperms_request(v_txn_t* txn, base::NextId* next) {
  if (cached_read(*txn).perms_loaded) {
    *next = state_cardparams;
    return V_SM_NEXT;
  }
  txn->srv_req.set("action", "admin");
  txn->srv_req.set("admin", "getperms");
  return V_SM_NEXT;
}

int state_getperms_process(v_txn_t* txn, base::NextId*) {
  base::Csv doc;
  if (!read_csv_answer(*txn, getperms_texts, doc)) return V_SM_ERROR;
  if (doc.cell(0, "obscure").empty()) {
    v_txn_set_result(*txn, v_errcode_t::TREVALA_ERROR,
                     "Only subusers with the obscure sensitive data flag set are allowed");
    return V_SM_ERROR;
  }
  v_merchinfo_t& merchant = cached(*txn);
  merchant.perms_loaded = true;
  merchant.trantypes = v_merchinfo_explode_perms(doc.cell(0, "trantypes"));
  merchant.admintypes = v_merchinfo_explode_perms(doc.cell(0, "admintypes"));
  widen(merchant.trantypes, refund_group);
  widen(merchant.trantypes, sale_group);
  widen(merchant.trantypes, activate_group);
  return V_SM_NEXT;
}

int state_cardparams_request(v_txn_t* txn, base::NextId* next) {
  if (cached_read(*txn).cardparams_loaded) {
    *next = state_termparams;
    return V_SM_NEXT;
  }
  txn->srv_req.set("action", "admin");
  txn->srv_req.set("admin", "merchinfo");
  txn->srv_req.set("merchinfo", "cardparams");
  return V_SM_NEXT;
}

// The "emv" cell: "CONTACT|CONTACTLESS" and the like.
void add_emv(v_merchinfo_t& merchant, const std::string& cardtype, std::string_view words) {
  base::Dict interfaces(true);
  for (const auto& entry : v_merchinfo_explode_perms(words)) {
    if (base::iequals(entry.key, "CONTACT")) {
      merchant.emv_contact = true;
      interfaces.set("contact", "1");
    } else if (base::iequals(entry.key, "CONTACTLESS")) {
      merchant.emv_contactless = true;
      interfaces.set("contactless", "1");
    }
  }
  if (interfaces.empty()) return;
  merchant.merchant_flags |= V_MERCH_FLAG_EMV;
  merchant.emv_by_cardtype[cardtype].merge(interfaces);
}

int state_cardparams_process(v_txn_t* txn, base::NextId*) {
  base::Csv doc;
  if (!read_csv_answer(*txn, cardparams_texts, doc)) return V_SM_ERROR;
  v_merchinfo_t& merchant = cached(*txn);
  for (std::size_t r = 0; r < doc.row_count(); ++r) {
    const std::string cardtype(doc.cell(r, "cardtype"));
    if (cardtype.empty()) continue;
    merchant.cardtypes.set(cardtype, "1");

    const std::string_view merchid = doc.cell(r, "auth_merchid");
    if (!merchid.empty()) {
      // Receipts show only the last four characters of a merchant id.
      const std::string_view last4 = merchid.substr(merchid.size() > 4 ? merchid.size() - 4 : 0);
      merchant.merchids.set(cardtype, last4);
      if (merchant.default_merchid.empty()) merchant.default_merchid = last4;
    }
    const std::string_view proc = doc.cell(r, "auth_proc");
    if (!proc.empty()) {
      merchant.processors.set(cardtype, proc);
      if (merchant.default_processor.empty()) merchant.default_processor = proc;
    }

    const CardClassRow& cls = cardclass_of(cardtype);
    merchant.cardclasses |= cls.classes;
    merchant.merchant_flags |= cls.merchant_flags;

    if (merchant.industry == 0) merchant.industry = v_merchinfo_industry_from_code(doc.cell(r, "indcode"));
    add_emv(merchant, cardtype, doc.cell(r, "emv"));
  }
  merchant.cardparams_loaded = true;
  if (merchant.emv_contactless) merchant.merchant_flags |= V_MERCH_FLAG_CONTACTLESS;
  if (merchant.cardclasses == 0) merchant.cardclasses = V_CARDCLASS_CREDIT;
  return V_SM_NEXT;
}

int state_termparams_request(v_txn_t* txn, base::NextId* next) {
  if (cached_read(*txn).termparams_loaded) {
    *next = state_duplicating;
    return V_SM_NEXT;
  }
  txn->srv_req.set("action", "admin");
  txn->srv_req.set("admin", "merchinfo");
  txn->srv_req.set("merchinfo", "termparams");
  return V_SM_NEXT;
}

int state_termparams_process(v_txn_t* txn, base::NextId*) {
  if (txn->srv_state != v_srv_state_t::APPROVED) {
    v_merchinfo_write_error(*txn, "termparams");
    return V_SM_ERROR;
  }
  const base::Dict& answer = txn->srv_resp;
  // Address lines 2 and 3 make sense only under a first line.
  const bool have_addr1 = !answer.get_or("merch_addr1").empty();
  base::Dict receipt(true);
  for (std::string_view key : receipt_keys) {
    if (!have_addr1 && (key == "merch_addr2" || key == "merch_addr3")) continue;
    if (const std::string* value = answer.get(key)) receipt.set(key, *value);
  }
  v_merchinfo_t& merchant = cached(*txn);
  merchant.receipt = std::move(receipt);
  merchant.termparams_loaded = true;
  merchant.e2ekeys = base::is_true(answer.get_or("e2ekeys"));
  return V_SM_NEXT;
}

int state_duplicate(v_txn_t* txn, base::NextId*) {
  const std::string_view username = txn->request.get_or("username");
  if (username.empty()) {
    v_txn_set_result(*txn, v_errcode_t::INTERNAL_ERROR, "Could not duplicate merchinfo");
    return V_SM_ERROR;
  }
  txn->merchinfo = v_share_merchinfo(username, now_of(*txn));
  return V_SM_NEXT;
}

}  // namespace

v_sm_def_t v_create_state_machine_merchinfo() {
  return v_sm_builder("Merchant info")
      .add_state(1, "Requesting merchant information", state_expire)
      .add_state(2, "Requesting user permissions", state_getperms_request)
      .add_sub_machine(3, "Sending request to Trevala", v_create_state_machine_trevala())
      .add_state(4, "Processing user permissions", state_getperms_process)
      .add_state(state_cardparams, "Requesting card parameters", state_cardparams_request)
      .add_sub_machine(6, "Sending request to Trevala", v_create_state_machine_trevala())
      .add_state(7, "Processing card parameters", state_cardparams_process)
      .add_state(state_termparams, "Requesting terminal parameters", state_termparams_request)
      .add_sub_machine(9, "Sending request to Trevala", v_create_state_machine_trevala())
      .add_state(10, "Processing terminal parameters", state_termparams_process)
      .add_state(state_duplicating, "Duplicating merchant information", state_duplicate)
      .build();
}
