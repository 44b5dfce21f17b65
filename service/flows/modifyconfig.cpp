#include "service/flows/modifyconfig.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "service/core/comm_trevala.h"
#include "service/core/settings.h"
#include "service/core/txn_registry.h"
#include "service/flows/chkpwd.h"
#include "service/flows/merchinfo.h"

namespace {

struct modify_state_t {
  bool pending = false;
  // The record that admitted the pending change; only it ends the change.
  v_txn_registry_t* registry = nullptr;
  v_txn_ref_t owner;
  // signal_modify: the record whose machine waits in state 3.
  v_txn_ref_t waiter;
  bool waiting = false;
};

modify_state_t state;

constexpr base::StateId state_modify = 3;
constexpr base::StateId state_done = 4;
constexpr base::StateId state_error_exit = 5;

// What a request gives for one setting: its value in each spelling, none for a spelling it
// lacks.
struct given_t {
  const std::string* slash = nullptr;
  const std::string* dot = nullptr;

  bool named() const { return slash || dot; }
  // The slash form's value, else the dot form's when the slash form is missing or empty.
  std::string_view value() const {
    if (slash && !slash->empty()) return *slash;
    return dot ? std::string_view(*dot) : std::string_view();
  }
  // Both spellings given, not empty, and different: which one was meant cannot be told.
  bool disagree() const { return slash && dot && !slash->empty() && !dot->empty() && *slash != *dot; }
};

given_t given(const v_txn_t& txn, int key_id) {
  given_t out;
  if (const auto name = v_settings_get_key_name(key_id)) out.slash = txn.request.get(*name);
  if (const auto name = v_settings_get_key_name_dot(key_id)) out.dot = txn.request.get(*name);
  return out;
}

// The settings a change takes, by key id.
constexpr int taken_keys[] = {V_KEY_TREVALA_HOST, V_KEY_TREVALA_PORT, V_KEY_VANTREL_IDLE_MESSAGE};

bool is_taken(std::string_view key) {
  return std::any_of(std::begin(taken_keys), std::end(taken_keys), [&](int id) {
    for (const auto& name : {v_settings_get_key_name(id), v_settings_get_key_name_dot(id)}) {
      if (name && base::iequals(*name, key)) return true;
    }
    return false;
  });
}

// The request keys that name a setting ("section/key" or "section.key") this change does not
// take, in the request's order. The other keys (v_action, username, ...) belong to the request.
std::vector<std::string_view> keys_not_taken(const v_txn_t& txn) {
  std::vector<std::string_view> out;
  for (const auto& entry : txn.request) {
    const std::string_view key = entry.key;
    if (key.find_first_of("/.") != std::string_view::npos && !is_taken(key)) out.push_back(key);
  }
  return out;
}

// "a, b, c": keys named in a refusal, never their values (one may be a secret).
std::string joined(const std::vector<std::string_view>& keys) {
  std::string text;
  for (const std::string_view key : keys) {
    if (!text.empty()) text += ", ";
    text += key;
  }
  return text;
}

// The refusal of a request with settings the change does not take.
std::string not_taken_text(const std::vector<std::string_view>& keys) {
  return "Invalid parameter: " + joined(keys) +
         " (not taken: modifyconfig changes only trevala/host, trevala/port and vantrel/idle_message; nothing was "
         "modified)";
}

// The settings taken (slash form, in table order) whose given spellings `fault` holds for.
template <typename Fault>
std::vector<std::string_view> taken_where(const v_txn_t& txn, Fault fault) {
  std::vector<std::string_view> out;
  for (const int id : taken_keys) {
    if (fault(given(txn, id))) out.push_back(v_settings_get_key_name(id).value_or(""));
  }
  return out;
}

// Why a request cannot be taken as it stands, before its values are looked at: a setting the
// change does not take; no setting at all; a setting in both spellings with different values;
// a setting given empty (the change writes values and never clears one). False when none.
bool refuse_request(v_txn_t& txn) {
  if (const auto refused = keys_not_taken(txn); !refused.empty()) {
    v_txn_set_result(txn, v_errcode_t::INVALID_PARAM, not_taken_text(refused));
    return true;
  }
  if (taken_where(txn, [](const given_t& g) { return g.named(); }).empty()) {
    v_txn_set_result(txn, v_errcode_t::MISSING_PARAM,
                     "Missing parameter: trevala/host, trevala/port or vantrel/idle_message (nothing was modified)");
    return true;
  }
  if (const auto twice = taken_where(txn, [](const given_t& g) { return g.disagree(); }); !twice.empty()) {
    v_txn_set_result(txn, v_errcode_t::INVALID_PARAM,
                     "Invalid parameter: " + joined(twice) +
                         " (given as section/key and as section.key with different values; nothing was modified)");
    return true;
  }
  if (const auto empty = taken_where(txn, [](const given_t& g) { return g.named() && g.value().empty(); });
      !empty.empty()) {
    v_txn_set_result(txn, v_errcode_t::INVALID_PARAM,
                     "Invalid parameter: " + joined(empty) +
                         " (empty: modifyconfig does not clear a setting; nothing was modified)");
    return true;
  }
  return false;
}

// The port as the client library takes it: digits only, 1-65535.
std::optional<unsigned> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return value;
}

