// A scripted device driver for the service's flow tests: the flows call the real KD_ functions
// through the real core (operation engine, open and close, reboot with reconnect), and this
// driver, installed with KD_driver_set_for_test, answers each operation from a script.
//
// It gives what a terminal simulator cannot: any result code (DEVICE_SWAPPED, DEVICENOTLOADED,
// ...), any capability mask (MAC, E2E, a terminal that keeps its own load id), and a start the
// driver refuses.
//
//   kd_script::Driver driver(loop);                       // installed for ingenico_rba
//   kd_script::Terminal& term = driver.add_ip_terminal(); // a real TCP endpoint on `loop`
//   term.caps = KD_CAPS_CONFIRM;
//   term.info = base::Dict({{"serialnum", "S1"}}, true);
//   term.script(kd_script::Op::confirm, kd_script::Answer::done(KD_RESULT_SUCCESS, {{"confirmed", "yes"}}));
//   ... request with v_device = term.v_device(), v_devicetype = "ingenico_rba" ...
//   EXPECT_EQ(term.ops(), (std::vector<std::string>{"open", "info", "confirm", "close"}));
//
// Terminals are known by their connection text, the address KD_create was given: an IP terminal
// listens on a free port of 127.0.0.1 (a fake terminal that accepts the connection and otherwise
// stays silent), so a device of it opens, closes, reboots and reconnects over a real socket. A
// terminal named by any other text (a HID serial number, a serial port) has no endpoint: its
// devices are created and recorded, but KD_open fails for want of a connection.
//
// Each operation takes the next answer queued for it on the terminal, else the terminal's default
// for it, else success with an empty dictionary (the information operation answers `info`).
// Every driver call is recorded with its arguments, and so is every device the core creates.
// Test data only: recorded arguments keep key texts in clear.
//
// One Driver at a time; construct it on the test's loop thread, after KD_init, and destroy it
// after every device of its terminals (the service's device registry destroys kept devices).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/dict.h"
#include "base/event_loop.h"
#include "fake_terminal.h"
#include "libnorvik/core/kd_driver.h"
#include "libnorvik/core/kd_load.h"

namespace kd_script {

// The driver slots an answer can be scripted for.
enum class Op {
  open,
  open_reboot,  // the reopen after a reboot
  info,
  loas,
  get_loadid,
  load,
  load_ms_keys,
  e2e_load,
  set_datetime,
  print,
  upload_file,
  reboot,
  confirm,
  input,
  signature,
  display_string,
  remove_card,
  select_amount,
  cardclass,
  keyed,
  pin,
  payment_begin,
  payment_start,
  payment_start_cancel,
  payment_continue,
  payment_complete,
  nonfinancial_swipe,
  macgen,
  macverify,
  heartbeat,
  set_lang,
  close,
};

// "open", "info", "load_ms_keys", ...
std::string_view op_name(Op op);

// What one operation does.
struct Answer {
  KD_result_t start = KD_RESULT_SUCCESS;   // anything else refuses the start: nothing runs
  KD_result_t result = KD_RESULT_SUCCESS;  // the completion's result code
  base::Dict kvs{true};                    // and its dictionary
  bool held = false;  // started, but completes only at Terminal::release, a cancel or a close
  std::optional<bool> needs_reboot;  // the device's needs-reboot mark, set as the operation starts

  static Answer refused(KD_result_t start);
  static Answer done(KD_result_t result, std::initializer_list<std::pair<std::string_view, std::string_view>> kvs = {});
  static Answer hold();
};

// One driver call: its operation, its arguments as text ("Receipt", "1", "tpk,tak,", ...) and
// the device it was made on (the terminal's devices are numbered from 1 in creation order).
struct Call {
  Op op;
  std::string args;
  int device;
};

// One device the core created for the terminal: the KD_create arguments.
struct Created {
  std::uint32_t conn = 0;
  KD_dev_type_t type = KD_DEV_TYPE_NONE;
  std::string address;
  std::uint32_t serial_flags = 0;
  std::unique_ptr<KD_load_t> load;  // a copy of the load data it was created with; none for none
};

class Terminal {
public:
  explicit Terminal(std::string address);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // KD_caps_t bits the driver reports (read at every call, so a test may change them).
  std::uint32_t caps = 0;
  // The information operation's default answer ("serialnum", ...).
  base::Dict info{true};

  // The connection text ("127.0.0.1:40123"), and for an IP terminal the request's v_device
  // ("IP:127.0.0.1:40123").
  const std::string& address() const { return address_; }
  std::string v_device() const { return "IP:" + address_; }

  // ---- Script ----

  // Queues the answer of the next call of `op`.
  void script(Op op, Answer answer);
  // The answer of `op` once its queue is empty.
  void set_default(Op op, Answer answer);
  // Completes the held operation of the live device with this result and dictionary: the
  // endpoint sends a byte, so the device's flow runs again as on any read. False when no
  // operation is held or the terminal has no endpoint.
  bool release(KD_result_t result, std::initializer_list<std::pair<std::string_view, std::string_view>> kvs = {});
  bool holding() const { return held_ != nullptr; }

  // ---- What it saw ----

  const std::vector<Call>& calls() const { return calls_; }
  // The operation names of the calls, in order.
  std::vector<std::string> ops() const;
  std::size_t count(Op op) const;
  // The arguments of the last call of `op`; empty when there was none.
  std::string last_args(Op op) const;
  const std::vector<Created>& created() const { return created_; }
  // The device of the terminal that lives now (the last created and not yet destroyed).
  KD_dev_t* device() const { return live_; }
  // Forgets the calls and creations seen so far.
  void clear_record();

  // The endpoint of an IP terminal; nullptr for others.
  faketerm::FakeTerminal* endpoint() const { return endpoint_.get(); }

private:
  friend class Driver;
  friend struct Slots;

  Answer next_answer(Op op);

  std::string address_;
  std::unique_ptr<faketerm::FakeTerminal> endpoint_;
  std::map<Op, std::vector<Answer>> queued_;
  std::map<Op, Answer> defaults_;
  std::vector<Call> calls_;
  std::vector<Created> created_;
  KD_dev_t* live_ = nullptr;
  int live_index_ = 0;
  std::unique_ptr<Answer> held_;      // the answer a held operation completes with
  bool release_ready_ = false;
};

class Driver {
public:
  // Installs the driver for `types` (the built-in rows come back when it goes).
  explicit Driver(base::EventLoop& loop, std::vector<KD_dev_type_t> types = {KD_DEV_TYPE_INGENICO_RBA});
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // A terminal with a TCP endpoint on a free port of 127.0.0.1.
  Terminal& add_ip_terminal();
  // The terminal of this connection text, made on first use (without an endpoint).
  Terminal& terminal(std::string_view address);
  // The terminal whose devices the core created with this text; nullptr for none yet.
  Terminal* find(std::string_view address);

  // The connection types the driver supports (KD_conn_t bits; all five by default). Reconnect
  // after a reboot: every 100 ms of the loop's clock, at most 5 attempts.
  void set_conns(std::uint32_t conns);

  base::EventLoop& loop() const { return *loop_; }

private:
  base::EventLoop* loop_;
  std::vector<KD_dev_type_t> types_;
  std::vector<std::unique_ptr<KD_driver_t>> rows_;
  std::map<std::string, std::unique_ptr<Terminal>, std::less<>> terminals_;
};

}  // namespace kd_script
