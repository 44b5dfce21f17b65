// Settings: the service's INI file, read and checked once at start-up, read by every part of the
// service afterwards and written back when a configuration change or the device registry
// changes a value.
//
// The INI status that start-up leaves is answered to every POS request but ping and version
// when it is not OK; with status 5 the service runs with no INI values at all. The POS port is
// the "port" option when given and not 0, else vantrel/port; it is 8123 whenever the INI
// cannot be used or the port lies outside 1-65535.
//
// Write-back merges three ways (what we read, what we changed, what is on disk now), so keys
// that someone added to the file while the service ran survive, and replaces the file
// atomically. Names and values that come from POS input are checked before they reach the
// file: a value never holds a line end, a run-time key never holds a line end, '=', '[' or ']',
// so no input can add lines or sections.
//
// Read on the main thread during start-up and on the event-loop thread afterwards; written only
// on the event-loop thread. No locks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "service/core/settings_keys.h"
#include "service/core/vocab.h"

enum class v_ini_status_t : int {
  OK = 0,
  CANNOT_FIND = 1,
  CANNOT_READ = 2,
  CANNOT_WRITE = 3,
  CANNOT_PARSE = 4,
  INVALID_PARAM = 5,
};

// The POS port while the INI does not give a usable one.
inline constexpr unsigned v_default_pos_port = 8123;

// ---- Start-up ---------------------------------------------------------------------------------

// Reads and checks the INI: `config_path` is the "config" option (none: the per-user default
// file), `port_override` the "port" option (0: none). Sets the status, the error text and both
// ports; always returns, whatever the outcome. Temporary files of an earlier write-back that
// never finished are removed from the INI's folder first.
void v_read_conf(std::optional<std::string_view> config_path, std::int64_t port_override);

// Checks that the file exists and can be read and written. OK with its normalised path in
// `normalised`, else CANNOT_FIND, CANNOT_READ or CANNOT_WRITE with the text in the INI error.
v_ini_status_t v_check_conf_location(std::string_view path, std::string& normalised);

v_ini_status_t v_ini_status();
// The text of the last INI error; empty with status OK.
const std::string& v_ini_error();
// The INI file that start-up looked at: the "config" option or the per-user default, made
// absolute when that can be done; empty when there was none to look at (an empty option, no
// home folder). Kept when the settings are destroyed, so that a start-up note can name it.
const std::string& v_ini_path();
// The result code answered to requests while the status is not OK (INI_CANNOT_FIND ...
// INI_INVALID_PARAM); SUCCESS for OK.
v_errcode_t v_ini_status_errcode(v_ini_status_t status);
unsigned v_vantrel_port();
unsigned v_trevala_port();

// ---- The settings object ----------------------------------------------------------------------

// Reads the file at `path` (already normalised); true when it was read and parsed.
bool v_settings_init(const std::string& path);
// Drops the settings: afterwards every key reads as missing and nothing is written.
void v_settings_destroy();
bool v_settings_loaded();
// The normalised path of the INI file; empty when none is loaded.
const std::string& v_settings_file_name();

// ---- Keys ---------------------------------------------------------------------------------------

// The "section/key" and "section.key" forms of a key id; none for an unknown id.
std::optional<std::string_view> v_settings_get_key_name(int id);
std::optional<std::string_view> v_settings_get_key_name_dot(int id);

// "idle_message/<uid>" or "termload/<serial>": the name of a key built at run time. None when
// `id` cannot be an INI key (empty, or holding a line end, '=', '[' or ']', or beginning with
// ';', '#' or a blank); such a key is neither read nor written.
std::optional<std::string> v_settings_runtime_key(std::string_view section, std::string_view id);

// ---- Reading ------------------------------------------------------------------------------------

// The value in the working copy; nullptr for an empty name, when no INI is loaded, or when the
// key is missing. Valid until the next change of the settings.
const std::string* v_settings_get_value(std::string_view key);
const std::string* v_settings_get_value_key(int id);
// Whether the key is present, also with an empty value.
bool v_settings_has_value(std::string_view key);
bool v_settings_has_value_key(int id);

// ---- Writing ------------------------------------------------------------------------------------

// Changes one key and saves. A value equal to the stored one (compared without regard to
// case) changes nothing and writes nothing; an empty value removes the key (nothing to write
// when it is absent). True when the key now holds the value; false when no INI is loaded, the
// name is empty, or the name or value is one the file cannot hold (nothing is changed then).
// Whether the file could be written is not part of the answer: a failed save keeps the change
// in memory and the next save carries it.
bool v_settings_write_value(std::string_view key, std::string_view value);
bool v_settings_write_single_value(std::string_view key, std::string_view value);
// The same by key id; false for an unknown id.
bool v_settings_write_value_key(int id, std::string_view value);

// Batching: between start and end, saves are put off; end saves once.
void v_settings_write_start();
bool v_settings_write_end();

// Merges the working copy with the file on disk and writes the file back; true when the file
// was written. Does nothing (false) while batching or when no INI is loaded.
bool v_settings_save();

// A change of several keys that is written whole or not at all (a configuration change).
struct v_settings_change_t {
  int id;                  // key id
  std::string_view value;  // not empty
};
struct v_settings_commit_t {
  enum class status_t {
    written,      // the file holds the values (nothing needed writing when they were there)
    refused,      // `key_id` names the first key whose value the file cannot hold
    not_written,  // the file could not be written
  };
  status_t status = status_t::written;
  int key_id = 0;
  std::string error;  // refused, not_written: why
};
// Sets the values and writes the file. Unless the result is `written`, the working copy is as
// it was before: nothing is kept in memory that the file does not hold. Values equal to the
// stored ones (without regard to case) change nothing, as with v_settings_write_value.
v_settings_commit_t v_settings_write_values_key(std::span<const v_settings_change_t> changes);
