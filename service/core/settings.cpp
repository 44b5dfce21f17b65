/*
 * Loads, validates and writes back the service's INI settings. All of it is held in one
 * file-scoped state object. v_read_conf resets that state and checks the file's location. It then
 * loads the file through v_settings_init and validates the port and host keys in check_values;
 * when those values fail, the settings are dropped but the status and error text are kept. After
 * that, reads go through v_settings_get_value, which needs a name from the key table or
 * v_settings_runtime_key. Writes change the loaded copy and save it unless v_settings_write_start
 * has started batching.
 */
#include "service/core/settings.h"

#include <memory>

#include "base/ini.h"
#include "base/paths.h"
#include "base/text.h"

namespace {

// The one instance below is the only state; every function here reads or changes it directly, with
// no copies.
struct settings_state {
  std::string fname;                    // settings_fname
  std::string checked;                  // the file the INI status is about (v_ini_path)
  std::unique_ptr<base::IniFile> file;  // both copies; null when no INI is loaded
  bool batching = false;                // can_write: saves are put off while set
  v_ini_status_t status = v_ini_status_t::CANNOT_FIND;
  std::string error;
  unsigned vantrel_port = v_default_pos_port;
  unsigned trevala_port = 0;
};

settings_state state;

struct status_errcode_row {
  v_ini_status_t status;
  v_errcode_t code;
};

// Looked up linearly by v_ini_status_errcode; a status missing from this table maps to
// INTERNAL_ERROR there.
constexpr status_errcode_row status_errcodes[] = {
    {v_ini_status_t::OK, v_errcode_t::SUCCESS},
    {v_ini_status_t::CANNOT_FIND, v_errcode_t::INI_CANNOT_FIND},
    {v_ini_status_t::CANNOT_READ, v_errcode_t::INI_CANNOT_READ},
    {v_ini_status_t::CANNOT_WRITE, v_errcode_t::INI_CANNOT_WRITE},
    {v_ini_status_t::CANNOT_PARSE, v_errcode_t::INI_CANNOT_PARSE},
    {v_ini_status_t::INVALID_PARAM, v_errcode_t::INI_INVALID_PARAM},
};

// Linear scan of the key table; the first row with the id wins, and nullptr means the id is
// unknown.
const v_settings_key_row_t* find_key(int id) {
  for (const auto& row : v_settings_keys) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

// A port setting as a number: 0 when missing or not a plain decimal number, and at most
// 4294967295, so that a long run of digits reads as out of range rather than wrapping.
std::uint64_t port_number(const std::string* text) {
  // A null pointer, an empty text and any non-digit all give 0, which valid_port refuses; for
  // example, "80a" reads as 0.
  if (!text || text->empty()) return 0;
  std::uint64_t value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // The cap is checked after every digit, so the running value never gets much past 32 bits
    // before returning.
    if (value > 0xFFFFFFFFu) return 0xFFFFFFFFu;
  }
  return value;
}

// Takes a signed value so that a negative port_override is refused here rather than wrapping when
// cast to unsigned.
bool valid_port(std::int64_t port) { return port >= 1 && port <= 65535; }

// Records the status and text together so that v_ini_error always describes the current status.
void fail(v_ini_status_t status, std::string text) {
  state.status = status;
  state.error = std::move(text);
}

// The checks after a successful read: the POS port, then the payment server's host and port.
void check_values(std::int64_t port_override) {
  // A non-zero override wins outright, and the INI value is then not read. For example, an
  // override of 0 with an INI port of "70000" gives 70000, which fails the check below and leaves
  // the port at 8123.
  const std::int64_t port = port_override != 0
                                ? port_override
                                : static_cast<std::int64_t>(port_number(v_settings_get_value_key(V_KEY_VANTREL_PORT)));
  if (!valid_port(port)) {
    state.vantrel_port = v_default_pos_port;
    fail(v_ini_status_t::INVALID_PARAM, "Vantrel port (" + std::to_string(port) + ") is invalid");
    return;
  }
  // Each check returns at its first failure, so only one error text is ever recorded.
  state.vantrel_port = static_cast<unsigned>(port);

  // An empty value is as useless as a missing one: no connection could ever be made with it.
  for (v_settings_key_t id : {V_KEY_TREVALA_HOST, V_KEY_TREVALA_PORT}) {
    const std::string* value = v_settings_get_value_key(id);
    if (!value || value->empty()) {
      fail(v_ini_status_t::INVALID_PARAM,
           std::string(*v_settings_get_key_name(id)) + " missing from '" + state.fname + "'");
      return;
    }
  }
  // Presence was checked above, so a 0 here means the text was not a plain number; for example,
  // "x" is reported as "(0) is invalid".
  const std::uint64_t trevala_port = port_number(v_settings_get_value_key(V_KEY_TREVALA_PORT));
  if (!valid_port(static_cast<std::int64_t>(trevala_port))) {
    fail(v_ini_status_t::INVALID_PARAM, "Trevala port (" + std::to_string(trevala_port) + ") is invalid");
    return;
  }
  state.trevala_port = static_cast<unsigned>(trevala_port);
}

}  // namespace

