/*
 * Exercises the settings module against real INI files, with a fresh temporary HOME for each test:
 * loading and the status it reports, the key id table, reads by name and id, and writing back.
 * Each fixture test points HOME and XDG_CONFIG_HOME at a new folder, writes an INI and calls
 * v_read_conf. It then checks both the module's getters and what base::Ini parses from the file on
 * disk. A rewrite shows up as a new inode number, so a write that changes nothing must leave the
 * inode as it was. Unreadable and unwritable files are tested in a forked child that drops root,
 * since root would read and write them anyway.
 */
#include "service/core/settings.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/ini.h"

namespace {

namespace fs = std::filesystem;

// Holds both sections the loader needs, with vantrel/port 9100 and trevala/port 443; the leading
// comment line is checked after the writes in WritesOnlyWhatChanges to show that untouched lines
// survive a rewrite.
constexpr const char* kValidIni =
    "; Vantrel settings\n"
    "[vantrel]\n"
    "port = 9100\n"
    "idle_message = Welcome\n"
    "\n"
    "[trevala]\n"
    "host = pay.example.com\n"
    "port = 443\n";

// Creates any missing parent folders first, so a test can write straight to the default INI path;
// trunc drops whatever the file held before.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Reads the whole file through its stream buffer; a file that cannot be opened yields an empty
// string, because nothing is inserted.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Returns 0 when stat fails, so a missing file compares as inode 0.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A temporary HOME and XDG_CONFIG_HOME for each test; the INI's default place is
// <home>/cfg/Vantrel/vantrel.ini.
class SettingsTest : public ::testing::Test {
protected:
  // mkdtemp fills in the XXXXXX in place and creates the folder for the owner only; the third
  // argument 1 overwrites any existing HOME and XDG_CONFIG_HOME, so the module's default INI
  // lookup lands inside this folder.
  void SetUp() override {
    char tmpl[] = "/tmp/vt-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / "cfg").c_str(), 1);
    default_ini_ = home_ / "cfg" / "Vantrel" / "vantrel.ini";
  }
  // Destroys the settings before removing the folder, so loaded values from one test never carry
  // into the next, whatever state the test ended in.
  void TearDown() override {
    v_settings_destroy();
    fs::remove_all(home_);
  }

  // Loads kValidIni (or `text`) from the default place.
  void load(const std::string& text = kValidIni) {
    // Passes no config option and port override 0, so v_read_conf looks in the default place; the
    // ASSERT stops the test and prints the module's error text when the INI is rejected.
    write_file(default_ini_, text);
    v_read_conf(std::nullopt, 0);
    ASSERT_EQ(v_ini_status(), v_ini_status_t::OK) << v_ini_error();
  }

  // Parses the file as it is on disk now, apart from what the module holds in memory; a parse
  // failure is recorded but the Ini is still returned.
  base::Ini on_disk() const {
    base::Ini ini;
    EXPECT_TRUE(ini.parse(read_file(default_ini_)));
    return ini;
  }

