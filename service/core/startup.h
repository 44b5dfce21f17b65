// The service's life: start-up in a fixed order, the main loop, and shutdown in a fixed order.
//
// Two threads: the main thread parses the options, brings everything up, pumps the dialog's
// events while the service is up, and tears everything down; the event-loop thread runs every
// callback of the service core and flows on v_el. The main thread asks the loop to finish and
// joins its thread before anything the loop uses is freed.
//
// v_service_main is the whole program; Vantrel and VantrelHeadless differ only in the dialog
// back end they link.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_loop.h"

// ---- The program --------------------------------------------------------------------------------

// Exit code 0 after an orderly shutdown or after --help (the usage text goes to standard output),
// 1 after bad options (the usage text too, and one line on standard error naming the option),
// 2 when the dialog, the core or the POS listener cannot start. The reason of a failed start is
// shown in the dialog's error box; a program without a dialog prints it as one line on standard
// error. A service that starts without a usable INI, or not on the port option's port, prints
// the start-up notes (v_startup_notes) on standard error. --silent-startup keeps all of these
// but the bad option's line from being shown.
inline constexpr int V_EXIT_OK = 0;
inline constexpr int V_EXIT_BAD_OPTIONS = 1;
inline constexpr int V_EXIT_CANNOT_START = 2;
int v_service_main(int argc, char** argv);

// Test tool: called on the main thread with the name of each start-up and shutdown step as it
// begins. Null (the default) for none.
using v_startup_trace_fn = void (*)(std::string_view step);
void v_set_startup_trace(v_startup_trace_fn fn);

// ---- Options ------------------------------------------------------------------------------------

struct v_options_t {
  std::int64_t port = 0;              // "port" / -p; 0 = no override
  std::optional<std::string> config;  // "config" / -c
  bool silent_startup = false;        // "silent-startup" / -s
  bool help = false;                  // "help" / -h: print the usage text and exit
};

// The options of the command line; none on an unknown option, a missing value or a bad
// number, with `error` (when given) naming the option and what is wrong with it, as one line:
// "<program name>: unknown option --bogus". `usage` gets the usage text ("USAGE <argv0>
// [options]" and the options help) either way. The help of "port" says when the option is not
// used; the help of "silent-startup" names what it silences: the dialog's error box, or in a
// program without a dialog (v_gui_features 0) the line on standard error, and the start-up
// notes below.
std::optional<v_options_t> v_parse_options(int argc, const char* const* argv, std::string& usage,
                                           std::string* error = nullptr);

// What start-up tells on standard error once the configuration has been read (v_read_conf),
// one line each, unless started silent:
// - an INI that cannot be used (any status but OK): its error text, the file it is about, and
//   the result code every request but ping and version is refused with;
// - a "port" option that is not used: the INI could not be read (the port is then 8123), or the
//   option lies outside 1-65535.
// None when the INI is fine and the option, if any, is the POS port.
std::vector<std::string> v_startup_notes(const v_options_t& options);

// ---- Program path -------------------------------------------------------------------------------

// Keeps argv[0], the program's absolute path and its folder (where "caroots" and certificate
// files are looked for). A name without a slash was found on PATH: its path is the running
// program's. The absolute path stays empty when it cannot be worked out.
void v_setup_argv0(int argc, const char* const* argv);
void destroy_argv0();
const std::string& v_argv0();
const std::string& v_abs_argv0();
const std::string& v_abs_argv0_dir();

// ---- Event loop -----------------------------------------------------------------------------------

// The service event loop, from start-up step 5 to the end of shutdown; null outside.
base::EventLoop* v_el();
void v_el_create();
void v_el_destroy();
// The body of the event-loop thread: runs v_el until it is finished; returns 0.
int v_run_el_loop();

// ---- Life-cycle flags ---------------------------------------------------------------------------

