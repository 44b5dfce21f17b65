// The real VantrelHeadless, started with a temporary HOME.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testing/listener_port.h"
#include "service/core/startup.h"
#include "service/core/tests/pos_port.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

using startup_test::DefaultPosPortLock;
using startup_test::free_pos_port;

constexpr const char* kProgram = VANTREL_HEADLESS_PATH;

// "{port}" in an INI or an option stands for a port free when the program starts: several test
// runs may share the machine, and a taken port makes the program exit 2.
constexpr const char* kValidIni = "[vantrel]\nport = {port}\n[trevala]\nhost = pay.example.com\nport = 443\n";

std::string with_port(std::string text, std::uint16_t port) {
  if (const auto at = text.find("{port}"); at != std::string::npos) text.replace(at, 6, std::to_string(port));
  return text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class Service {
public:
  // The program runs in `home` as its working folder. With `cores`, its core size limit starts
  // as high as the hard limit allows, as on a machine where core files are enabled.
  Service(const fs::path& home, const std::vector<std::string>& args, bool cores = false) {
    std::vector<std::string> env = {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "cfg").string()};
    for (char** e = environ; *e; ++e) {
      if (!std::strncmp(*e, "HOME=", 5) || !std::strncmp(*e, "XDG_CONFIG_HOME=", 16)) continue;
      env.emplace_back(*e);
    }
    std::vector<std::string> argv_words = {kProgram};
    argv_words.insert(argv_words.end(), args.begin(), args.end());

    int fds[2];
    int err_fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err_fds, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::dup2(err_fds[1], STDERR_FILENO);
      if (::chdir(home.c_str()) != 0) ::_exit(126);
      rlimit core{};
      if (cores && ::getrlimit(RLIMIT_CORE, &core) == 0) {
        core.rlim_cur = core.rlim_max;
        ::setrlimit(RLIMIT_CORE, &core);
      }
      std::vector<char*> argv;
      for (auto& w : argv_words) argv.push_back(w.data());
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(kProgram, argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    ::close(err_fds[1]);
    out_fd_ = fds[0];
    err_fd_ = err_fds[0];
  }
  ~Service() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }

  // Waits until the program has installed its signal handlers (the crash handler comes first,
  // then SIGTERM/SIGINT), read from the kernel's list of caught signals.
  bool wait_ready() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
      for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("SigCgt:")) continue;
        const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
        if (caught & (1ull << (SIGTERM - 1))) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Waits until the program itself listens on `port`: false when it ended first (its exit code
  // is then for wait_exit) or did not listen within the time.
  bool wait_listening(std::uint16_t port) const {
    return base::testing::wait_listening(pid_, port, std::chrono::seconds(30)) == base::testing::CameUp::listening;
  }

  void signal(int sig) const { ::kill(pid_, sig); }

  // A line of the kernel's /proc/<pid>/limits, e.g. "Max core file size", with its blanks
  // collapsed: "Max core file size 0 0 bytes".
  std::string limit(const std::string& name) const {
    std::ifstream limits("/proc/" + std::to_string(pid_) + "/limits");
    for (std::string line; std::getline(limits, line);) {
      if (!line.starts_with(name)) continue;
      std::istringstream words(line);
      std::string out;
      for (std::string w; words >> w;) out += (out.empty() ? "" : " ") + w;
      return out;
    }
    return "";
  }

  // How the program ended when a signal ended it (0: it exited, or did not end in time).
  int wait_signaled() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }

  // The exit code, or none when the program did not exit normally within the time.
  std::optional<int> wait_exit() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        ADD_FAILURE() << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "did not exit in time";
    return std::nullopt;
  }

  // Standard output and standard error, read to their end (once the program has exited).
  std::string output() { return read_all(out_fd_); }
  std::string errors() { return read_all(err_fd_); }

private:
  static std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

// One case of the signal tests: the INI (nullptr: none), the options, the signal that stops it,
// and what the service says on standard error ("{ini}" stands for the INI's path).
struct SignalCase {
  const char* name;
  const char* ini;
  std::vector<std::string> args;
  int sig;
  std::string errors;
};

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The start-up note of an INI that cannot be used.
std::string ini_note(const std::string& what, const std::string& code) {
  return "Vantrel runs without a usable configuration file: " + what +
         " Every request but ping and version is refused with " + code + ".\n";
}

class ProgramTest : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vt-program-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    ini_ = home_ / "cfg" / "Vantrel" / "vantrel.ini";
    ct_ = home_ / "cfg" / "Vantrel" / "ct";
  }
  void TearDown() override { fs::remove_all(home_); }

  void expect_stops_cleanly(const SignalCase& c, bool on_default_port);
  std::unique_ptr<Service> start_listening(const std::vector<std::string>& args, bool on_default_port,
                                           const std::function<void(std::uint16_t)>& prepare, bool cores = false);

  void write_ini(const std::string& text) {
    fs::create_directories(ini_.parent_path());
    std::ofstream(ini_) << text;
  }

  fs::path home_;
  fs::path ini_;
  fs::path ct_;
};