// ---- Start-up -------------------------------------------------------------------------------------

void v_read_conf(std::optional<std::string_view> config_path, std::int64_t port_override) {
  // Everything is reset first, so a second call starts from nothing rather than mixing in the
  // outcome of the first.
  v_settings_destroy();
  state.batching = false;
  state.status = v_ini_status_t::CANNOT_FIND;
  state.error.clear();
  state.vantrel_port = v_default_pos_port;
  state.trevala_port = 0;
  state.checked.clear();

  std::string path;
  if (config_path) {
    state.status = v_check_conf_location(*config_path, path);
    // The checked path is recorded even when the checks fail. It falls back to the raw text when
    // the path cannot be normalised.
    state.checked = base::normalize_path(*config_path).value_or(std::string(*config_path));
  } else {
    const auto default_path = base::default_ini_path();
    state.status = default_path ? v_check_conf_location(*default_path, path) : v_ini_status_t::CANNOT_FIND;
    if (state.status == v_ini_status_t::CANNOT_FIND) state.error = "Internal error: ini missing";
    if (default_path) state.checked = base::normalize_path(*default_path).value_or(*default_path);
  }
  // Any failed location check stops here, before anything is read or any temporary file is
  // touched.
  if (state.status != v_ini_status_t::OK) return;

  // A write-back that was stopped before its rename (a crash, a kill) left its temporary file,
  // which holds the whole INI with the shared secret.
  base::remove_stale_temp_files(path);
  if (!v_settings_init(path)) {
    fail(v_ini_status_t::CANNOT_PARSE, "Could not parse vantrel config file at '" + path + "'");
    return;
  }
  check_values(port_override);
  // Dropping the settings makes every key read as missing while status 5 and its text remain for
  // the answers to requests.
  if (state.status == v_ini_status_t::INVALID_PARAM) v_settings_destroy();
}

v_ini_status_t v_check_conf_location(std::string_view path, std::string& normalised) {
  normalised.clear();
  // Each check returns at its first failure, in the order find, read, write, so an unreadable file
  // is never reported as unwritable.
  if (path.empty()) {
    fail(v_ini_status_t::CANNOT_FIND, "INI FILE: no file specified.");
    return state.status;
  }
  const auto full = base::normalize_path(path);
  if (!full) {
    fail(v_ini_status_t::CANNOT_FIND,
         "INI FILE: Failed to get absolute path '" + std::string(path) + "'. Correct and restart Vantrel.");
    return state.status;
  }
  if (!base::path_exists(*full)) {
    fail(v_ini_status_t::CANNOT_FIND, "INI FILE: does not exist, '" + *full + "'. Correct and restart Vantrel.");
    return state.status;
  }
  if (!base::is_readable(*full)) {
    fail(v_ini_status_t::CANNOT_READ, "INI FILE: cannot be read, '" + *full + "'. Correct and restart Vantrel.");
    return state.status;
  }
  if (!base::is_writable(*full)) {
    fail(v_ini_status_t::CANNOT_WRITE, "INI FILE: cannot be written, '" + *full + "'. Correct and restart Vantrel.");
    return state.status;
  }
  // The output is set only on success; every failure path leaves it empty because of the clear at
  // the top.
  normalised = *full;
  return v_ini_status_t::OK;
}

v_ini_status_t v_ini_status() { return state.status; }
const std::string& v_ini_error() { return state.error; }
const std::string& v_ini_path() { return state.checked; }
unsigned v_vantrel_port() { return state.vantrel_port; }
unsigned v_trevala_port() { return state.trevala_port; }

v_errcode_t v_ini_status_errcode(v_ini_status_t status) {
  for (const auto& row : status_errcodes) {
    if (row.status == status) return row.code;
  }
  return v_errcode_t::INTERNAL_ERROR;
}

// ---- The settings object ----------------------------------------------------------------------------

bool v_settings_init(const std::string& path) {
  // The previous settings are dropped first. A failed load therefore leaves nothing loaded, and
  // the new file is only stored after load succeeds.
  v_settings_destroy();
  auto file = std::make_unique<base::IniFile>();
  if (!file->load(path)) return false;
  state.file = std::move(file);
  state.fname = path;
  return true;
}

