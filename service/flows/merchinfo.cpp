// The merchant-information cache and the helpers its machine and the request checks share: the
// industry and permission tables, expiry, permission lists and the request failure text.
#include "service/flows/merchinfo.h"

#include <memory>
#include <unordered_map>

#include "base/text.h"
#include "libnorvik/core/kd_types.h"
#include "service/core/seams.h"
#include "service/core/settings.h"

namespace {

// ---- The cache ----

// One user's cached record and the copy of it that transaction records share. The copy is made
// when a record first asks for it and dropped whenever the cached record is handed out for
// changing, so a record never sees a change made after it got its copy.
struct merchinfo_slot_t {
  std::unique_ptr<v_merchinfo_t> record;
  std::shared_ptr<const v_merchinfo_t> shared;
};

// Keyed by the lower-cased user name. Records sit behind pointers so that a reference handed
// out stays put while other users are entered.
using merchinfo_map_t = std::unordered_map<std::string, merchinfo_slot_t>;

std::unique_ptr<merchinfo_map_t>& merchinfo_map() {
  static std::unique_ptr<merchinfo_map_t> map;
  return map;
}

// A cached record older than this is asked for again.
constexpr std::int64_t merchinfo_max_age_s = 86400;

// ---- Industry codes ("indcode" of the card parameters) ----

struct IndustryRow {
  std::string_view code;
  std::uint32_t bit;
};

// Mail order ("m") and e-commerce ("e") share a bit; "m" comes first, so it is the one read back.
constexpr IndustryRow industry_table[] = {
    {"r", V_MERCH_INDUSTRY_RETAIL},     {"m", V_MERCH_INDUSTRY_MOTO},        {"e", V_MERCH_INDUSTRY_MOTO},
    {"f", V_MERCH_INDUSTRY_RESTAURANT}, {"h", V_MERCH_INDUSTRY_HOTEL},       {"af", V_MERCH_INDUSTRY_AUTOFUEL},
    {"g", V_MERCH_INDUSTRY_GROCERY},    {"rs", V_MERCH_INDUSTRY_RESTSERVICE},
};

// ---- Permissions a request needs ----

enum class PermWhen {
  always,
  emv_device,   // the merchant has any merchant flag and the device reads chips
  interac_mac,  // the merchant takes Interac and the device can MAC
};

struct PermRule {
  std::string_view permission;
  std::uint32_t actions;  // v_action_t bits the rule guards
  PermWhen when;
};

constexpr std::uint32_t sale_actions = V_ACTION_TXNREQUEST | V_ACTION_TXNSTART;
constexpr std::uint32_t finish_actions = V_ACTION_TXNREQUEST | V_ACTION_TXNFINISH;

constexpr PermRule perm_rules[] = {
    {"termload", sale_actions | V_ACTION_DEVICELOAD, PermWhen::emv_device},
    {"termload", sale_actions | V_ACTION_DEVICELOAD, PermWhen::interac_mac},
    {"admin", sale_actions, PermWhen::always},
    {"cardtype", sale_actions, PermWhen::always},
    {"emvcomplete", sale_actions, PermWhen::emv_device},
    {"interacmac", sale_actions, PermWhen::interac_mac},
    {"reversal", finish_actions, PermWhen::always},
    {"void", finish_actions, PermWhen::always},
};

bool perm_applies(PermWhen when, const v_merchinfo_t& merchant, std::uint32_t caps) {
  switch (when) {
    case PermWhen::always:
      return true;
    case PermWhen::emv_device:
      return merchant.merchant_flags != 0 && (caps & KD_CAPS_EMV_CONTACT) != 0;
    case PermWhen::interac_mac:
      return (merchant.merchant_flags & V_MERCH_FLAG_INTERAC) != 0 && (caps & KD_CAPS_MAC) != 0;
  }
  return false;
}

}  // namespace

// ---- The cache ------------------------------------------------------------------------------------