// A host name or address never holds blanks or control characters; such a value could not be
// written to the INI either.
bool plausible_host(std::string_view host) {
  return std::none_of(host.begin(), host.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

// Ends the pending change when `txn` admitted it, and resumes the parked requests.
void release_pending(v_txn_t& txn) {
  if (!state.pending || state.registry != &txn.registry() || !(state.owner == txn.ref())) return;
  v_txn_registry_t& registry = txn.registry();
  state = {};
  registry.resume_parked();
}

int state_modify_admit(v_txn_t* txn, base::NextId*) {
  if (state.pending) {
    v_txn_set_result(*txn, v_errcode_t::PENDING_TRAN, "Modify config operation already pending.");
    return V_SM_ERROR;
  }
  const std::string* localonly = v_settings_get_value_key(V_KEY_VANTREL_LOCALONLY);
  if (localonly && !base::is_true(*localonly)) {
    v_txn_set_result(*txn, v_errcode_t::INVALID_USE, "Modify config operation only allowed when listening locally");
    return V_SM_ERROR;
  }
  const std::string* secret = v_settings_get_value_key(V_KEY_VANTREL_SHAREDSECRET);
  if (!secret || secret->empty()) {
    v_txn_set_result(*txn, v_errcode_t::INVALID_USE, "Modify config operation only allowed when shared secret is set");
    return V_SM_ERROR;
  }
  // All or nothing: a request that the change cannot take as it stands changes nothing, so
  // that no POS reads "modified" for a key that was dropped or a value that was not written.
  // Refused here, before the change is pending, it parks no other request and waits for none.
  if (refuse_request(*txn)) return V_SM_ERROR;
  state.pending = true;
  state.registry = &txn->registry();
  state.owner = txn->ref();
  return V_SM_NEXT;
}

int post_modify_chkpwd(v_txn_t* txn, int status, base::NextId* next) {
  // An unreachable server cannot refuse the credentials; a refusal can only come from one that
  // answered.
  *next = status == V_SM_DONE || txn->srv_state == v_srv_state_t::NO_ANSWER ? state_modify : state_error_exit;
  return V_SM_NEXT;
}

int state_modify_apply(v_txn_t* txn, base::NextId* next) {
  state.waiting = false;
  const v_txn_registry_t& registry = txn->registry();
  if (registry.running_cnt() - registry.pending_cnt() != 1) {
    state.waiter = txn->ref();
    state.waiting = true;
    return V_SM_WAIT;
  }

  const std::string host(given(*txn, V_KEY_TREVALA_HOST).value());
  const std::string port_text(given(*txn, V_KEY_TREVALA_PORT).value());
  const std::string idle_message(given(*txn, V_KEY_VANTREL_IDLE_MESSAGE).value());

  std::optional<unsigned> port;
  if (!port_text.empty()) {
    port = parse_port(port_text);
    if (!port) {
      v_txn_set_result(*txn, v_errcode_t::INVALID_USE, "Trevala port (" + port_text + ") is invalid");
      *next = state_error_exit;
      return V_SM_NEXT;
    }
  }
  if (!host.empty() && !plausible_host(host)) {
    v_txn_set_result(*txn, v_errcode_t::INVALID_USE, "Trevala host (" + host + ") is invalid");
    *next = state_error_exit;
    return V_SM_NEXT;
  }

  // Written whole or not at all, before anything else moves: the answer never says
  // "modified" for a change that the INI does not hold.
  std::vector<v_settings_change_t> changes;
  if (!host.empty()) changes.push_back({V_KEY_TREVALA_HOST, host});
  if (port) changes.push_back({V_KEY_TREVALA_PORT, port_text});
  if (!idle_message.empty()) changes.push_back({V_KEY_VANTREL_IDLE_MESSAGE, idle_message});
  const v_settings_commit_t written = v_settings_write_values_key(changes);
  if (written.status == v_settings_commit_t::status_t::refused) {
    v_txn_set_result(*txn, v_errcode_t::INVALID_PARAM,
                     "Invalid parameter: " + std::string(v_settings_get_key_name(written.key_id).value_or("")) +
                         " (" + written.error + ")");
    *next = state_error_exit;
    return V_SM_NEXT;
  }
  if (written.status == v_settings_commit_t::status_t::not_written) {
    v_txn_set_result(*txn, v_errcode_t::INI_CANNOT_WRITE, "Configuration not modified: " + written.error);
    *next = state_error_exit;
    return V_SM_NEXT;
  }
  if (!host.empty() || port) {
    v_merchinfo_clear_cache();
    comm_trevala_change_server(host, port.value_or(0));
  }
  v_txn_set_result(*txn, v_errcode_t::SUCCESS, "Configuration modified");
  *next = state_done;
  return V_SM_NEXT;
}

int state_modify_done(v_txn_t* txn, base::NextId*) {
  release_pending(*txn);
  return V_SM_DONE;
}

int state_modify_error(v_txn_t* txn, base::NextId*) {
  release_pending(*txn);
  return V_SM_ERROR;
}

// Armed once the change is admitted: a record canceled or reset while the change is pending
// (its connection went away) still ends the change.
int state_modify_cleanup(v_txn_t* txn, base::NextId*) {
  release_pending(*txn);
  return V_SM_NEXT;
}

v_sm_def_t cleanup_modify_config() {
  return v_sm_builder("Clean up modify configuration")
      .add_state(1, "Modifying configuration", state_modify_cleanup)
      .build();
}

}  // namespace

v_sm_def_t v_create_state_machine_modify_config() {
  return v_sm_builder("Modify configuration")
      .add_state(1, "Attempting configuration modification", state_modify_admit)
      .add_sub_machine(2, "Checking password", v_create_state_machine_chkpwd(), nullptr, post_modify_chkpwd,
                       cleanup_modify_config())
      .add_state(state_modify, "Modifying configuration", state_modify_apply)
      .add_state(state_done, "Modifying configuration", state_modify_done)
      .add_state(state_error_exit, "Modifying configuration", state_modify_error)
      .build();
}

bool v_modify_pending() { return state.pending; }

void v_modify_config_signal() {
  if (!state.waiting || !state.registry) return;
  if (v_txn_t* txn = state.registry->find(state.waiter)) v_txn_queue_runner(*txn);
}

void v_modify_config_reset() { state = {}; }