  fs::path home_;
  fs::path default_ini_;
};

// ---- The INI status at start-up -----------------------------------------------------------------

struct StatusCase {
  const char* name;
  const char* ini;        // written to the INI path; nullptr: no file
  const char* config;     // the "config" option; nullptr: not given (the default place)
  // Passed straight to v_read_conf: 0 means no override, and -1 or 70000 must be rejected.
  std::int64_t port_override;
  v_ini_status_t status;
  const char* error;      // "{path}" stands for the INI's normalised path
  // The port expected afterwards: 8123 when the file cannot be used or the port itself is
  // rejected, otherwise the INI's or the override's port, even when a later check such as
  // trevala/host fails.
  unsigned vantrel_port;
  // Only compared when the status is OK.
  unsigned trevala_port;
};

// The rows run in order inside one test and against the same home. The 4294967295 row shows that
// an oversized number is clamped to the unsigned 32-bit maximum instead of wrapping: 4294975419
// minus 2^32 is 8123, the fallback port, which would hide the error.
const StatusCase kStatusCases[] = {
    {"default missing", nullptr, nullptr, 0, v_ini_status_t::CANNOT_FIND, "Internal error: ini missing", 8123, 0},
    {"default missing, port option unused", nullptr, nullptr, 9000, v_ini_status_t::CANNOT_FIND,
     "Internal error: ini missing", 8123, 0},
    {"option names no file", nullptr, "", 0, v_ini_status_t::CANNOT_FIND, "INI FILE: no file specified.", 8123, 0},
    {"option names a missing file", nullptr, "{home}/conf/none.ini", 0, v_ini_status_t::CANNOT_FIND,
     "INI FILE: does not exist, '{path}'. Correct and restart Vantrel.", 8123, 0},
    {"unparsable", "[vantrel\nport = 9100\n", nullptr, 0, v_ini_status_t::CANNOT_PARSE,
     "Could not parse vantrel config file at '{path}'", 8123, 0},
    {"vantrel/port missing", "[trevala]\nhost = h\nport = 443\n", nullptr, 0, v_ini_status_t::INVALID_PARAM,
     "Vantrel port (0) is invalid", 8123, 0},
    {"vantrel/port 70000", "[vantrel]\nport = 70000\n[trevala]\nhost = h\nport = 443\n", nullptr, 0,
     v_ini_status_t::INVALID_PARAM, "Vantrel port (70000) is invalid", 8123, 0},
    {"vantrel/port not a number", "[vantrel]\nport = 91x\n[trevala]\nhost = h\nport = 443\n", nullptr, 0,
     v_ini_status_t::INVALID_PARAM, "Vantrel port (0) is invalid", 8123, 0},
    {"vantrel/port too long to wrap", "[vantrel]\nport = 4294975419\n[trevala]\nhost = h\nport = 443\n", nullptr,
     0, v_ini_status_t::INVALID_PARAM, "Vantrel port (4294967295) is invalid", 8123, 0},
    {"trevala/host missing", "[vantrel]\nport = 9100\n[trevala]\nport = 443\n", nullptr, 0,
     v_ini_status_t::INVALID_PARAM, "trevala/host missing from '{path}'", 9100, 0},
    {"trevala/host empty", "[vantrel]\nport = 9100\n[trevala]\nhost =\nport = 443\n", nullptr, 0,
     v_ini_status_t::INVALID_PARAM, "trevala/host missing from '{path}'", 9100, 0},
    {"trevala/port missing", "[vantrel]\nport = 9100\n[trevala]\nhost = h\n", nullptr, 0,
     v_ini_status_t::INVALID_PARAM, "trevala/port missing from '{path}'", 9100, 0},
    {"trevala/port 70000", "[vantrel]\nport = 9100\n[trevala]\nhost = h\nport = 70000\n", nullptr, 0,
     v_ini_status_t::INVALID_PARAM, "Trevala port (70000) is invalid", 9100, 0},
    {"trevala/port 0", "[vantrel]\nport = 9100\n[trevala]\nhost = h\nport = 0\n", nullptr, 0,
     v_ini_status_t::INVALID_PARAM, "Trevala port (0) is invalid", 9100, 0},
    {"valid", kValidIni, nullptr, 0, v_ini_status_t::OK, "", 9100, 443},
    {"valid, sections and keys in any case", "[VANTREL]\nPort = 9100\n[Trevala]\nHOST = h\npOrt = 443\n", nullptr,
     0, v_ini_status_t::OK, "", 9100, 443},
    {"port option overrides", kValidIni, nullptr, 9000, v_ini_status_t::OK, "", 9000, 443},
    {"port option without vantrel/port", "[trevala]\nhost = h\nport = 443\n", nullptr, 9000, v_ini_status_t::OK, "",
     9000, 443},
    {"port option 70000", kValidIni, nullptr, 70000, v_ini_status_t::INVALID_PARAM,
     "Vantrel port (70000) is invalid", 8123, 0},
    {"port option negative", kValidIni, nullptr, -1, v_ini_status_t::INVALID_PARAM, "Vantrel port (-1) is invalid",
     8123, 0},
    {"option with a home path", kValidIni, "~/conf/my.ini", 0, v_ini_status_t::OK, "", 9100, 443},
    {"option with dots", kValidIni, "{home}/conf/../conf/./my.ini", 0, v_ini_status_t::OK, "", 9100, 443},
};

// Replaces every occurrence from left to right and resumes the search after the inserted text, so
// the replacement is not searched again; for example "'{path}'" with {path} set to /h/x.ini gives
// "'/h/x.ini'".
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Each row clears cfg and conf, works out the path the module should report, writes the row's INI
// there when there is one and calls v_read_conf without destroying the settings first. Valid rows
// come before rejected ones, so the checks also show that a new read leaves nothing from the row
// before it.
TEST_F(SettingsTest, StatusAtStartUp) {
  for (const auto& c : kStatusCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / "cfg");
    fs::remove_all(home_ / "conf");
    std::optional<std::string> config;
    fs::path path = default_ini_;
    if (c.config) {
      config = replace_all(c.config, "{home}", home_.string());
      // An empty option names no file, and an empty path is expected. Otherwise the option points
      // into home/conf: my.ini when the row provides a file and none.ini when it must be missing.
      // The "~/..." and dotted rows must resolve to exactly this normalised path.
      path = *config == "" ? fs::path() : home_ / "conf" / (c.ini ? "my.ini" : "none.ini");
    }
    if (c.ini) write_file(path, c.ini);

    v_read_conf(config, c.port_override);
    EXPECT_EQ(v_ini_status(), c.status);
    // The {path} filled in here is the normalised path from above, so a ~ or a dot left unresolved
    // shows up as a mismatch in the error text.
    EXPECT_EQ(v_ini_error(), replace_all(c.error, "{path}", path.string()));
    EXPECT_EQ(v_vantrel_port(), c.vantrel_port);
    // The file the status is about, for the start-up note: kept whatever the status.
    EXPECT_EQ(v_ini_path(), path.string());
    // The payment server port and the settings file name are only defined after an OK load.
    if (c.status == v_ini_status_t::OK) {
      EXPECT_EQ(v_trevala_port(), c.trevala_port);
      EXPECT_EQ(v_settings_file_name(), path.string());
    }
    // Only a usable INI leaves values behind; with any other status every key reads as missing.
    EXPECT_EQ(v_settings_loaded(), c.status == v_ini_status_t::OK);
    EXPECT_EQ(v_settings_get_value("trevala/host") != nullptr, c.status == v_ini_status_t::OK);
  }
}