namespace {

// Counts the caches made: a cache that replaces another may get its address.
std::uint64_t& cache_number() {
  static std::uint64_t number = 0;
  return number;
}

// The last look-up, for the user's look-ups that follow it (a request asks several times): the
// user name as it was given, the cache it was made in and the slot it found. Slots stay put
// while their cache lives; none is ever removed from it.
struct last_lookup_t {
  std::uint64_t cache = 0;
  std::string username;
  merchinfo_slot_t* slot = nullptr;
};

last_lookup_t& last_lookup() {
  static last_lookup_t last;
  return last;
}

void new_cache() {
  merchinfo_map() = std::make_unique<merchinfo_map_t>();
  ++cache_number();
}

merchinfo_slot_t& slot_of(std::string_view username, std::int64_t now) {
  last_lookup_t& last = last_lookup();
  auto& map = merchinfo_map();
  if (map && last.slot && last.cache == cache_number() && last.username == username) return *last.slot;
  // Only a flow running outside start-up and shutdown gets here without a cache; it gets an
  // empty one rather than a crash.
  if (!map) new_cache();
  auto& slot = (*map)[base::to_lower(username)];
  if (!slot.record) {
    slot.record = std::make_unique<v_merchinfo_t>();
    slot.record->created = now;
  }
  last.cache = cache_number();
  last.username.assign(username);
  last.slot = &slot;
  return slot;
}

}  // namespace

void v_merchinfo_init() { new_cache(); }

void v_merchinfo_deinit() {
  merchinfo_map().reset();
  ++cache_number();
}

void v_merchinfo_clear_cache() { new_cache(); }

v_merchinfo_t& v_get_merchinfo(std::string_view username, std::int64_t now) {
  merchinfo_slot_t& slot = slot_of(username, now);
  slot.shared.reset();  // the caller may change the record
  return *slot.record;
}

const v_merchinfo_t& v_read_merchinfo(std::string_view username, std::int64_t now) {
  return *slot_of(username, now).record;
}

std::shared_ptr<const v_merchinfo_t> v_share_merchinfo(std::string_view username, std::int64_t now) {
  merchinfo_slot_t& slot = slot_of(username, now);
  if (!slot.shared || slot.shared->created != now) {
    auto copy = std::make_shared<v_merchinfo_t>(*slot.record);
    copy->created = now;
    slot.shared = std::move(copy);
  }
  return slot.shared;
}

// ---- Helpers ------------------------------------------------------------------------------------

bool v_merchinfo_expired(const v_merchinfo_t& record, bool force, std::int64_t now) {
  const std::string* safd = v_settings_get_value_key(V_KEY_TREVALA_SAFD_COMM);
  if (safd && base::is_true(*safd)) return false;
  const bool fresh = now >= record.created && now - record.created <= merchinfo_max_age_s;
  return force || !fresh;
}

bool v_merchinfo_check_expire(v_merchinfo_t& record, bool force, std::int64_t now) {
  if (!v_merchinfo_expired(record, force, now)) return false;
  record = v_merchinfo_t{};
  record.created = now;
  return true;
}

bool v_merchinfo_verifyperms(const v_txn_t& txn, std::string& err) {
  static const v_merchinfo_t no_merchant;
  const v_merchinfo_t& merchant = txn.merchinfo ? *txn.merchinfo : no_merchant;
  for (const PermRule& rule : perm_rules) {
    if ((rule.actions & txn.action) == 0 || !perm_applies(rule.when, merchant, txn.caps)) continue;
    if (!merchant.trantypes.contains(rule.permission)) {
      err = "Missing " + std::string(rule.permission) + " permission";
      return false;
    }
  }
  return true;
}

std::optional<std::string_view> v_merchinfo_to_code(const v_txn_t& txn) {
  if (!txn.merchinfo) return std::nullopt;
  for (const IndustryRow& row : industry_table) {
    if ((txn.merchinfo->industry & row.bit) != 0) return row.code;
  }
  return std::nullopt;
}

std::uint32_t v_merchinfo_industry_from_code(std::string_view code) {
  for (const IndustryRow& row : industry_table) {
    if (base::iequals(code, row.code)) return row.bit;
  }
  return 0;
}

base::Dict v_merchinfo_explode_perms(std::string_view text) {
  base::Dict perms(true);
  while (!text.empty()) {
    const std::size_t bar = text.find('|');
    const std::string_view name = text.substr(0, bar);
    if (!name.empty()) perms.set(name, "1");
    if (bar == std::string_view::npos) break;
    text.remove_prefix(bar + 1);
  }
  return perms;
}

void v_merchinfo_write_error(v_txn_t& txn, std::string_view request) {
  std::string_view verbiage = txn.srv_resp.get_or("verbiage");
  if (verbiage.empty()) verbiage = "Connection error";
  v_txn_set_result(txn, v_errcode_t::TREVALA_ERROR, std::string(request) + " failed: " + std::string(verbiage));
}
