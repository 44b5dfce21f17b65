/*
 * Finds the user's and the program's folders, works on path text, and reads and writes files.
 * Folder lookups chain: home from HOME or the password database, the config folder from
 * XDG_CONFIG_HOME or home, and the program's folder with its ini and crash paths beneath that.
 * write_file_atomic() writes a hidden temporary beside the target and renames it over the target;
 * remove_stale_temp_files() matches the same name pattern to clear temporaries that a crash left
 * behind. Failures come back as FsStatus, with a code taken from errno and a message naming the
 * path.
 */
#include "base/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "base/fd.h"

namespace base {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Missing files and folders map to not_found, permission and read-only refusals to denied, and any
// other errno to failed.
FsStatus fail_errno(std::string_view what, const std::string& path, int err) {
  FsCode code = FsCode::failed;
  if (err == ENOENT || err == ENOTDIR) code = FsCode::not_found;
  if (err == EACCES || err == EPERM || err == EROFS) code = FsCode::denied;
  return {code, std::string(what) + " '" + path + "': " + errno_text(err)};
}

std::optional<std::string> passwd_home(const char* user) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may report no limit (-1), and then 16384 bytes are used.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = user ? getpwnam_r(user, &pw, buf.data(), buf.size(), &found)
                : getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found);
  // A failed lookup, an unknown user and an empty home folder all give nothing.
  if (rc != 0 || !found || !pw.pw_dir || !*pw.pw_dir) return std::nullopt;
  return std::string(pw.pw_dir);
}

}  // namespace

// --- Folders ------------------------------------------------------------------------------

std::optional<std::string> home_dir() {
  const char* home = std::getenv("HOME");
  // A non-empty HOME wins; only then is the password database asked, and only for the effective
  // user.
  if (home && *home) return std::string(home);
  return passwd_home(nullptr);
}

std::optional<std::string> user_config_dir() {
  // The XDG rules say a relative XDG_CONFIG_HOME is invalid and must be ignored.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return normalize_path(xdg);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return normalize_path(join_path(*home, ".config"));
}

std::optional<std::string> vantrel_dir() {
  auto conf = user_config_dir();
  if (!conf) return std::nullopt;
  return join_path(*conf, "Vantrel");
}

std::optional<std::string> default_ini_path() {
  auto dir = vantrel_dir();
  if (!dir) return std::nullopt;
  return join_path(*dir, kIniFileName);
}

std::optional<std::string> crash_dir() {
  auto dir = vantrel_dir();
  if (!dir) return std::nullopt;
  return join_path(*dir, kCrashFolderName);
}

std::string system_vantrel_dir() { return "/etc/Vantrel"; }

std::optional<std::string> program_path() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    // readlink adds no terminator and truncates quietly, so a result that fills the buffer may
    // have been cut; the buffer is doubled until the result fits.
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> program_dir() {
  auto exe = program_path();
  if (!exe) return std::nullopt;
  return dir_name(*exe);
}

// --- Path text ----------------------------------------------------------------------------

std::optional<std::string> expand_home(std::string_view path) {
  if (path.empty() || path[0] != '~') return std::string(path);
  std::size_t slash = path.find('/');
  // For "~user/x" the user is "user" and the rest "/x"; for "~" alone both are empty and the
  // caller's home is used. A '~' that is not first is left alone.
  std::string_view user = path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
  std::string_view rest = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
  auto home = user.empty() ? home_dir() : passwd_home(std::string(user).c_str());
  if (!home) return std::nullopt;
  return *home + std::string(rest);
}

std::optional<std::string> normalize_path(std::string_view path) {
  if (path.empty()) return std::nullopt;
  auto expanded = expand_home(path);
  if (!expanded) return std::nullopt;
  std::string full = *expanded;
  if (full.empty() || full[0] != '/') {
    std::vector<char> cwd(PATH_MAX);
    if (!::getcwd(cwd.data(), cwd.size())) return std::nullopt;
    full = join_path(cwd.data(), full);
  }

  // The work is on text only, and symbolic links are not resolved: "/a/./b//../c" skips "." and
  // the empty part, pops "b" for "..", and gives "/a/c".
  std::vector<std::string_view> parts;
  std::string_view rest = full;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." at the root stays at the root, as the kernel resolves it.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  // When every part has been popped, as with "/..", the result is the root.
  return out.empty() ? std::string("/") : out;
}