// What v_read_conf leaves, run in a child process without root's right to read and write
// everything.
struct ChildOutcome {
  // Stays -1 when the child sent no status line.
  int status = -1;
  unsigned port = 0;
  std::string error;
};

// Runs v_read_conf in a forked child, because the child's settings state is gone once it exits.
// Status, port and error come back through a pipe as three parts separated by newlines. The parent
// reads until end of file, which comes when the child's write end closes at _exit. It then reaps
// the child and expects exit code 0; codes 3 and 4 mark a failed privilege drop and a short write.
ChildOutcome read_conf_unprivileged(const std::string& path) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Only root needs to drop privileges. Supplementary groups are cleared first, and setgid comes
    // before setuid because once the uid is no longer root the process can no longer change its
    // group.
    if (::geteuid() == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    }
    v_read_conf(path, 0);
    const std::string out = std::to_string(static_cast<int>(v_ini_status())) + "\n" +
                            std::to_string(v_vantrel_port()) + "\n" + v_ini_error();
    // A short write ends the child with 4. The child leaves through _exit, which skips the atexit
    // handlers and static destructors it inherited from the test process.
    if (::write(fds[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) ::_exit(4);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  // Appends each chunk until read returns 0 at end of file or -1 on error.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "child status " << wstatus;

  ChildOutcome outcome;
  std::istringstream in(text);
  std::string line;
  if (std::getline(in, line)) outcome.status = std::stoi(line);
  if (std::getline(in, line)) outcome.port = static_cast<unsigned>(std::stoul(line));
  // The '\0' delimiter makes getline take the rest of the stream, newlines included, as the error
  // text.
  std::getline(in, outcome.error, '\0');
  return outcome;
}

// Mode 0222 makes the file write-only and 0444 read-only for everyone; the child runs unprivileged
// so that these bits take effect. Both cases fall back to port 8123.
TEST_F(SettingsTest, StatusForFilesThatCannotBeReadOrWritten) {
  const struct {
    const char* name;
    mode_t mode;
    v_ini_status_t status;
    const char* error;
  } cases[] = {
      {"unreadable", 0222, v_ini_status_t::CANNOT_READ, "INI FILE: cannot be read, '{path}'. Correct and restart Vantrel."},
      {"unwritable", 0444, v_ini_status_t::CANNOT_WRITE,
       "INI FILE: cannot be written, '{path}'. Correct and restart Vantrel."},
  };
  // The child may run as nobody, which must reach the file.
  ASSERT_EQ(::chmod(home_.c_str(), 0755), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = home_ / (std::string(c.name) + ".ini");
    write_file(path, kValidIni);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    const ChildOutcome outcome = read_conf_unprivileged(path.string());
    EXPECT_EQ(outcome.status, static_cast<int>(c.status));
    EXPECT_EQ(outcome.error, replace_all(c.error, "{path}", path.string()));
    EXPECT_EQ(outcome.port, 8123u);
  }
}

// Each INI status maps to its own result code, with OK mapping to SUCCESS.
TEST(SettingsStatus, ResultCodesAnswered) {
  const struct {
    v_ini_status_t status;
    v_errcode_t code;
  } cases[] = {
      {v_ini_status_t::OK, v_errcode_t::SUCCESS},
      {v_ini_status_t::CANNOT_FIND, v_errcode_t::INI_CANNOT_FIND},
      {v_ini_status_t::CANNOT_READ, v_errcode_t::INI_CANNOT_READ},
      {v_ini_status_t::CANNOT_WRITE, v_errcode_t::INI_CANNOT_WRITE},
      {v_ini_status_t::CANNOT_PARSE, v_errcode_t::INI_CANNOT_PARSE},
      {v_ini_status_t::INVALID_PARAM, v_errcode_t::INI_INVALID_PARAM},
  };
  for (const auto& c : cases) EXPECT_EQ(v_ini_status_errcode(c.status), c.code);
}

// ---- The key table --------------------------------------------------------------------------------

TEST(SettingsKeys, TableOfAllKeys) {
  std::string slash;
  // Ids run from 1 to 32 with no gaps; each adds "id=name " and the whole table is compared at
  // once, so any renumbered or renamed key fails.
  for (int id = 1; id <= 32; ++id) {
    const auto name = v_settings_get_key_name(id);
    const auto dot = v_settings_get_key_name_dot(id);
    ASSERT_TRUE(name && dot) << id;
    slash += std::to_string(id) + "=" + std::string(*name) + " ";
    // The dot form is the slash form with a dot, but for the one that must never match.
    std::string expected_dot(*name);
    // Only the first '/' becomes '.'; every name in the table has exactly one.
    expected_dot[expected_dot.find('/')] = '.';
    // Only the cardwait key's dot name carries four trailing spaces; the check after the loop pins
    // its exact text.
    if (id == V_KEY_VANTREL_CARDWAIT) expected_dot += "    ";
    EXPECT_EQ(*dot, expected_dot);
  }
  EXPECT_EQ(slash,
            "1=trevala/host 2=trevala/port 3=trevala/ssl_auth_cert 4=trevala/ssl_auth_key 5=trevala/ssl_cadir "
            "6=trevala/ssl_cert_validate 7=trevala/persist_conn 8=trevala/safd_comm 9=vantrel/port "
            "10=vantrel/sharedsecret 11=vantrel/localonly 12=vantrel/ssl_cadir 13=vantrel/ssl_cert "
            "14=vantrel/ssl_key 15=vantrel/cardwait 16=vantrel/idle_message 17=vantrel/debug "
            "18=vantrel/lnvdebug 19=vantrel/unsupportedcard 20=vantrel/tippercent 21=vantrel/cashbackamount "
            "22=vantrel/cashbackmax 23=vantrel/nocvmfloor 24=vantrel/returnbin 25=vantrel/signaturetimeout "
            "26=vantrel/guimode 27=vantrel/serialquirks 28=device_server/ipserver 29=device_server/sslserver "
            "30=device_server/ssl_cert 31=device_server/ssl_key 32=device_server/ssl_cadir ");
  EXPECT_EQ(v_settings_get_key_name_dot(V_KEY_VANTREL_CARDWAIT), "vantrel.cardwait    ");
  // Tries ids just below and just above the range and a negative one: name lookups return empty,
  // reads return null and writes fail.
  for (int id : {0, 33, -1}) {
    EXPECT_FALSE(v_settings_get_key_name(id)) << id;
    EXPECT_FALSE(v_settings_get_key_name_dot(id)) << id;
    EXPECT_EQ(v_settings_get_value_key(id), nullptr);
    EXPECT_FALSE(v_settings_write_value_key(id, "x"));
  }
}

// Name lookups ignore case, as "TREVALA/Host" shows, and an empty or unknown name reads as null;
// has_value tells a key set to the empty string from an absent one.
TEST_F(SettingsTest, ReadsByNameAndById) {
  load("[vantrel]\nport = 9100\nsharedsecret =\n[trevala]\nhost = pay.example.com\nport = 443\n");
  ASSERT_NE(v_settings_get_value_key(V_KEY_TREVALA_HOST), nullptr);
  EXPECT_EQ(*v_settings_get_value_key(V_KEY_TREVALA_HOST), "pay.example.com");
  EXPECT_EQ(*v_settings_get_value("TREVALA/Host"), "pay.example.com");
  EXPECT_EQ(v_settings_get_value(""), nullptr);
  EXPECT_EQ(v_settings_get_value("vantrel/nope"), nullptr);
  // Present with an empty value counts as present.
  EXPECT_TRUE(v_settings_has_value_key(V_KEY_VANTREL_SHAREDSECRET));
  EXPECT_EQ(*v_settings_get_value_key(V_KEY_VANTREL_SHAREDSECRET), "");
  EXPECT_FALSE(v_settings_has_value_key(V_KEY_VANTREL_LOCALONLY));
  EXPECT_FALSE(v_settings_has_value(""));
}

// ---- Writing ----------------------------------------------------------------------------------------

TEST_F(SettingsTest, NothingIsWrittenWithoutAnIni) {
  // Without a usable INI both the write and the save fail and no file appears in the default
  // place, so a write never creates a config file.
  v_read_conf(std::nullopt, 0);
  ASSERT_EQ(v_ini_status(), v_ini_status_t::CANNOT_FIND);
  EXPECT_FALSE(v_settings_write_value("vantrel/idle_message", "Hi"));
  EXPECT_FALSE(v_settings_save());
  EXPECT_FALSE(fs::exists(default_ini_));
}

// Each row starts from the previous row's result; "removing an absent key" follows the row that
// removed tippercent. A value equal to the stored one except for case counts as no change: the
// call succeeds, the inode stays and the stored "Welcome" keeps its case. An empty value removes
// the key from the file.
TEST_F(SettingsTest, WritesOnlyWhatChanges) {
  load();
  const struct {
    const char* name;
    const char* key;
    const char* value;
    bool result;
    bool rewritten;
    const char* after;  // the value on disk afterwards; nullptr: absent
  } cases[] = {
      {"same value in another case", "vantrel/idle_message", "WELCOME", true, false, "Welcome"},
      {"new value", "vantrel/idle_message", "Hello", true, true, "Hello"},
      {"new key", "vantrel/tippercent", "10|15|20", true, true, "10|15|20"},
      {"empty value removes", "vantrel/tippercent", "", true, true, nullptr},
      {"removing an absent key", "vantrel/tippercent", "", true, false, nullptr},
      {"empty name", "", "x", false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ino_t before = inode_of(default_ini_);
    EXPECT_EQ(v_settings_write_value(c.key, c.value), c.result);
    EXPECT_EQ(inode_of(default_ini_) != before, c.rewritten);
    // The empty-name row has nothing to look up on disk.
    if (*c.key) {
      const base::Ini disk = on_disk();
      const std::string* v = disk.get(c.key);
      EXPECT_EQ(v ? std::optional<std::string>(*v) : std::nullopt,
                c.after ? std::optional<std::string>(c.after) : std::nullopt);
    }
  }
  // The comment and the layout of untouched lines survive.
  EXPECT_TRUE(read_file(default_ini_).starts_with("; Vantrel settings\n[vantrel]\nport = 9100\n"));
}

// The write merges with the file as it is on disk at that moment. The appended key ends up in
// trevala, the new section stays and the host edited by hand is not overwritten with the value
// loaded earlier.
TEST_F(SettingsTest, WriteBackKeepsWhatOthersAddedMeanwhile) {
  load();
  // Someone edits the file by hand while the service runs.
  std::string text = read_file(default_ini_);
  // Appended after trevala's last line, so ssl_cert_validate falls under the trevala section.
  text += "ssl_cert_validate = full\n[device_server]\nipserver = rba:9001\n";
  text = replace_all(text, "host = pay.example.com", "host = other.example.com");
  write_file(default_ini_, text);

  ASSERT_TRUE(v_settings_write_value_key(V_KEY_VANTREL_IDLE_MESSAGE, "Closed"));
  const base::Ini disk = on_disk();
  EXPECT_EQ(disk.get_or("vantrel/idle_message"), "Closed");
  EXPECT_EQ(disk.get_or("trevala/ssl_cert_validate"), "full");
  EXPECT_EQ(disk.get_or("device_server/ipserver"), "rba:9001");
  EXPECT_EQ(disk.get_or("trevala/host"), "other.example.com");
  // What is on disk now is what the service reads too.
  EXPECT_EQ(*v_settings_get_value("device_server/ipserver"), "rba:9001");
}

// Between write_start and write_end, writes change memory only: save returns false, and the file
// keeps its inode and the old value. write_end then puts both changes on disk.
TEST_F(SettingsTest, BatchedWritesSaveOnce) {
  load();
  const ino_t before = inode_of(default_ini_);
  v_settings_write_start();
  EXPECT_TRUE(v_settings_write_value("vantrel/idle_message", "One"));
  EXPECT_TRUE(v_settings_write_value("trevala/host", "two.example.com"));
  EXPECT_FALSE(v_settings_save());
  EXPECT_EQ(inode_of(default_ini_), before);
  EXPECT_EQ(on_disk().get_or("vantrel/idle_message"), "Welcome");

  EXPECT_TRUE(v_settings_write_end());
  EXPECT_EQ(on_disk().get_or("vantrel/idle_message"), "One");
  EXPECT_EQ(on_disk().get_or("trevala/host"), "two.example.com");
}

// Has three phases on one file. A change with one bad entry is refused before anything is applied,
// and the result names the failing key and the reason, although the first entry was valid. Next,
// the INI path is made a folder so the write fails, and neither entry stays in memory. Last, with
// the file back, values that differ only in case report written without a new inode, and a real
// change writes both keys.
TEST_F(SettingsTest, ChangeOfSeveralKeysIsWrittenWholeOrNotAtAll) {
  load();
  const std::string before = read_file(default_ini_);
  using status_t = v_settings_commit_t::status_t;
  const v_settings_change_t refused[] = {{V_KEY_TREVALA_HOST, "b.example.com"}, {V_KEY_VANTREL_IDLE_MESSAGE, "a\r\nb"}};
  const v_settings_commit_t r = v_settings_write_values_key(refused);
  EXPECT_EQ(r.status, status_t::refused);
  EXPECT_EQ(r.key_id, V_KEY_VANTREL_IDLE_MESSAGE);
  EXPECT_EQ(r.error, "INI value may not contain CR or LF");
  EXPECT_EQ(*v_settings_get_value_key(V_KEY_TREVALA_HOST), "pay.example.com");
  EXPECT_EQ(read_file(default_ini_), before);

  // The file cannot be written: nothing is kept in memory either.
  const fs::path aside = default_ini_.string() + ".aside";
  // A folder in the file's place makes the path unwritable even for root, which permission bits
  // would not do.
  fs::rename(default_ini_, aside);
  fs::create_directory(default_ini_);
  const v_settings_change_t change[] = {{V_KEY_TREVALA_HOST, "b.example.com"}, {V_KEY_VANTREL_IDLE_MESSAGE, "Hi"}};
  const v_settings_commit_t w = v_settings_write_values_key(change);
  EXPECT_EQ(w.status, status_t::not_written);
  EXPECT_FALSE(w.error.empty());
  EXPECT_EQ(*v_settings_get_value_key(V_KEY_TREVALA_HOST), "pay.example.com");
  EXPECT_EQ(*v_settings_get_value_key(V_KEY_VANTREL_IDLE_MESSAGE), "Welcome");

  fs::remove(default_ini_);
  fs::rename(aside, default_ini_);
  const ino_t unchanged = inode_of(default_ini_);
  const v_settings_change_t same[] = {{V_KEY_VANTREL_IDLE_MESSAGE, "WELCOME"}};
  EXPECT_EQ(v_settings_write_values_key(same).status, status_t::written);
  EXPECT_EQ(inode_of(default_ini_), unchanged);
  EXPECT_EQ(v_settings_write_values_key(change).status, status_t::written);
  EXPECT_EQ(on_disk().get_or("trevala/host"), "b.example.com");
  EXPECT_EQ(on_disk().get_or("vantrel/idle_message"), "Hi");
}

// A hidden file named like a write-back file (.vantrel.ini plus a suffix) is deleted by
// v_read_conf, while keep.txt shows that other files in the folder stay.
TEST_F(SettingsTest, StaleWriteBackFilesGoAtStartUp) {
  write_file(default_ini_.parent_path() / ".vantrel.ini.q1W2e3", "[vantrel]\nsharedsecret = s3cret\n");
  write_file(default_ini_.parent_path() / "keep.txt", "x");
  load();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(default_ini_.parent_path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"keep.txt", "vantrel.ini"}));
}