void v_settings_destroy() {
  state.file.reset();
  state.fname.clear();
}

bool v_settings_loaded() { return state.file != nullptr; }

const std::string& v_settings_file_name() { return state.fname; }

// ---- Keys ---------------------------------------------------------------------------------------------

std::optional<std::string_view> v_settings_get_key_name(int id) {
  const auto* row = find_key(id);
  return row ? std::optional(row->slash) : std::nullopt;
}

std::optional<std::string_view> v_settings_get_key_name_dot(int id) {
  const auto* row = find_key(id);
  return row ? std::optional(row->dot) : std::nullopt;
}

std::optional<std::string> v_settings_runtime_key(std::string_view section, std::string_view id) {
  // A non-empty answer from either check counts as a refusal. An empty section is refused
  // separately.
  if (!base::Ini::check_section(section).empty() || section.empty() || !base::Ini::check_key(id).empty()) {
    return std::nullopt;
  }
  std::string name(section);
  name += '/';
  name += id;
  return name;
}

// ---- Reading ------------------------------------------------------------------------------------------

const std::string* v_settings_get_value(std::string_view key) {
  // With no file loaded, every lookup answers nullptr, so callers cannot tell an unloaded INI from
  // a missing key.
  if (key.empty() || !state.file) return nullptr;
  return state.file->values().get(key);
}

const std::string* v_settings_get_value_key(int id) {
  const auto name = v_settings_get_key_name(id);
  return name ? v_settings_get_value(*name) : nullptr;
}

bool v_settings_has_value(std::string_view key) { return v_settings_get_value(key) != nullptr; }

bool v_settings_has_value_key(int id) { return v_settings_get_value_key(id) != nullptr; }

// ---- Writing ------------------------------------------------------------------------------------------

bool v_settings_write_value(std::string_view key, std::string_view value) {
  if (key.empty() || !state.file) return false;
  base::Ini& values = state.file->values();
  if (!value.empty()) {
    const std::string* current = values.get(key);
    // The comparison ignores case, so writing "yes" over a stored "Yes" returns true and saves
    // nothing.
    if (current && base::iequals(*current, value)) return true;
    // set() refuses a name or value the file could not hold, so nothing from a request can
    // start a line or a section of its own.
    if (!values.set(key, value)) return false;
  } else if (!values.remove(key)) {
    // Removing a key that is absent changes nothing, so there is nothing to save.
    return true;
  }
  // The save result is ignored; while batching this call does nothing, and v_settings_write_end
  // saves later.
  v_settings_save();
  return true;
}

bool v_settings_write_single_value(std::string_view key, std::string_view value) {
  return v_settings_write_value(key, value);
}

bool v_settings_write_value_key(int id, std::string_view value) {
  const auto name = v_settings_get_key_name(id);
  return name && v_settings_write_value(*name, value);
}

void v_settings_write_start() { state.batching = true; }

bool v_settings_write_end() {
  state.batching = false;
  return v_settings_save();
}

bool v_settings_save() {
  // While batching, this returns false even though nothing failed.
  if (state.batching || !state.file) return false;
  return state.file->save();
}

v_settings_commit_t v_settings_write_values_key(std::span<const v_settings_change_t> changes) {
  using status_t = v_settings_commit_t::status_t;
  if (!state.file) return {status_t::not_written, 0, "no INI file loaded"};
  base::Ini& values = state.file->values();
  // A full copy of the values is taken before any change, and every refusal or failed save
  // restores from it.
  const base::Ini before = values;
  bool changed = false;
  for (const v_settings_change_t& change : changes) {
    const auto name = v_settings_get_key_name(change.id);
    std::string why = "unknown key";
    if (name) {
      const std::string* current = values.get(*name);
      // Unchanged values are skipped without setting changed. If every entry matches, the file is
      // not touched and the result is written.
      if (current && base::iequals(*current, change.value)) continue;
      if (values.set(*name, change.value, &why)) {
        changed = true;
        continue;
      }
    }
    // One refusal undoes the earlier entries too. For example, with a valid host followed by a
    // refused port, the host change is rolled back and the port's id is returned.
    values = before;
    return {status_t::refused, change.id, why};
  }
  if (!changed) return {};
  base::IniError error;
  // This calls the file's save directly rather than v_settings_save, so it writes even while
  // batching is on.
  if (!state.file->save(&error)) {
    values = before;
    return {status_t::not_written, 0, error.message()};
  }
  return {};
}
