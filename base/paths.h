// Paths and files: the per-user folders, path normalisation, and whole-file reads and
// atomic writes.
//
// The per-user application folder is $XDG_CONFIG_HOME/Vantrel (default ~/.config/Vantrel);
// the INI, the listener's certificate and key and the crash folder live there. The
// system-wide folder is /etc/Vantrel.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// File names inside the Vantrel folder.
inline constexpr std::string_view kIniFileName = "vantrel.ini";
inline constexpr std::string_view kServerCertName = "server.cert";
inline constexpr std::string_view kServerKeyName = "server.key";
inline constexpr std::string_view kCrashFolderName = "ct";

// Outcome of a file call: ok, or what kind of failure with a text for the user.
enum class FsCode { ok, not_found, too_large, denied, failed };

struct FsStatus {
  FsCode code = FsCode::ok;
  std::string text;

  bool ok() const { return code == FsCode::ok; }
  explicit operator bool() const { return ok(); }
};

// --- Folders ------------------------------------------------------------------------------

// $HOME, or the password database's entry when HOME is unset or empty.
std::optional<std::string> home_dir();
// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
std::optional<std::string> user_config_dir();
// The per-user Vantrel folder and the files in it.
std::optional<std::string> vantrel_dir();
std::optional<std::string> default_ini_path();
std::optional<std::string> crash_dir();
// The system-wide Vantrel folder.
std::string system_vantrel_dir();
// The running program's file and folder, from /proc/self/exe.
std::optional<std::string> program_path();
std::optional<std::string> program_dir();

// --- Path text ----------------------------------------------------------------------------

// "~" and "~/x" become the home folder; "~name/x" that user's home. Other paths are returned
// as they are. Fails when the home folder cannot be found.
std::optional<std::string> expand_home(std::string_view path);
// Home expanded, made absolute against the current folder, "." and ".." and repeated or
// trailing slashes removed. Purely textual: symbolic links are not resolved, and the path
// need not exist. Fails on an empty path or when home or the current folder are unknown.
std::optional<std::string> normalize_path(std::string_view path);
// a + "/" + b with one slash between them; an absolute b is returned as it is.
std::string join_path(std::string_view a, std::string_view b);
// The part before the last slash ("." when there is none, "/" for a file at the root).
std::string dir_name(std::string_view path);
// The part after the last slash.
std::string base_name(std::string_view path);

// --- Checks -------------------------------------------------------------------------------

bool path_exists(const std::string& path);
bool is_dir(const std::string& path);
bool is_regular_file(const std::string& path);
// Access checks with the process's effective ids.
bool is_readable(const std::string& path);
bool is_writable(const std::string& path);

// --- Files and folders --------------------------------------------------------------------

// Creates the folder and any missing parents, each with exactly `mode` (0700 for private
// folders). Folders that exist are left as they are.
FsStatus make_dirs(const std::string& path, mode_t mode);

// Reads the whole file into `out`. A file larger than max_bytes (0: no limit) fails with
// too_large and leaves `out` empty.
FsStatus read_file(const std::string& path, std::string& out, std::size_t max_bytes = 0);

struct AtomicWriteOptions {
  // Mode of a new file, and of a replaced one unless keep_mode is set.
  mode_t mode = 0600;
  // A replaced file keeps its mode (and owner, where we may set it).
  bool keep_mode = true;
  // Runs after the temporary file is complete and synced, just before it is renamed over
  // the target; returning false abandons the write. Lets a caller (or a test) veto the
  // publication at the last moment.
  std::function<bool(const std::string& temp_path)> before_publish;
};

// Writes `data` to a temporary file in the target's folder, syncs it and renames it over
// the target, so readers see either the old or the new file, never a partial one. A
// symbolic link at `path` is followed: its target is replaced, the link stays. The temporary
// file is mode 0600 until just before the rename.
FsStatus write_file_atomic(const std::string& path, std::string_view data, const AtomicWriteOptions& options = {});

// Removes the temporary files that write_file_atomic() left beside `path` when it was stopped
// before the rename (a crash, a kill): our own regular files named "." + the file's name + "."
// + six letters or digits. Returns how many went.
std::size_t remove_stale_temp_files(const std::string& path);

}  // namespace base
