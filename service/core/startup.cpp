/*
 * Ties the process together around the settings: it parses the command line and builds the
 * start-up notes from the INI outcome, records the program's path, and owns the service event
 * loop. It also holds the life-cycle flags as atomics, because the signal handler, the main loop
 * and the service loop all touch them. Stop signals only add to a counter. The main loop takes
 * that count with v_take_stop_request and feeds it to v_stop_wait_t::on_pass, which decides when
 * to stop and when to stop waiting for take-backs. The device servers are started from the
 * settings keys after parsing their value.
 */
#include "service/core/startup.h"

#include <signal.h>
#include <unistd.h>

#include <climits>

#include <atomic>
#include <charconv>
#include <future>
#include <memory>
#include <vector>

#include "base/options.h"
#include "base/paths.h"
#include "service/core/comm_trevala.h"
#include "service/core/gui.h"
#include "service/core/logging.h"
#include "service/core/seams.h"
#include "service/core/settings.h"
#include "service/core/txn.h"
#include "service/core/vocab.h"

namespace {

// Set together by v_setup_argv0 and cleared together by destroy_argv0; the two absolute forms stay
// empty when no absolute path could be worked out.
std::string argv0;
std::string abs_argv0;
std::string abs_argv0_dir;

// Owned here; v_el hands out a plain pointer, which is no longer usable after v_el_destroy.
std::unique_ptr<base::EventLoop> el;

// Written on the service loop (shutdown) and read by the main loop on every pass.
std::atomic<bool> sys_up{false};
// Only ever set to true in this file.
std::atomic<bool> gui_up{false};

// False once a second stop signal gave the wait for take-backs up.
std::atomic<bool> takebacks_awaited{true};

// Counted from a signal handler, so it must be lock-free.
std::atomic<unsigned> stop_requests{0};
static_assert(std::atomic<unsigned>::is_always_lock_free);

void on_stop_signal(int) { v_request_stop(); }

// Only spaces and tabs are trimmed; any other whitespace stays and then makes parse_port fail.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, and from_chars accepts no sign and no leading blanks, so
  // "80x", "+80" and " 80" are all refused.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Ports outside 1-65535 are refused, not cut to 16 bits: 70000 must not become 4464.
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Runs `fn` on the service loop's thread and waits for it; directly when there is no loop or
// when called on that thread. The loop must not be finished meanwhile.
void run_on_el(const std::function<void()>& fn) {
  // Running directly on the loop thread avoids posting to itself and then waiting, which would
  // never return.
  if (!el || el->in_loop_thread()) {
    fn();
    return;
  }
  std::promise<void> done;
  el->post([&] {
    fn();
    done.set_value();
  });
  // Blocks until the loop has run the task, which is why capturing fn and done by reference is
  // sound.
  done.get_future().wait();
}

}  // namespace

// ---- Options ------------------------------------------------------------------------------------

std::optional<v_options_t> v_parse_options(int argc, const char* const* argv, std::string& usage,
                                           std::string* error) {
  base::Options parser;
  parser.add_integer('p', "port",
                     "Port override. Not used while the configuration file is missing, unreadable, unwritable "
                     "or unparsable: the port is then 8123.");
  parser.add_string('c', "config", "Configuration file");
  parser.add_boolean('s', "silent-startup",
                     v_gui_features() != 0
                         ? "Don't show gui message Vantrel can't start, nor print what is wrong with the "
                           "configuration file or --port on standard error. There will be no feedback if Vantrel "
                           "failed to start."
                         : "Don't print why Vantrel can't start on standard error, nor what is wrong with the "
                           "configuration file or --port. There will be no feedback if Vantrel failed to start.");
  parser.add_boolean('h', "help", "Print this help and exit");
  // A missing or null argv[0] gives an empty program name, and errors are then prefixed with
  // "Vantrel" instead.
  const std::string program = argc > 0 && argv[0] ? argv[0] : "";
  usage = "USAGE " + program + " [options]\n\nOPTIONS:\n" + parser.help() + "\n";
  base::Options::Error failure;
  if (!parser.parse(argc, argv, &failure)) {
    if (error) {
      const std::string name = program.empty() ? "Vantrel" : base::base_name(program);
      *error = name + ": " + failure.text;
    }
    return std::nullopt;
  }
  v_options_t options;
  // A missing option and "--port 0" both give 0, which the rest of start-up treats as no override.
  options.port = parser.integer("port").value_or(0);
  if (parser.given("config")) options.config = std::string(parser.value("config"));
  options.silent_startup = parser.flag("silent-startup");
  options.help = parser.flag("help");
  return options;
}