// Values from a POS request go to the file as one value of one key, whatever they hold.
TEST_F(SettingsTest, ValuesCannotAddLinesOrSections) {
  load();
  const std::string before = read_file(default_ini_);
  // Each value holds CR, LF or both and is refused as a whole; file and memory stay unchanged.
  for (const char* value : {"Hi\n[trevala]\nhost = evil", "Hi\r\nport = 1", "Hi\r[x]", "\n"}) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(v_settings_write_value("vantrel/idle_message", value));
  }
  // The explicit length 3 keeps the '\0' inside the value, where a C string would end; a value
  // holding a NUL is refused too.
  EXPECT_FALSE(v_settings_write_value("vantrel/idle_message", std::string_view("a\0b", 3)));
  EXPECT_EQ(read_file(default_ini_), before);
  EXPECT_EQ(*v_settings_get_value("vantrel/idle_message"), "Welcome");

  // Texts that mean something to the INI syntax are quoted and read back as they were.
  for (const char* value : {"[trevala]", "host = evil", "a ; b", "#1 \"best\"", "  padded  ", "x=y"}) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(v_settings_write_value("vantrel/idle_message", value));
    const base::Ini disk = on_disk();
    EXPECT_EQ(disk.get_or("vantrel/idle_message"), value);
    EXPECT_EQ(disk.get_or("trevala/host"), "pay.example.com");
    EXPECT_EQ(disk.sections().size(), 2u);
  }
}

