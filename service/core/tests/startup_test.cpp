/*
 * Tests start-up and shutdown of the headless service: option parsing, the notes printed about an
 * unusable INI or port option, the program path from argv[0], the version and build time, the
 * crash handler and core-dump limits, device servers and the stop wait. The last group runs
 * v_service_main whole on a thread with a trace callback. The callback records each start-up and
 * shutdown step in order and notes the POS port when comm_init runs. The service binds its own
 * port, so those runs move to another free port when another program takes it first.
 */
#include "service/core/startup.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "base/testing/listener_port.h"
#include "service/core/crash.h"
#include "service/core/logging.h"
#include "service/core/seams.h"
#include "service/core/settings.h"
#include "service/core/version.h"
#include "service/core/tests/pos_port.h"

namespace {

namespace fs = std::filesystem;

// argv as the program gets it.
struct Args {
  // ptrs_ points into the strings in words_, so words_ must not change after construction; the
  // trailing nullptr stands where argv[argc] is in a real program.
  explicit Args(std::vector<std::string> words) : words_(std::move(words)) {
    for (auto& w : words_) ptrs_.push_back(w.data());
    ptrs_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words_.size()); }
  char** argv() { return ptrs_.data(); }

private:
  std::vector<std::string> words_;
  std::vector<char*> ptrs_;
};

// Unlike the settings fixture it writes no INI by itself; write_ini always writes the default
// place under cfg/Vantrel.
class TempHome : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vt-startup-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / "cfg").c_str(), 1);
  }
  void TearDown() override {
    v_settings_destroy();
    fs::remove_all(home_);
  }
  void write_ini(const std::string& text) {
    const fs::path path = home_ / "cfg" / "Vantrel" / "vantrel.ini";
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  fs::path home_;
};

// ---- Options ------------------------------------------------------------------------------------