std::vector<std::string> v_startup_notes(const v_options_t& options) {
  std::vector<std::string> notes;
  const v_ini_status_t status = v_ini_status();
  if (status != v_ini_status_t::OK) {
    std::string line = "Vantrel runs without a usable configuration file: " + v_ini_error();
    // Most texts name the file; the others get it here.
    const std::string& path = v_ini_path();
    // The path is added only when the error text does not already contain it, so it never appears
    // twice.
    if (!path.empty() && v_ini_error().find(path) == std::string::npos) line += " ('" + path + "')";
    if (!line.ends_with('.')) line += '.';
    line += " Every request but ping and version is refused with ";
    // Falls back to "FAILURE" when the error code has no textual name.
    line += v_errcode_from_enum(v_ini_status_errcode(status)).value_or("FAILURE");
    line += '.';
    notes.push_back(std::move(line));
  }
  // A note appears only when a given port is not the one in use. For example, "--port 70000" gives
  // the range note. "--port 9000" while the INI is unusable gives the second note with 8123.
  if (options.port != 0 && options.port != static_cast<std::int64_t>(v_vantrel_port())) {
    const std::string port = std::to_string(options.port);
    const std::string fallback = std::to_string(v_vantrel_port());
    if (options.port < 1 || options.port > 65535) {
      notes.push_back("Vantrel: --port " + port + " is not used: a port is 1-65535. The POS port is " + fallback + ".");
    } else {
      notes.push_back("Vantrel: --port " + port +
                      " is not used while the configuration file cannot be used. The POS port is " + fallback + ".");
    }
  }
  return notes;
}

// ---- Program path -------------------------------------------------------------------------------

void v_setup_argv0(int argc, const char* const* argv) {
  // Clearing first means that an early return leaves all three paths empty rather than keeping
  // values from an earlier call.
  destroy_argv0();
  if (argc < 1 || !argv[0] || !argv[0][0]) return;
  argv0 = argv[0];
  if (argv0.front() == '/') {
    abs_argv0 = argv0;
  } else {
    // A bare name was found on PATH, so the current folder says nothing about where it is.
    if (argv0.find('/') == std::string::npos) {
      if (auto exe = base::program_path()) abs_argv0 = *exe;
    }
    if (abs_argv0.empty()) {
      // When getcwd fails, nothing is set, so the absolute path and its folder both stay empty.
      std::vector<char> cwd(PATH_MAX);
      if (::getcwd(cwd.data(), cwd.size())) abs_argv0 = base::join_path(cwd.data(), argv0);
    }
  }
  // For example, a relative "bin/app" started from "/opt" becomes "/opt/bin/app", and its folder
  // "/opt/bin" is kept.
  if (!abs_argv0.empty()) abs_argv0_dir = base::dir_name(abs_argv0);
}

void destroy_argv0() {
  argv0.clear();
  abs_argv0.clear();
  abs_argv0_dir.clear();
}

const std::string& v_argv0() { return argv0; }
const std::string& v_abs_argv0() { return abs_argv0; }
const std::string& v_abs_argv0_dir() { return abs_argv0_dir; }

// ---- Event loop -----------------------------------------------------------------------------------

base::EventLoop* v_el() { return el.get(); }

void v_el_create() { el = std::make_unique<base::EventLoop>(); }

void v_el_destroy() { el.reset(); }

// Always answers 0, also when no loop was created.
int v_run_el_loop() {
  if (el) el->run();
  return 0;
}

// ---- Life-cycle flags ---------------------------------------------------------------------------

bool v_init(std::string&) {
  v_logging_init();
  return true;
}

void v_start() {
  // Resetting this means that a start after an earlier give-up waits for take-backs again.
  takebacks_awaited.store(true);
  sys_up.store(true);
}

void v_stop() {
  sys_up.store(false);
  // The registry belongs to the loop thread, which still runs here.
  run_on_el([] { v_txn_reap(true); });
}

void v_shutdown() {
  bool up = true;
  // Only the call that sees the flag change from true to false logs, so repeated shutdowns log
  // once.
  if (sys_up.compare_exchange_strong(up, false)) {
    v_logging_log(V_LOG_INFO, nullptr, 0, V_LOGID_SYS, "DEINIT: Vantrel is shutting down ...");
  }
}

void v_deinit() {
  sys_up.store(false);
  v_settings_destroy();
}

// The service counts as up after sys_up is cleared as long as any transaction or awaited take-back
// remains.
bool v_up() { return sys_up.load() || v_txn_running_have() || v_takebacks_awaited() != 0; }
bool v_sys_up() { return sys_up.load(); }

std::size_t v_takebacks_awaited() {
  // Orphans on the payment connection count only while take-backs are awaited; take-backs run by
  // transactions always count.
  return (takebacks_awaited.load() ? comm_trevala_orphan_count() : 0) + v_txn_takebacks_running();
}
void v_takebacks_set_awaited(bool awaited) { takebacks_awaited.store(awaited); }
bool v_takebacks_given_up() { return !takebacks_awaited.load(); }

void v_set_gui_up() { gui_up.store(true); }
bool v_gui_up() { return gui_up.load(); }