std::string join_path(std::string_view a, std::string_view b) {
  if (b.empty()) return std::string(a);
  // An absolute second part replaces the first: join_path("/x", "/y") is "/y", while
  // join_path("/x/", "y") is "/x/y" with no doubled slash.
  if (a.empty() || b[0] == '/') return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

std::string dir_name(std::string_view path) {
  std::size_t slash = path.rfind('/');
  // A bare name lies in the current folder and "/file" in the root; "/a/b/" gives "/a/b", since
  // only the last slash counts.
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string base_name(std::string_view path) {
  std::size_t slash = path.rfind('/');
  // A path ending in '/' has an empty base name.
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// --- Checks -------------------------------------------------------------------------------

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// AT_EACCESS checks with the effective user and group, the ones open() uses, not the real ones.
bool is_readable(const std::string& path) { return ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0; }

bool is_writable(const std::string& path) { return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0; }

// --- Files and folders --------------------------------------------------------------------

FsStatus make_dirs(const std::string& path, mode_t mode) {
  if (path.empty()) return {FsCode::failed, "no folder given"};
  if (is_dir(path)) return {};
  std::string parent = dir_name(path);
  // Recursion stops at "." and "/": for "a/b" it first makes "a", whose parent is ".".
  if (parent != path && parent != "." && parent != "/") {
    FsStatus st = make_dirs(parent, mode);
    if (!st) return st;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Another process may have made it between our check and mkdir.
    if (errno == EEXIST && is_dir(path)) return {};
    return fail_errno("cannot create folder", path, errno);
  }
  // mkdir's mode is filtered through the umask; the caller asked for exactly this mode.
  if (::chmod(path.c_str(), mode) != 0) return fail_errno("cannot set the mode of folder", path, errno);
  return {};
}

FsStatus read_file(const std::string& path, std::string& out, std::size_t max_bytes) {
  out.clear();
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail_errno("cannot open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_errno("cannot read", path, errno);
  if (S_ISDIR(st.st_mode)) return {FsCode::failed, "'" + path + "' is a folder"};
  const FsStatus too_large{FsCode::too_large, "'" + path + "' is larger than " + std::to_string(max_bytes) + " bytes"};
  // max_bytes 0 means no limit. The size from fstat lets a file already known to be too large fail
  // before any read.
  if (max_bytes != 0 && static_cast<std::size_t>(st.st_size) > max_bytes) return too_large;

  std::string data;
  // A file that reports size 0 is still read to its end; the reserve only saves regrowth.
  if (st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno("cannot read", path, errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // The file may grow while we read it; the limit holds for what we actually read.
    if (max_bytes != 0 && data.size() > max_bytes) return too_large;
  }
  // out is cleared at the start and set only on success, so any failure leaves it empty.
  out = std::move(data);
  return {};
}

namespace {

// The file a write to `path` replaces: the one a symbolic link points at, not the link.
std::optional<std::string> replaced_file(const std::string& path) {
  struct stat link_st {};
  // A path that does not exist, or is not a link, is used as given; realpath follows every link in
  // a chain.
  if (::lstat(path.c_str(), &link_st) != 0 || !S_ISLNK(link_st.st_mode)) return path;
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) return std::nullopt;
  return std::string(resolved);
}

// "." + the file's name + "." + the six characters mkostemp() fills in.
constexpr std::string_view kTempSuffix = ".XXXXXX";

bool is_temp_of(std::string_view name, std::string_view file) {
  // For file "a.ini" a match is ".a.ini." plus six letters or digits, such as ".a.ini.Q7x2Lm"; any
  // other length or character is refused.
  if (name.size() != 1 + file.size() + kTempSuffix.size() || name.front() != '.') return false;
  if (name.substr(1, file.size()) != file || name[1 + file.size()] != '.') return false;
  for (char c : name.substr(name.size() - (kTempSuffix.size() - 1))) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

FsStatus write_file_atomic(const std::string& path, std::string_view data, const AtomicWriteOptions& options) {
  if (path.empty()) return {FsCode::failed, "no file given"};

  const std::optional<std::string> replaced = replaced_file(path);
  if (!replaced) return fail_errno("cannot resolve", path, errno);
  const std::string& target = *replaced;

  struct stat old_st {};
  const bool exists = ::stat(target.c_str(), &old_st) == 0;
  if (exists && !S_ISREG(old_st.st_mode)) return {FsCode::failed, "'" + target + "' is not a regular file"};
  // With keep_mode an existing file's permission bits, including setuid, setgid and sticky
  // (07777), carry over; a new file gets options.mode.
  const mode_t mode = (exists && options.keep_mode) ? (old_st.st_mode & 07777) : options.mode;

  // The temporary file sits in the same folder, so the rename never crosses file systems. It
  // is made 0600 and keeps that while it holds the data: one that a crash leaves behind shows
  // nobody what it holds (remove_stale_temp_files() clears it at the next start).
  const std::string dir = dir_name(target);
  std::string temp = join_path(dir, "." + base_name(target) + std::string(kTempSuffix));
  // mkostemp overwrites the trailing XXXXXX in place, so temp holds the real name afterwards.
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return fail_errno("cannot create a temporary file in", dir, errno);

  // Every failure after the temporary exists passes through here, which closes and deletes it so
  // no partial file remains.
  auto abandon = [&](FsStatus st) {
    fd.reset();
    ::unlink(temp.c_str());
    return st;
  };
  if (exists && options.keep_mode && (old_st.st_uid != ::geteuid() || old_st.st_gid != ::getegid())) {
    // Only root (or a member of the group) may hand the file back to its owner; the data
    // are what matter, so a refusal here is not an error.
    [[maybe_unused]] int ignored = ::fchown(fd.get(), old_st.st_uid, old_st.st_gid);
  }
  if (::fchmod(fd.get(), 0600) != 0) return abandon(fail_errno("cannot set the mode of", temp, errno));
  if (!write_all(fd.get(), data)) return abandon(fail_errno("cannot write", temp, errno));
  // The data reach the disk before the rename, so the name never points at data that a crash could
  // lose.
  if (::fsync(fd.get()) != 0) return abandon(fail_errno("cannot sync", temp, errno));
  // The hook runs while the file is still private and unpublished, so a refusal deletes it unseen;
  // the final mode goes on only after the hook passes.
  if (options.before_publish && !options.before_publish(temp)) {
    return abandon({FsCode::failed, "writing '" + target + "' was abandoned before it was published"});
  }
  if (::fchmod(fd.get(), mode) != 0) return abandon(fail_errno("cannot set the mode of", temp, errno));
  // The close result is checked so that a write error reported only at close still fails the call.
  if (fd.close() != 0) return abandon(fail_errno("cannot close", temp, errno));
  // rename replaces the target in one step: readers see either the old file or the new one, never
  // a mix.
  if (::rename(temp.c_str(), target.c_str()) != 0) return abandon(fail_errno("cannot replace", target, errno));

  // Sync the folder so the rename itself survives a crash.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder that cannot be opened or synced is ignored, since the file has already been replaced.
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return {};
}

std::size_t remove_stale_temp_files(const std::string& path) {
  const std::optional<std::string> target = replaced_file(path);
  if (!target) return 0;
  const std::string dir = dir_name(*target);
  const std::string file = base_name(*target);
  std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(dir.c_str()), ::closedir);
  // A folder that cannot be opened counts as nothing removed.
  if (!folder) return 0;
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(folder.get())) {
    if (!is_temp_of(entry->d_name, file)) continue;
    const std::string stale = join_path(dir, entry->d_name);
    struct stat st {};
    // Only our own regular files: a link or someone else's file with that name stays.
    if (::lstat(stale.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::unlink(stale.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace base