// v_settings_runtime_key builds "section/id" and returns nullopt when either part is empty or
// holds something the INI syntax would read differently: '=', CR, LF or ']', or an id that starts
// with '[', ';', '#' or a space. ':' and '/' inside the id are allowed.
TEST_F(SettingsTest, RunTimeKeys) {
  const struct {
    const char* section;
    const char* id;
    const char* name;  // nullptr: refused
  } cases[] = {
      {"idle_message", "TCP:10.0.0.5:12000:RBA", "idle_message/TCP:10.0.0.5:12000:RBA"},
      {"idle_message", "SERIAL:/dev/ttyUSB0:RBA", "idle_message/SERIAL:/dev/ttyUSB0:RBA"},
      {"termload", "80012345", "termload/80012345"},
      {"termload", "", nullptr},
      {"termload", "a=b", nullptr},
      {"termload", "a\nb", nullptr},
      {"termload", "a\rb", nullptr},
      {"termload", "[vantrel]", nullptr},
      {"termload", "x]", nullptr},
      {"termload", ";x", nullptr},
      {"termload", "#x", nullptr},
      {"termload", " x", nullptr},
      {"", "x", nullptr},
      {"a]b", "x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.section) + " " + c.id);
    const auto name = v_settings_runtime_key(c.section, c.id);
    EXPECT_EQ(name, c.name ? std::optional<std::string>(c.name) : std::nullopt);
  }

  // Stored keys come back after a restart, also with a '/' in the device's identity.
  load();
  // This id contains '/', so the stored name has two slashes. After a fresh v_read_conf it still
  // reads back under the same name, and the termload section holds exactly one entry.
  const auto uid = v_settings_runtime_key(v_settings_section_idle_message, "SERIAL:/dev/ttyUSB0:RBA");
  const auto serial = v_settings_runtime_key(v_settings_section_termload, "80012345");
  ASSERT_TRUE(uid && serial);
  EXPECT_TRUE(v_settings_write_value(*uid, "Lane 3 closed"));
  EXPECT_TRUE(v_settings_write_value(*serial, "LOAD-0042"));
  v_read_conf(std::nullopt, 0);
  ASSERT_EQ(v_ini_status(), v_ini_status_t::OK);
  EXPECT_EQ(*v_settings_get_value(*uid), "Lane 3 closed");
  EXPECT_EQ(*v_settings_get_value(*serial), "LOAD-0042");
  EXPECT_EQ(on_disk().entries("termload").size(), 1u);

  // A name that could not be a key is refused as a whole when given directly.
  const std::string before = read_file(default_ini_);
  // A full name passed to write_value gets the same checks, on both the section part and the key
  // part.
  for (const char* key : {"termload/a=b", "termload/[x]", "termload/a\nb", "term]load/x", "termload/;x"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(v_settings_write_value(key, "1"));
  }
  EXPECT_EQ(read_file(default_ini_), before);
}

}  // namespace