// The program without a dialog offers nothing of the dialog: -s silences its lines on standard
// error. The help of the port says when the option is not used.
const std::string kUsage = std::string("USAGE ") + kProgram +
                           " [options]\n\nOPTIONS:\n"
                           "  -p, --port <number>   Port override. Not used while the configuration file is "
                           "missing, unreadable, unwritable or unparsable: the port is then 8123.\n"
                           "  -c, --config <text>   Configuration file\n"
                           "  -s, --silent-startup  Don't print why Vantrel can't start on standard error, nor what "
                           "is wrong with the configuration file or --port. There will be no feedback if Vantrel "
                           "failed to start.\n"
                           "  -h, --help            Print this help and exit\n\n";

// Bad options: the usage on standard output, and one line on standard error naming the option.
TEST_F(ProgramTest, UsageOnHelpExits0AndOnBadOptionsExits1) {
  const struct {
    std::vector<std::string> args;
    int code;
    std::string errors;
  } cases[] = {
      {{"--help"}, 0, ""},
      {{"-h"}, 0, ""},
      {{"-p", "9000", "--help"}, 0, ""},
      {{"--bogus"}, 1, "VantrelHeadless: unknown option --bogus\n"},
      {{"-p"}, 1, "VantrelHeadless: option -p needs a value\n"},
      {{"--port=abc"}, 1, "VantrelHeadless: option --port takes a whole number, not 'abc'\n"},
      {{"--port", "9000", "stray"}, 1, "VantrelHeadless: unexpected argument 'stray'\n"},
      {{"-c"}, 1, "VantrelHeadless: option -c needs a value\n"},
      {{"-q"}, 1, "VantrelHeadless: unknown option -q\n"},
      {{"--help=yes"}, 1, "VantrelHeadless: option --help takes no value\n"},
      // Silence is an option of a start, not of a command line that cannot be read.
      {{"-s", "--bogus"}, 1, "VantrelHeadless: unknown option --bogus\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Service service(home_, c.args);
    EXPECT_EQ(service.wait_exit(), c.code);
    EXPECT_EQ(service.output(), kUsage);
    EXPECT_EQ(service.errors(), c.errors);
  }
}

// A start that fails (here: the POS port is taken) exits 2 with the reason as one line on
// standard error, or with nothing at all when started silent.
TEST_F(ProgramTest, FailedStartSaysWhyOnStandardErrorUnlessSilent) {
  std::string error;
  const auto taken = base::TcpServer::listen(0, {"::1", "127.0.0.1"}, base::NetFamily::any, error);
  ASSERT_NE(taken, nullptr) << error;
  const std::string port = std::to_string(taken->port());
  write_ini("[vantrel]\nport = " + port + "\n[trevala]\nhost = h\nport = 443\n");
  const struct {
    std::vector<std::string> args;
    bool says_why;
  } cases[] = {{{}, true}, {{"--silent-startup"}, false}, {{"-s"}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Service service(home_, c.args);
    EXPECT_EQ(service.wait_exit(), 2);
    EXPECT_EQ(service.output(), "");
    // The reason names each address and the port it could not bind.
    EXPECT_EQ(service.errors(), c.says_why ? "Vantrel cannot start: Failed to bind to network: [::1]:" + port +
                                                 ": Address already in use; 127.0.0.1:" + port +
                                                 ": Address already in use\n"
                                           : "");
  }
}

// Without a usable INI the port option is not used: the service takes 8123, and when that is
// busy it cannot start. Each step says why on standard error. Skipped when a program outside the
// tests holds 8123 (this test must be the one holding it).
TEST_F(ProgramTest, PortOptionUnusedWithoutIniAndDefaultPortBusy) {
  startup_test::DefaultPosPortLock default_port;
  if (!startup_test::default_pos_port_free()) GTEST_SKIP() << startup_test::kDefaultPosPortTaken;
  std::string error;
  const auto busy = base::TcpServer::listen(startup_test::kDefaultPosPort, {"::1", "127.0.0.1"},
                                            base::NetFamily::any, error);
  ASSERT_NE(busy, nullptr) << error;
  const std::string option = std::to_string(free_pos_port());
  const struct {
    std::vector<std::string> args;
    std::string errors;
  } cases[] = {
      {{"--port", option},
       ini_note("Internal error: ini missing ('" + ini_.string() + "').", "INI_CANNOT_FIND") + "Vantrel: --port " +
           option + " is not used while the configuration file cannot be used. The POS port is 8123.\n" +
           "Vantrel cannot start: Failed to bind to network: [::1]:8123: Address already in use; 127.0.0.1:8123: "
           "Address already in use\n"},
      {{"--port", option, "-s"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Service service(home_, c.args);
    EXPECT_EQ(service.wait_exit(), 2);
    EXPECT_EQ(service.output(), "");
    EXPECT_EQ(service.errors(), c.errors);
  }
}

// Starts the program with the options `args` once prepare(port) has written its files, "{port}"
// standing for a free port, and waits until it listens on that port (on the default POS port,
// which it takes then, with `on_default_port`) and has its signal handlers. The program binds
// the port itself, so another program may take a chosen one first: the program then exits 2 and
// is started again on a new port (base/testing/listener_port.h). Null when it did not come up.
std::unique_ptr<Service> ProgramTest::start_listening(const std::vector<std::string>& args, bool on_default_port,
                                                      const std::function<void(std::uint16_t)>& prepare, bool cores) {
  std::unique_ptr<Service> service;
  const auto start = [&](std::uint16_t port) {
    prepare(port);
    std::vector<std::string> words;
    for (const auto& a : args) words.push_back(with_port(a, port));
    service = std::make_unique<Service>(home_, words, cores);
    const std::uint16_t listened = on_default_port ? startup_test::kDefaultPosPort : port;
    if (service->wait_listening(listened)) return base::testing::PortOutcome::ours;
    const std::optional<int> code = service->wait_exit();
    if (code == V_EXIT_CANNOT_START && !on_default_port) return base::testing::PortOutcome::taken;
    ADD_FAILURE() << "VantrelHeadless did not listen on port " << listened << " (exit code " << code.value_or(-1)
                  << "): " << service->errors();
    service.reset();
    return base::testing::PortOutcome::ours;
  };
  std::string why;
  if (on_default_port) {
    start(free_pos_port());
  } else if (base::testing::on_free_listener_port(start, why) == 0) {
    ADD_FAILURE() << "VantrelHeadless did not start: " << why;
    service.reset();
  }
  if (service && !service->wait_ready()) {
    ADD_FAILURE() << "VantrelHeadless did not install its signal handlers";
    service.reset();
  }
  return service;
}

// Whatever the INI says, the service starts, stops cleanly on SIGTERM or SIGINT, and leaves the
// INI as it was.
void ProgramTest::expect_stops_cleanly(const SignalCase& c, bool on_default_port) {
  SCOPED_TRACE(c.name);
  std::uint16_t port = 0;
  std::string ini;
  struct stat before {};
  const auto service = start_listening(c.args, on_default_port, [&](std::uint16_t chosen) {
    port = chosen;
    ini = c.ini ? with_port(c.ini, port) : "";
    fs::remove_all(home_ / "cfg");
    if (c.ini) write_ini(ini);
    ::stat(ini_.c_str(), &before);
  });
  ASSERT_NE(service, nullptr);
  service->signal(c.sig);
  EXPECT_EQ(service->wait_exit(), 0);
  EXPECT_EQ(service->output(), "");
  EXPECT_EQ(service->errors(), replace_all(with_port(c.errors, port), "{ini}", ini_.string()));
  EXPECT_TRUE(fs::is_directory(ct_));
  EXPECT_TRUE(fs::is_empty(ct_));
  if (c.ini) {
    EXPECT_EQ(read_file(ini_), ini);
    // Not rewritten: the same file, not a replacement.
    struct stat after {};
    ::stat(ini_.c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino);
  } else {
    EXPECT_FALSE(fs::exists(ini_));
  }
}

TEST_F(ProgramTest, StopsCleanlyOnSignal) {
  const SignalCase cases[] = {
      {"valid INI", kValidIni, {}, SIGTERM, ""},
      {"valid INI, Ctrl-C", kValidIni, {}, SIGINT, ""},
      {"valid INI, port option", "[vantrel]\nport = 9100\n[trevala]\nhost = pay.example.com\nport = 443\n",
       {"-p", "{port}", "-s"}, SIGTERM, ""},
      {"trevala/port 70000", "[vantrel]\nport = {port}\n[trevala]\nhost = h\nport = 70000\n", {}, SIGTERM,
       ini_note("Trevala port (70000) is invalid ('{ini}').", "INI_INVALID_PARAM")},
      // The port option is used once the INI could be read, whatever else is wrong with it.
      {"trevala/port 70000, port option", "[vantrel]\nport = 9100\n[trevala]\nhost = h\nport = 70000\n",
       {"-p", "{port}"}, SIGTERM, ini_note("Trevala port (70000) is invalid ('{ini}').", "INI_INVALID_PARAM")},
  };
  for (const auto& c : cases) expect_stops_cleanly(c, false);
}

// The same where the service falls back to the default POS port: a missing or bad INI, or a port
// option out of range. Skipped when another program holds that port.
TEST_F(ProgramTest, StopsCleanlyOnSignalOnTheDefaultPort) {
  const SignalCase cases[] = {
      {"missing INI", nullptr, {}, SIGTERM,
       ini_note("Internal error: ini missing ('{ini}').", "INI_CANNOT_FIND")},
      {"INI named by option is missing", nullptr, {"--config", "/nonexistent/v.ini"}, SIGTERM,
       ini_note("INI FILE: does not exist, '/nonexistent/v.ini'. Correct and restart Vantrel.", "INI_CANNOT_FIND")},
      {"unparsable INI", "[vantrel\n", {}, SIGTERM,
       ini_note("Could not parse vantrel config file at '{ini}'.", "INI_CANNOT_PARSE")},
      {"unparsable INI, port option", "[vantrel\n", {"-p", "{port}"}, SIGTERM,
       ini_note("Could not parse vantrel config file at '{ini}'.", "INI_CANNOT_PARSE") +
           "Vantrel: --port {port} is not used while the configuration file cannot be used. The POS port is 8123.\n"},
      {"missing INI, port option, silent", nullptr, {"-p", "{port}", "--silent-startup"}, SIGTERM, ""},
      {"port option 70000", kValidIni, {"--port=70000"}, SIGINT,
       ini_note("Vantrel port (70000) is invalid ('{ini}').", "INI_INVALID_PARAM") +
           "Vantrel: --port 70000 is not used: a port is 1-65535. The POS port is 8123.\n"},
  };
  DefaultPosPortLock default_port;
  if (!startup_test::default_pos_port_free()) GTEST_SKIP() << startup_test::kDefaultPosPortTaken;
  for (const auto& c : cases) expect_stops_cleanly(c, true);
}

TEST_F(ProgramTest, SegfaultWritesCrashReportAndExits1) {
  const auto service = start_listening({}, false, [&](std::uint16_t port) { write_ini(with_port(kValidIni, port)); });
  ASSERT_NE(service, nullptr);
  service->signal(SIGSEGV);
  EXPECT_EQ(service->wait_exit(), 1);

  ASSERT_TRUE(fs::is_directory(ct_));
  EXPECT_EQ(fs::status(ct_).permissions() & fs::perms::all, fs::perms::owner_all);
  std::vector<fs::path> reports;
  for (const auto& e : fs::directory_iterator(ct_)) reports.push_back(e.path());
  ASSERT_EQ(reports.size(), 1u);
  const std::string name = reports[0].filename().string();
  const std::string prefix = "VantrelHeadless_linux-x86_64-8.4.1.51439_";
  ASSERT_TRUE(name.starts_with(prefix) && name.ends_with(".ct")) << name;
  const std::string seconds = name.substr(prefix.size(), name.size() - prefix.size() - 3);
  EXPECT_TRUE(!seconds.empty() && seconds.find_first_not_of("0123456789") == std::string::npos) << name;
  EXPECT_EQ(fs::status(reports[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // One symbolised frame a line.
  const std::string report = read_file(reports[0]);
  EXPECT_FALSE(report.empty());
  EXPECT_TRUE(report.ends_with("\n"));
  EXPECT_NE(report.find("VantrelHeadless"), std::string::npos) << report;
}

// A crash leaves the service's own report and never a core file, which would hold the
// passwords and card data in memory at the time: the core limit is 0 and the process is not
// dumpable, even where core files are enabled for the user (the child starts with its limit
// raised). Signals the crash handler does not take end the process with no report.
TEST_F(ProgramTest, CrashesLeaveNoCoreFile) {
  const struct {
    int sig;
    bool report;
  } cases[] = {{SIGSEGV, true}, {SIGABRT, false}, {SIGQUIT, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig);
    const auto service = start_listening({}, false, [&](std::uint16_t port) {
      fs::remove_all(home_);
      write_ini(with_port(kValidIni, port));
    }, true);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->limit("Max core file size"), "Max core file size 0 0 bytes");
    service->signal(c.sig);
    if (c.report) {
      EXPECT_EQ(service->wait_exit(), 1);
    } else {
      EXPECT_EQ(service->wait_signaled(), c.sig);
    }
    std::vector<std::string> cores;
    for (const auto& e : fs::recursive_directory_iterator(home_)) {
      if (e.path().filename().string().starts_with("core")) cores.push_back(e.path().string());
    }
    EXPECT_EQ(cores, std::vector<std::string>{});
    EXPECT_EQ(fs::is_directory(ct_) && !fs::is_empty(ct_), c.report);
  }
}

}  // namespace