// ---- Stop signals ---------------------------------------------------------------------------------

void v_stop_signals_install() {
  // The count is cleared before the handlers go in. SA_RESTART makes system calls interrupted by
  // these signals resume instead of failing.
  stop_requests.store(0);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

void v_request_stop() { stop_requests.fetch_add(1); }

// The exchange takes every request since the last call at once; two signals between passes arrive
// as 2.
unsigned v_take_stop_request() { return stop_requests.exchange(0); }

// The first request sets the time and asks to stop. If no second request arrives before
// v_stop_wait_limit passes, limit and give_up are set. Any second request gives up at once. After
// giving up, a pass asks to stop only when new requests arrive.
v_stop_wait_t::pass_t v_stop_wait_t::on_pass(unsigned requests, std::chrono::steady_clock::time_point now) {
  pass_t pass;
  if (requests != 0) {
    if (requests_ == 0) first_ = now;
    requests_ += requests;
    pass.stop = true;
  }
  if (given_up_ || requests_ == 0) return pass;
  pass.limit = requests_ == 1 && now - first_ >= v_stop_wait_limit;
  if (requests_ > 1 || pass.limit) {
    given_up_ = true;
    pass.give_up = true;
    pass.stop = true;  // the service loop ends what it waits for
  }
  return pass;
}

// ---- Device servers -------------------------------------------------------------------------------

std::vector<v_device_server_entry_t> v_deviceserver_parse(std::string_view value) {
  // For example, "pos: 9000;bad;x:70000; :1" yields only {pos, 9000}. "bad" has no colon, 70000 is
  // out of range and the last entry's type trims to empty.
  std::vector<v_device_server_entry_t> out;
  while (!value.empty()) {
    const std::size_t semi = value.find(';');
    const std::string_view entry = value.substr(0, semi);
    value.remove_prefix(semi == std::string_view::npos ? value.size() : semi + 1);

    const std::size_t colon = entry.find(':');
    // Entries with no colon or with more than one colon are skipped without any log entry.
    if (colon == std::string_view::npos || entry.find(':', colon + 1) != std::string_view::npos) continue;
    const std::string_view type = trim_blanks(entry.substr(0, colon));
    const auto port = parse_port(trim_blanks(entry.substr(colon + 1)));
    if (type.empty() || !port) continue;
    out.push_back({std::string(type), *port});
  }
  return out;
}

int v_deviceserver_start_int(int key_id) {
  if (key_id != V_KEY_DEVICE_SERVER_IPSERVER && key_id != V_KEY_DEVICE_SERVER_SSLSERVER) return 0;

  std::optional<v_device_server_tls_t> tls;
  if (key_id == V_KEY_DEVICE_SERVER_SSLSERVER) {
    // A missing key reads as an empty text, which the check below treats the same as an empty
    // value.
    auto text = [](int id) {
      const std::string* v = v_settings_get_value_key(id);
      return v ? *v : std::string();
    };
    tls = v_device_server_tls_t{text(V_KEY_DEVICE_SERVER_SSL_KEY), text(V_KEY_DEVICE_SERVER_SSL_CERT),
                                text(V_KEY_DEVICE_SERVER_SSL_CADIR)};
  }

  const std::string* value = v_settings_get_value_key(key_id);
  // An empty or missing server list starts nothing and logs nothing.
  if (!value || value->empty()) return 0;
  // A TLS server needs both files: without them none starts, and each says so.
  std::string missing;
  if (tls && (tls->key.empty() || tls->cert.empty())) {
    auto name = [](int id) { return std::string(v_settings_get_key_name(id).value_or("")); };
    missing = tls->key.empty() && tls->cert.empty()
                  ? name(V_KEY_DEVICE_SERVER_SSL_KEY) + " and " + name(V_KEY_DEVICE_SERVER_SSL_CERT) + " are not set"
                  : name(tls->key.empty() ? V_KEY_DEVICE_SERVER_SSL_KEY : V_KEY_DEVICE_SERVER_SSL_CERT) +
                        " is not set";
  }
  // This counts start attempts, not successes. When the TLS files are missing it stays 0, and each
  // entry is logged with the missing-file text.
  int asked = 0;
  for (const auto& entry : v_deviceserver_parse(*value)) {
    // The service runs on without it; whoever runs it learns why no terminal can dial in there.
    std::string error = missing;
    if (missing.empty()) {
      ++asked;
      // On failure, the start call leaves its reason in error, and that text is logged just below.
      if (v_device_server_start(entry.device_type, entry.port, tls ? &*tls : nullptr, error)) continue;
    }
    v_logging_operator(V_LOG_ERROR, "%s %s:%u did not start: %s", tls ? "TLS device server" : "Device server",
                       entry.device_type.c_str(), static_cast<unsigned>(entry.port), error.c_str());
  }
  return asked;
}
