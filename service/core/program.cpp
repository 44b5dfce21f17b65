// The service program: start-up, the main loop and shutdown, step by step.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "base/thread.h"
#include "service/core/comm_trevala.h"
#include "service/core/crash.h"
#include "service/core/gui.h"
#include "service/core/logging.h"
#include "service/core/seams.h"
#include "service/core/settings.h"
#include "service/core/startup.h"
#include "service/core/version.h"
#include "service/core/vocab.h"
#include "service/flows/shutdown.h"

namespace {

v_startup_trace_fn trace_fn = nullptr;

void step(std::string_view name) {
  if (trace_fn) trace_fn(name);
}

// Every POS connection holds a descriptor: take all the process may have, so that a till with
// many programs does not run out at the default soft limit.
void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// The shared tail of an orderly shutdown and of a failed start: the dialog, the transaction
// registry, the merchant-information cache, the settings, the logging hooks, the crash handler,
// the program path and, last, the device library.
void deinit() {
  step("v_gui_hide");
  v_gui_hide();
  step("v_gui_destroy");
  v_gui_destroy();
  step("v_txn_deinit");
  v_txn_deinit();
  step("v_merchinfo_deinit");
  v_merchinfo_deinit();
  step("v_deinit");
  v_deinit();
  step("v_logging_deinit");
  v_logging_deinit();
  step("crash_handler_deinit");
  crash_handler_deinit();
  step("destroy_argv0");
  destroy_argv0();
  step("KD_deinit");
  v_device_library_deinit();
}

// One line on standard error.
void say(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// The reason of a failed start as one line: the dialog's text with its line breaks as blanks.
std::string one_line(std::string_view text) {
  std::string line;
  for (const char c : text) {
    if (c != '\r' && c != '\n') {
      line += c;
    } else if (!line.empty() && line.back() != ' ') {
      line += ' ';
    }
  }
  if (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// The dialog, the core or the POS listener could not start. The event-loop thread does not
// exist yet. Without a dialog the reason goes to standard error, so that whoever started the
// program learns why it ended.
int start_failure(const std::string& error, const v_options_t& options, std::unique_ptr<base::Trigger>& stop) {
  step("start_failure");
  if (!options.silent_startup) {
    const std::string message = "Vantrel cannot start:\n\n" + error;
    if (v_gui_features() == 0) {
      say(one_line(message));
    } else if (v_gui_up()) {
      v_gui_display_error(message);
    }
  }
  deinit();
  stop.reset();
  step("v_el_destroy");
  v_el_destroy();
  return V_EXIT_CANNOT_START;
}

// A later stop signal, or the stop's time limit: the service stops without the take-backs and
// payment answers it still awaits; the service loop ends them, each logged as undone.
void give_up_takebacks(bool limit) {
  if (const std::size_t n = v_takebacks_awaited(); n != 0) {
    if (limit) {
      v_logging_operator(V_LOG_INFO,
                         "Vantrel is stopping without waiting for %zu payment take-back(s): the stop has waited %lld s",
                         n, static_cast<long long>(v_stop_wait_limit.count()));
    } else {
      v_logging_operator(V_LOG_INFO, "Vantrel is stopping without waiting for %zu payment take-back(s)", n);
    }
  }
  v_takebacks_set_awaited(false);
}

// While the service stops, how many take-backs it waits for, each time that number changes.
void report_takebacks(std::size_t& reported) {
  if (v_sys_up()) return;
  const std::size_t n = v_takebacks_awaited();
  if (n != 0 && n != reported) {
    // A shutdown request and a stop signal start the same wait (shutdown.h): the line holds for
    // both.
    v_logging_operator(V_LOG_INFO,
                       "Vantrel is stopping: %zu payment take-back(s) pending (a late payment answer awaited, or a "
                       "reversal or void under way); a stop signal (SIGTERM, SIGINT) stops it without them, and "
                       "%lld s after the stop began it does so by itself",
                       n, static_cast<long long>(v_stop_wait_limit.count()));
  }
  reported = n;
}

}  // namespace

void v_set_startup_trace(v_startup_trace_fn fn) { trace_fn = fn; }

int v_service_main(int argc, char** argv) {
  step("argv0");
  v_setup_argv0(argc, argv);
  raise_open_file_limit();

  step("version");
  setup_version();
  setup_build_ts();

  step("crash_handler_init");
  crash_disable_core_dumps();
  crash_handler_init(v_abs_argv0());
  // SIGTERM and SIGINT (Ctrl-C) stop the service as a shutdown request does.
  v_stop_signals_install();

  step("options");
  std::string usage;
  std::string bad_option;
  const auto options = v_parse_options(argc, argv, usage, &bad_option);
  if (!options || options->help) {
    std::fputs(usage.c_str(), stdout);
    std::fflush(stdout);
    if (!options) say(bad_option);
    crash_handler_deinit();
    destroy_argv0();
    return options ? V_EXIT_OK : V_EXIT_BAD_OPTIONS;
  }

  step("v_el_create");
  v_el_create();
  // A stop signal reaches the loop as the shutdown request does.
  auto stop = std::make_unique<base::Trigger>(*v_el(), [] { v_shutdown_stop_signal(); });

  step("v_read_conf");
  v_read_conf(options->config, options->port);
  // A service that starts without its INI, or on another port than asked, says so at once:
  // otherwise it would only show in the refusals its POS gets.
  if (!options->silent_startup) {
    for (const std::string& note : v_startup_notes(*options)) say(note);
  }

  step("v_gui_init");
  std::string error;
  const std::string* guimode = v_settings_get_value_key(V_KEY_VANTREL_GUIMODE);
  if (!v_gui_init(argc, argv, v_parse_gui_mode(guimode ? *guimode : ""), error)) {
    return start_failure(error, *options, stop);
  }
  v_set_gui_up();

  step("v_init");
  if (!v_init(error)) return start_failure(error, *options, stop);

  step("comm_init");
  if (!comm_init(error)) return start_failure(error, *options, stop);

  step("comm_trevala_init");
  comm_trevala_init();
  step("v_merchinfo_init");
  v_merchinfo_init();
  step("v_txn_init");
  v_txn_init();
  step("v_devices_init");
  v_devices_init();
  step("KD_init");
  v_device_library_init();

  step("device_servers");
  v_deviceserver_start_int(V_KEY_DEVICE_SERVER_IPSERVER);
  v_deviceserver_start_int(V_KEY_DEVICE_SERVER_SSLSERVER);

  step("el_thread");
  base::Thread el_thread("v_el", [] { v_run_el_loop(); });

  step("v_start");
  v_start();

  step("main_loop");
  v_stop_wait_t stop_wait;
  std::size_t takebacks_reported = 0;
  while (v_up()) {
    const v_stop_wait_t::pass_t pass = stop_wait.on_pass(v_take_stop_request(), std::chrono::steady_clock::now());
    if (pass.give_up) give_up_takebacks(pass.limit);
    if (pass.stop) stop->signal();
    report_takebacks(takebacks_reported);
    v_gui_process_events();
    base::sleep_us(10000);
  }

  step("v_stop");
  v_stop();

  step("el_finish");
  // Idle POS connections close at once; only replies still being written get this grace, so
  // a POS that never reads cannot hold the exit up. Take-backs no longer waited for are logged
  // as left undone before their connection closes under them.
  v_el()->queue_task([] {
    comm_trevala_abandon();
    comm_close_idle();
  });
  v_el()->finish_with_disconnect(1000);
  el_thread.join();

  v_logging_log(V_LOG_INFO, nullptr, 0, V_LOGID_SYS, "DEINIT Vantrel is exiting ...");

  step("v_devices_deinit");
  v_devices_deinit();
  step("comm_trevala_deinit");
  comm_trevala_deinit();
  step("comm_deinit");
  comm_deinit();
  deinit();

  stop.reset();
  step("v_el_destroy");
  v_el_destroy();
  return V_EXIT_OK;
}