TEST(StartupOptions, Parse) {
  // Every row's words follow a program name. Ports are kept as parsed, 70000 included, because the
  // range is checked later by v_read_conf and the start-up notes. "--config=" gives an empty
  // config rather than an absent one.
  const struct {
    std::vector<std::string> args;
    bool ok;
    std::int64_t port;
    std::optional<std::string> config;
    bool silent;
    bool help = false;
  } cases[] = {
      {{}, true, 0, std::nullopt, false},
      {{"-p", "9000"}, true, 9000, std::nullopt, false},
      {{"--port=9000"}, true, 9000, std::nullopt, false},
      {{"--port", "9000", "-c", "/etc/v.ini", "-s"}, true, 9000, "/etc/v.ini", true},
      {{"--config=", "--silent-startup"}, true, 0, "", true},
      {{"--help"}, true, 0, std::nullopt, false, true},
      {{"-s", "-h", "-p", "1"}, true, 1, std::nullopt, true, true},
      {{"-p", "70000"}, true, 70000, std::nullopt, false},
      {{"-p"}, false, 0, std::nullopt, false},
      {{"--port=abc"}, false, 0, std::nullopt, false},
      {{"--config"}, false, 0, std::nullopt, false},
      {{"--bogus"}, false, 0, std::nullopt, false},
      {{"-x"}, false, 0, std::nullopt, false},
      {{"stray"}, false, 0, std::nullopt, false},
      {{"-s=yes"}, false, 0, std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words{"VantrelHeadless"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    Args args(words);
    std::string usage;
    const auto options = v_parse_options(args.argc(), args.argv(), usage);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ASSERT_EQ(options.has_value(), c.ok);
    // A failed parse leaves the complete help text in usage, and it must not vary with the bad
    // option.
    if (!c.ok) {
      EXPECT_EQ(usage,
                "USAGE VantrelHeadless [options]\n"
                "\n"
                "OPTIONS:\n"
                "  -p, --port <number>   Port override. Not used while the configuration file is missing, "
                "unreadable, unwritable or unparsable: the port is then 8123.\n"
                "  -c, --config <text>   Configuration file\n"
                "  -s, --silent-startup  Don't print why Vantrel can't start on standard error, nor what is wrong "
                "with the configuration file or --port. There will be no feedback if Vantrel failed to start.\n"
                "  -h, --help            Print this help and exit\n"
                "\n");
      continue;
    }
    EXPECT_EQ(options->port, c.port);
    EXPECT_EQ(options->config, c.config);
    EXPECT_EQ(options->silent_startup, c.silent);
    EXPECT_EQ(options->help, c.help);
  }
}

// A command line that cannot be read names the option and what is wrong, after the program's
// name as it was started.
TEST(StartupOptions, BadOptionIsNamed) {
  // The message starts with the last part of argv[0], so a full path is cut down to its file name,
  // and an empty argv[0] falls back to "Vantrel"; the error is written only on failure.
  const struct {
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {{"/opt/vt/bin/VantrelHeadless", "--bogus"}, "VantrelHeadless: unknown option --bogus"},
      {{"Vantrel", "-p", "9x"}, "Vantrel: option --port takes a whole number, not '9x'"},
      {{"VantrelHeadless", "--config"}, "VantrelHeadless: option --config needs a value"},
      {{"VantrelHeadless", "-s", "stray"}, "VantrelHeadless: unexpected argument 'stray'"},
      {{"", "-x"}, "Vantrel: unknown option -x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Args args(c.words);
    std::string usage;
    std::string error = "untouched";
    EXPECT_FALSE(v_parse_options(args.argc(), args.argv(), usage, &error).has_value());
    EXPECT_EQ(error, c.error);
  }
  // A good command line leaves the error alone.
  Args good({"VantrelHeadless", "-p", "9000"});
  std::string usage;
  std::string error = "untouched";
  EXPECT_TRUE(v_parse_options(good.argc(), good.argv(), usage, &error).has_value());
  EXPECT_EQ(error, "untouched");
}

// What start-up says on standard error once the INI is read: what is wrong with the INI and which
// file it is, and a port option that is not used, with why and the port taken instead.
TEST_F(TempHome, StartupNotes) {
  const std::string ini = (home_ / "cfg" / "Vantrel" / "vantrel.ini").string();
  const std::string other = (home_ / "conf" / "none.ini").string();
  const std::string valid = "[vantrel]\nport = 9100\n[trevala]\nhost = h\nport = 443\n";
  const std::string runs = "Vantrel runs without a usable configuration file: ";
  const std::string refused = " Every request but ping and version is refused with ";
  // The note for a valid --port 9000 that goes unused because the file cannot be used.
  const std::string unused_9000 =
      "Vantrel: --port 9000 is not used while the configuration file cannot be used. The POS port is 8123.";
  const struct {
    const char* name;
    std::optional<std::string> ini;  // none: no file
    std::optional<std::string> config;
    std::int64_t port;
    std::vector<std::string> notes;
  } cases[] = {
      {"valid", valid, {}, 0, {}},
      {"valid, port option used", valid, {}, 9000, {}},
      {"missing", {}, {}, 0, {runs + "Internal error: ini missing ('" + ini + "')." + refused + "INI_CANNOT_FIND."}},
      {"missing, port option",
       {},
       {},
       9000,
       {runs + "Internal error: ini missing ('" + ini + "')." + refused + "INI_CANNOT_FIND.", unused_9000}},
      // The port the service takes anyway: nothing to say about it.
      {"missing, port option 8123",
       {},
       {},
       8123,
       {runs + "Internal error: ini missing ('" + ini + "')." + refused + "INI_CANNOT_FIND."}},
      // A text that names the file already is not given the file twice.
      {"option names a missing file",
       {},
       other,
       9000,
       {runs + "INI FILE: does not exist, '" + other + "'. Correct and restart Vantrel." + refused + "INI_CANNOT_FIND.",
        unused_9000}},
      {"option names no file", {}, "", 0, {runs + "INI FILE: no file specified." + refused + "INI_CANNOT_FIND."}},
      {"unparsable, port option",
       "[vantrel\n",
       {},
       9000,
       {runs + "Could not parse vantrel config file at '" + ini + "'." + refused + "INI_CANNOT_PARSE.", unused_9000}},
      {"port option out of range",
       valid,
       {},
       70000,
       {runs + "Vantrel port (70000) is invalid ('" + ini + "')." + refused + "INI_INVALID_PARAM.",
        "Vantrel: --port 70000 is not used: a port is 1-65535. The POS port is 8123."}},
      {"port option negative",
       valid,
       {},
       -1,
       {runs + "Vantrel port (-1) is invalid ('" + ini + "')." + refused + "INI_INVALID_PARAM.",
        "Vantrel: --port -1 is not used: a port is 1-65535. The POS port is 8123."}},
      // An INI that was read but lacks the payment server still gives the port option its port.
      {"no payment server, port option used",
       "[vantrel]\nport = 9100\n",
       {},
       9000,
       {runs + "trevala/host missing from '" + ini + "'." + refused + "INI_INVALID_PARAM."}},
  };
  // Each row reads the INI as start-up would and compares the notes meant for standard error. An
  // unusable file gets one note that adds the path in parentheses unless the error already names
  // it, and ends with the code refused requests get. The port option gets a second note only when
  // it goes unused, so 8123, the port taken anyway, gets none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / "cfg");
    if (c.ini) write_ini(*c.ini);
    v_options_t options;
    options.config = c.config;
    options.port = c.port;
    v_read_conf(options.config, options.port);
    EXPECT_EQ(v_startup_notes(options), c.notes);
  }
}

// ---- Program path -------------------------------------------------------------------------------

TEST(StartupArgv0, AbsolutePathAndFolder) {
  std::vector<char> cwd(PATH_MAX);
  ASSERT_NE(::getcwd(cwd.data(), cwd.size()), nullptr);
  const std::string here = cwd.data();
  const std::string exe = base::program_path().value_or("");
  // An argv[0] that starts with a slash is kept as is. A relative one with a slash is joined to
  // the working directory, and a bare name resolves to the running program from
  // base::program_path. A missing or empty argv[0] gives empty paths.
  const struct {
    std::vector<std::string> args;
    std::string abs;
    std::string dir;
  } cases[] = {
      {{"/opt/vantrel/bin/VantrelHeadless"}, "/opt/vantrel/bin/VantrelHeadless", "/opt/vantrel/bin"},
      {{"bin/VantrelHeadless"}, here + "/bin/VantrelHeadless", here + "/bin"},
      // Found on PATH: the running program itself.
      {{"VantrelHeadless"}, exe, base::dir_name(exe)},
      {{}, "", ""},
      {{""}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Args args(c.args);
    v_setup_argv0(args.argc(), args.argv());
    EXPECT_EQ(v_argv0(), c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(v_abs_argv0(), c.abs);
    EXPECT_EQ(v_abs_argv0_dir(), c.dir);
  }
  // Clears the stored paths, so the absolute path reads empty afterwards.
  destroy_argv0();
  EXPECT_EQ(v_abs_argv0(), "");
}

// ---- Version --------------------------------------------------------------------------------------

TEST(StartupVersion, TextAndBuildTime) {
  // Pins the version text and the build time in seconds since 1970. The table then requires the
  // exact YYYY-MM-DDTHH:MM:SSZ form with T and Z, a real calendar date and negative seconds before
  // 1970. For example 2000-02-29T12:00:00Z is 11016 days of 86400 s plus 43200 s, which is
  // 951825600.
  setup_version();
  setup_build_ts();
  EXPECT_EQ(v_version(), "8.4.1 BUILD 51439 (linux)");
  EXPECT_EQ(v_build_ts(), 1505693417);

  const struct {
    const char* text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2000-02-29T12:00:00Z", 951825600},
      {"1969-12-31T23:59:59Z", -1},
      {"2001-02-29T12:00:00Z", std::nullopt},
      {"2017-13-01T00:00:00Z", std::nullopt},
      {"2017-09-18 00:10:17Z", std::nullopt},
      {"2017-09-18T00:10:17", std::nullopt},
      {"2017-09-18T0a:10:17Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(v_parse_utc_time(c.text), c.seconds) << c.text;
}

// ---- Crash handler ------------------------------------------------------------------------------

#if defined(__x86_64__)
TEST(StartupCrash, ReportFileName) {
  // Joins program name, linux-arch-version.build and the given time, then adds .ct; it only runs
  // on x86_64 because the arch is part of the name.
  EXPECT_EQ(v_crash_file_path("/home/u/.config/Vantrel/ct", "VantrelHeadless", 1505693417),
            "/home/u/.config/Vantrel/ct/VantrelHeadless_linux-x86_64-8.4.1.51439_1505693417.ct");
}
#endif

// Gives an empty list when the folder does not exist, so a test can count reports without checking
// for the folder first.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  if (fs::is_directory(dir)) {
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  }
  return out;
}

// For each signal, a death-test child must exit with code 1 after writing exactly one report. The
// report must be non-empty, named after the program with the current arch and version, and
// readable and writable by its owner only. It must sit in a ct folder open to the owner only.
TEST_F(TempHome, CrashWritesReportAndExits1) {
  const fs::path ct = home_ / "cfg" / "Vantrel" / "ct";
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) {
    SCOPED_TRACE(sig);
    // Cleared before each signal so that exactly one report can be counted.
    fs::remove_all(ct);
    EXPECT_EXIT(
        {
          crash_handler_init("/opt/vantrel/bin/VantrelHeadless");
          ::raise(sig);
        },
        ::testing::ExitedWithCode(1), "");
    const auto files = files_in(ct);
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    const std::string prefix = std::string("VantrelHeadless_linux-") + std::string(v_platform_arch) + "-8.4.1.51439_";
    EXPECT_TRUE(name.starts_with(prefix) && name.ends_with(".ct")) << name;
    EXPECT_GT(fs::file_size(files[0]), 0u);
    EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(ct).permissions() & fs::perms::all, fs::perms::owner_all);
  }
}

TEST_F(TempHome, CrashWithoutReportStillExits1) {
  // After deinit, and without a crash folder, the handler only ends the process.
  const fs::path ct = home_ / "cfg" / "Vantrel" / "ct";
  EXPECT_EXIT(
      {
        crash_handler_init("/x/VantrelHeadless");
        crash_handler_deinit();
        ::raise(SIGSEGV);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_TRUE(files_in(ct).empty());
  // Without a report folder the handler is still installed and the process still exits with 1.
  EXPECT_EXIT(
      {
        crash_handler_init_in(std::nullopt, "/x/VantrelHeadless");
        ::raise(SIGFPE);
      },
      ::testing::ExitedWithCode(1), "");
}

// No core file: the limit goes to 0, soft and hard, and the process is not dumpable unless the
// test aid asks for readable memory. Each case runs in a child of its own, so that this test
// program keeps its own settings.
TEST(StartupCoreDumps, LimitZeroAndNotDumpable) {
  // Only the exact text "1" keeps the process dumpable; unset, empty, "0" and "yes" all clear it.
  // The child sets dumpable to 1 first, so a 0 afterwards shows that crash_disable_core_dumps
  // cleared it.
  const struct {
    const char* readable;  // VT_TEST_READABLE_MEMORY, nullptr: unset
    int dumpable;
  } cases[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"yes", 0}, {"1", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.readable ? c.readable : "(unset)");
    EXPECT_EXIT(
        {
          if (c.readable) {
            ::setenv("VT_TEST_READABLE_MEMORY", c.readable, 1);
          } else {
            ::unsetenv("VT_TEST_READABLE_MEMORY");
          }
          ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
          crash_disable_core_dumps();
          rlimit core{};
          ::getrlimit(RLIMIT_CORE, &core);
          const bool limited = core.rlim_cur == 0 && core.rlim_max == 0;
          std::_Exit(limited && ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == c.dumpable ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// ---- Device servers -------------------------------------------------------------------------------

TEST(StartupDeviceServers, ParseEntries) {
  // Entries are split on ';' and each is "type:port" with spaces trimmed. An entry without a type
  // or port, with an extra colon, or with a port that is not plain decimal digits within 1-65535
  // is dropped, and the good entries around it are kept.
  const struct {
    const char* value;
    const char* entries;  // "type:port" joined with ' '
  } cases[] = {
      {"", ""},
      {"RBA:9000", "RBA:9000"},
      {"RBA:9000;bad;TCPX:9001", "RBA:9000 TCPX:9001"},
      {" RBA : 9000 ; TCPX:9001 ;", "RBA:9000 TCPX:9001"},
      {";;", ""},
      {"RBA:9000:1;RBA:;:9000;RBA", ""},
      // Ports outside 1-65535 are skipped, not cut to 16 bits (70000 would be 4464).
      {"RBA:0;RBA:65536;RBA:70000;RBA:65535;RBA:1", "RBA:65535 RBA:1"},
      {"RBA:-1;RBA:+9;RBA:9x;RBA:0x10;RBA:99999999999999999999", ""},
  };
  for (const auto& c : cases) {
    std::string got;
    for (const auto& e : v_deviceserver_parse(c.value)) {
      if (!got.empty()) got += ' ';
      got += e.device_type + ":" + std::to_string(e.port);
    }
    EXPECT_EQ(got, c.entries) << c.value;
  }
}

// Without the device library's IP server, or a TLS one without its key or certificate, no
// device server starts: each one asked for says so in an operator line naming its type, port
// and why, and start-up goes on.
TEST_F(TempHome, DeviceServersFromSettings) {
  // Loads an INI with a device_server section for each row and checks the count
  // v_deviceserver_start_int returns. The two well-formed plain entries count 2 although both
  // fail, and TLS counts 0 unless key and certificate are both set. A non-list key such as ssl_key
  // counts 0. Exactly one error line is expected per server that did not start.
  const std::string base_ini = "[vantrel]\nport = 9100\n[trevala]\nhost = h\nport = 443\n[device_server]\n";
  const struct {
    const char* name;
    const char* device_server;
    int ip;
    int ssl;
    std::vector<std::string> not_started;
  } cases[] = {
      {"two plain servers around a malformed entry", "ipserver = ingenico_rba:9000;bad;TCPX:9001\n", 2, 0,
       {"Device server ingenico_rba:9000 did not start: Internal failure: IP Server not initialized for this type",
        "Device server TCPX:9001 did not start: "}},
      {"TLS without key", "sslserver = RBA:9443\nssl_cert = c.pem\n", 0, 0,
       {"TLS device server RBA:9443 did not start: device_server/ssl_key is not set"}},
      {"TLS without certificate", "sslserver = RBA:9443;TCPX:9444\nssl_key = k.pem\n", 0, 0,
       {"TLS device server RBA:9443 did not start: device_server/ssl_cert is not set",
        "TLS device server TCPX:9444 did not start: device_server/ssl_cert is not set"}},
      {"TLS without either", "sslserver = RBA:9443\n", 0, 0,
       {"TLS device server RBA:9443 did not start: device_server/ssl_key and device_server/ssl_cert are not set"}},
      {"TLS with key and certificate", "sslserver = ingenico_rba:9443\nssl_key = k.pem\nssl_cert = c.pem\n", 0, 1,
       {"TLS device server ingenico_rba:9443 did not start: Internal failure: IP Server not initialized for this "
        "type"}},
      {"nothing named", "", 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_ini(base_ini + c.device_server);
    v_read_conf(std::nullopt, 0);
    ASSERT_EQ(v_ini_status(), v_ini_status_t::OK) << v_ini_error();
    // Adds an in-memory sink for operator error lines around the start calls; take yields what it
    // collected and remove detaches it, so rows do not see each other's lines.
    const auto lines = v_logging_operator_log().add_memory({.levels = base::kLogError});
    EXPECT_EQ(v_deviceserver_start_int(V_KEY_DEVICE_SERVER_IPSERVER), c.ip);
    EXPECT_EQ(v_deviceserver_start_int(V_KEY_DEVICE_SERVER_SSLSERVER), c.ssl);
    EXPECT_EQ(v_deviceserver_start_int(V_KEY_DEVICE_SERVER_SSL_KEY), 0);
    const std::string told = v_logging_operator_log().take(lines).value_or("");
    v_logging_operator_log().remove(lines);
    EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), static_cast<std::ptrdiff_t>(c.not_started.size())) << told;
    for (const std::string& line : c.not_started) EXPECT_NE(told.find(line), std::string::npos) << told;
  }
}

// ---- The whole program in this process ------------------------------------------------------------

std::mutex trace_mutex;
// Step names in the order the trace callback reports them; trace_mutex guards them because
// record_step runs on the service thread.
std::vector<std::string> trace;
// The POS port in effect when the comm_init step was reported.
unsigned port_at_listener = 0;

// Records the step and, at comm_init, captures v_vantrel_port, so a test can check which port was
// in effect when communication started.
void record_step(std::string_view step) {
  std::lock_guard lock(trace_mutex);
  trace.emplace_back(step);
  if (step == "comm_init") port_at_listener = v_vantrel_port();
}

// The first stop request stops the service and waits for the payment server at most
// v_stop_wait_limit; a second request, or that limit, gives the wait up, once.
TEST(StartupStopWait, SecondRequestOrTheLimitGivesTheWaitUp) {
  using namespace std::chrono_literals;
  using Pass = v_stop_wait_t::pass_t;
  // A fixed time after the clock's epoch, so each step's time is exact and the test does not
  // depend on the real clock.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  struct Step {
    unsigned requests;
    std::chrono::milliseconds at;  // after t0
    bool stop, give_up, limit;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } rows[] = {
      {"no request", {{0, 0ms, false, false, false}, {0, 600s, false, false, false}}},
      {"one request, waited out",
       {{1, 0ms, true, false, false}, {0, 59999ms, false, false, false}, {0, 60s, true, true, true},
        {0, 61s, false, false, false}, {1, 62s, true, false, false}}},
      {"a second request",
       {{1, 0ms, true, false, false}, {1, 5s, true, true, false}, {0, 70s, false, false, false}}},
      {"two at once", {{2, 0ms, true, true, false}}},
  };
  // Each row drives a new v_stop_wait_t with the number of new stop requests and the time of each
  // pass. The "waited out" row shows a 60 s limit: nothing at 59999 ms, then at 60 s the wait is
  // given up with limit set, only once. A request at 62 s starts a stop again.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    v_stop_wait_t wait;
    for (const Step& step : row.steps) {
      SCOPED_TRACE(step.at.count());
      const Pass pass = wait.on_pass(step.requests, t0 + step.at);
      EXPECT_EQ(pass.stop, step.stop);
      EXPECT_EQ(pass.give_up, step.give_up);
      EXPECT_EQ(pass.limit, step.limit);
    }
  }
}

// Runs v_service_main on its own thread and asks it to stop, as SIGTERM would, once it is up.
int run_service(std::vector<std::string> words, bool stop_early = false) {
  {
    std::lock_guard lock(trace_mutex);
    trace.clear();
  }
  v_set_startup_trace(record_step);
  Args args(std::move(words));
  std::atomic<int> rc{-1};
  // rc stays -1 until v_service_main returns, so the wait loop below can end early when start-up
  // fails.
  std::thread main_thread([&] { rc = v_service_main(args.argc(), args.argv()); });
  // Requests the stop before start-up can finish, for the test that needs such an early request.
  if (stop_early) v_request_stop();
  // Waits until the service is up, has returned or 20 s have passed; then the stop is requested in
  // every case, and the join waits for the return.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (rc == -1 && !v_sys_up() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  v_request_stop();
  main_thread.join();
  // Removes the callback, so steps after this run are not recorded into trace.
  v_set_startup_trace(nullptr);
  return rc;
}

// run_service on a free port, which words_for(port) names in the words or the INI. The service
// binds the port itself, so another program may take it first: the start then fails, and the
// service runs again on another port (base/testing/listener_port.h). The port it ran on.
std::uint16_t run_service_on_free_port(const std::function<std::vector<std::string>(std::uint16_t)>& words_for,
                                       int& rc, bool stop_early = false) {
  std::string why;
  const std::uint16_t port = base::testing::on_free_listener_port([&](std::uint16_t p) {
    rc = run_service(words_for(p), stop_early);
    // Counts the port as taken only when the exit code is V_EXIT_CANNOT_START and the trace holds
    // the start_failure step; any other outcome is kept as this port's result.
    const bool lost =
        rc == V_EXIT_CANNOT_START && std::find(trace.begin(), trace.end(), "start_failure") != trace.end();
    return lost ? base::testing::PortOutcome::taken : base::testing::PortOutcome::ours;
  }, why);
  // Port 0 means no run was kept, and why then holds the reason.
  EXPECT_NE(port, 0) << "the service did not start: " << why;
  return port;
}

// The complete list of start-up and shutdown steps must match exactly, in this order, and
// afterwards the service is down, the event loop is gone and the settings are unloaded.
TEST_F(TempHome, StartUpAndShutdownOrder) {
  write_ini("[vantrel]\nport = 9100\n[trevala]\nhost = h\nport = 443\n");
  int rc = -1;
  // The port comes from --port, and port_at_listener must equal it rather than the INI's 9100,
  // which shows that the option reached comm_init.
  const std::uint16_t port = run_service_on_free_port(
      [](std::uint16_t p) { return std::vector<std::string>{"VantrelHeadless", "--port", std::to_string(p)}; }, rc);
  EXPECT_EQ(rc, 0);
  const std::vector<std::string> expected = {
      // start-up
      "argv0", "version", "crash_handler_init", "options", "v_el_create", "v_read_conf", "v_gui_init", "v_init",
      "comm_init", "comm_trevala_init", "v_merchinfo_init", "v_txn_init", "v_devices_init", "KD_init",
      "device_servers", "el_thread", "v_start", "main_loop",
      // shutdown
      "v_stop", "el_finish", "v_devices_deinit", "comm_trevala_deinit", "comm_deinit", "v_gui_hide",
      "v_gui_destroy", "v_txn_deinit", "v_merchinfo_deinit", "v_deinit", "v_logging_deinit",
      "crash_handler_deinit", "destroy_argv0", "KD_deinit", "v_el_destroy"};
  EXPECT_EQ(trace, expected);
  EXPECT_EQ(port_at_listener, port);
  EXPECT_FALSE(v_up());
  EXPECT_EQ(v_el(), nullptr);
  // The settings went with the service.
  EXPECT_FALSE(v_settings_loaded());
  // The crash folder was made at start-up.
  EXPECT_TRUE(fs::is_directory(home_ / "cfg" / "Vantrel" / "ct"));
}

TEST_F(TempHome, BadIniStillStartsOnDefaultPort) {
  // With no INI, --port 9000 goes unused and the service takes 8123, so this test needs that fixed
  // port: the lock is held for the whole test, and the test is skipped when the port is not free.
  startup_test::DefaultPosPortLock default_port;
  if (!startup_test::default_pos_port_free()) GTEST_SKIP() << startup_test::kDefaultPosPortTaken;
  EXPECT_EQ(run_service({"VantrelHeadless", "-p", "9000"}), 0);
  EXPECT_EQ(v_ini_status(), v_ini_status_t::CANNOT_FIND);
  EXPECT_EQ(port_at_listener, 8123u);
}

TEST_F(TempHome, StopBeforeTheMainLoopIsKept) {
  int rc = -1;
  // Here the port goes into the INI instead of the options, and the stop is requested right after
  // the thread starts; the run must still end with 0.
  run_service_on_free_port(
      [&](std::uint16_t port) {
        write_ini("[vantrel]\nport = " + std::to_string(port) + "\n[trevala]\nhost = h\nport = 443\n");
        return std::vector<std::string>{"VantrelHeadless"};
      },
      rc, true);
  EXPECT_EQ(rc, 0);
}

TEST_F(TempHome, BadOptionsStopBeforeTheEventLoop) {
  // An unknown option prints the usage on standard output and returns 1. The trace ends at
  // options, so the event loop is never created and v_el() stays null.
  testing::internal::CaptureStdout();
  EXPECT_EQ(run_service({"VantrelHeadless", "--bogus"}), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(out.starts_with("USAGE VantrelHeadless [options]\n\nOPTIONS:\n")) << out;
  EXPECT_EQ(trace, (std::vector<std::string>{"argv0", "version", "crash_handler_init", "options"}));
  EXPECT_EQ(v_el(), nullptr);
}

}  // namespace