// Nothing more to set up in the core; true.
bool v_init(std::string& error);
// Sets the up flag.
void v_start();
// Clears the up flag and cancels every record still waiting for its txnfinish (on the loop
// thread; the loop must be running or not exist).
void v_stop();
// The shutdown request: clears the up flag when it is set. Service loop thread.
void v_shutdown();
// Clears the up flag and drops the settings.
void v_deinit();
// True while the up flag is set, any transaction record is alive, or a take-back is awaited
// (below). Any thread.
bool v_up();
bool v_sys_up();
// Set once the dialog is initialised; decides whether a start-up error is shown.
void v_set_gui_up();
bool v_gui_up();

// ---- Take-backs a stopping service waits for ---------------------------------------------------

// A payment whose answer came too late for its record is still watched by the payment-server
// link, and an approval that comes is reversed (or voided) by it (service/flows/trevala_late.h);
// a record whose approval must be taken back runs its own reversal or void
// (service/flows/reversal.h). A stopping service waits for those take-backs as for running
// transactions: the main loop (through v_up) and the shutdown request's machine. What a stop
// leaves undone is logged at ERROR (v_logging_operator, service/flows/trevala_late.h).
//
// v_takebacks_awaited: how many there are: the link's awaited late sends
// (comm_trevala_orphan_count; 0 once the wait was given up) and the records whose take-back
// is under way (v_txn_takebacks_running). Any thread.
std::size_t v_takebacks_awaited();
// v_takebacks_set_awaited: false gives the wait up (a second stop signal, or the stop's time
// limit); v_start sets it back to true. Any thread.
void v_takebacks_set_awaited(bool awaited);
// The wait was given up: nothing more is sent to the payment server, and what was awaited
// ends at once (v_trevala_stop_waiting, service/flows/trevala_send.h). Any thread.
bool v_takebacks_given_up();

// ---- Stop signals ---------------------------------------------------------------------------------

// SIGTERM and SIGINT ask the service to stop as a shutdown request does: the main loop sees the
// request on its next pass and has the service loop stop the service (v_shutdown_stop_signal,
// service/flows/shutdown.h): the up flag is cleared and new work refused; running transactions
// and awaited take-backs finish first. A later request, or v_stop_wait_limit after the first,
// gives the wait for the payment server up: the take-backs and payment answers still awaited
// end at once, each written to the operator's log, so that a stop fits within a service
// manager's usual 90 s. Installing forgets earlier requests.
void v_stop_signals_install();
// Async-signal-safe; what the signal handler does.
void v_request_stop();
// How many requests came since the last take (0: none).
unsigned v_take_stop_request();

// How long the first stop request waits for the payment server before giving it up.
inline constexpr std::chrono::seconds v_stop_wait_limit{60};

// The main loop's account of stop requests: on each pass, the requests that came and the time.
class v_stop_wait_t {
public:
  struct pass_t {
    bool stop = false;     // a request came: the service loop is to stop the service
    bool give_up = false;  // give the wait up now (v_takebacks_set_awaited(false)), once
    bool limit = false;    // ... because v_stop_wait_limit has passed since the first request
  };
  pass_t on_pass(unsigned requests, std::chrono::steady_clock::time_point now);

private:
  unsigned requests_ = 0;
  std::chrono::steady_clock::time_point first_{};
  bool given_up_ = false;
};

// ---- Device servers -------------------------------------------------------------------------------

struct v_device_server_entry_t {
  std::string device_type;
  std::uint16_t port;
};

// The entries of a device-server setting: "type:port" pairs separated by ';', blanks around
// either part ignored. An entry that is not exactly two parts, has no type, or whose port is not
// a number in 1-65535 is skipped.
std::vector<v_device_server_entry_t> v_deviceserver_parse(std::string_view value);

// Starts the device servers that one setting names: device_server/ipserver (plain TCP) or
// device_server/sslserver (TLS, only when device_server/ssl_key and ssl_cert are both set);
// any other key does nothing. Returns how many servers it asked to start. A server that does
// not start is absent and the service runs on; an operator line on standard error names its
// type, port and why ("Device server ingenico_rba:9100 did not start: Failed to bind to
// network: [::]:9100: Address already in use"; "TLS device server ingenico_rba:9443 did not
// start: device_server/ssl_cert is not set").
int v_deviceserver_start_int(int key_id);
