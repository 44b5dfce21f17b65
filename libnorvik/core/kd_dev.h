// The device record and the library's life cycle.
//
// A terminal is used through one device record, KD_dev_t, made by KD_create for a device type
// (which picks the driver) and a connection (type and text), and owned by the caller through a
// std::unique_ptr until it is handed to KD_destroy. Everything a device does runs on the event
// loop it was created with: io events, timers and tasks call back there, and so do the
// completion callbacks of its operations.
//
//   auto dev = KD_create(loop, KD_CONN_IP, KD_DEV_TYPE_INGENICO_RBA, "10.0.0.7:12000", ld, 0, &error);
//   KD_open(dev.get(), on_open, ctx, &error);        // 1: under way, on_open follows
//   ...
//   KD_destroy(std::move(dev), on_gone, ctx);         // closes first when it can, then frees
//
// The driver fills the operation table (KD_dev_ops_t) when the device is made; the exported
// operations (kd_ops.h) call its slots, and the engine (kd_engine.h) runs the flow a slot
// installs. Drivers read and write the record's fields directly; the comments say who owns what.
#pragma once

#include "base/buffer.h"
#include "base/dict.h"
#include "base/event_loop.h"
#include "base/io.h"
#include "base/state_machine.h"
#include "base/store.h"
#include "base/timer.h"
#include "libnorvik/core/kd_load.h"
#include "libnorvik/core/kd_log.h"
#include "libnorvik/core/kd_msg.h"
#include "libnorvik/core/kd_types.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

struct KD_dev_t;
struct KD_messaging_fan_t;
struct KD_messaging_ops_t;

// ---- Callbacks ----

// Completion of an asynchronous operation, on the device's loop. The dictionary belongs to the
// library and lives only during the call (the callback may move values out of it). The callback
// may start the next operation on the device, close it or destroy it.
using KD_done_cb_t = void (*)(KD_result_t result, base::Dict& kvs, void* arg);
// EMV progress of a payment operation (KD_emvstatus_t), on the device's loop.
using KD_emvstatus_cb_t = void (*)(KD_emvstatus_t status, void* arg);

// ---- Driver operations ----

// One slot per operation; the driver's create function fills the ones it supports. An empty
// slot makes its operation answer KD_RESULT_FUNCNOTSUPPORTED; empty open slots let the open
// succeed at once; empty close, destroy, setup_io and op_done slots are skipped.
//
// A slot of an asynchronous operation answers 1 after installing its flow (KD_dev_set_flow), or
// with the result set and no flow (the operation then completes at once); any other answer goes
// back to the caller and nothing runs. Text and byte arguments are valid only during the call.
struct KD_dev_ops_t {
  std::uint32_t (*caps)(KD_dev_t* dev) = nullptr;  // KD_caps_t bits
  KD_result_t (*set_lang)(KD_dev_t* dev) = nullptr;  // languages are in the record already
  KD_result_t (*open)(KD_dev_t* dev) = nullptr;
  KD_result_t (*open_ipclient)(KD_dev_t* dev) = nullptr;
  KD_result_t (*open_reboot)(KD_dev_t* dev) = nullptr;
  KD_result_t (*autoreboot_open)(KD_dev_t* dev) = nullptr;    // set only by KD_mark_auto_reboot
  KD_result_t (*autoreboot_resume)(KD_dev_t* dev) = nullptr;  // set only by KD_mark_auto_reboot
  KD_result_t (*heartbeat)(KD_dev_t* dev) = nullptr;
  KD_result_t (*close)(KD_dev_t* dev) = nullptr;
  void (*destroy)(KD_dev_t* dev) = nullptr;  // frees what the driver keeps outside driver_data
  KD_result_t (*reboot)(KD_dev_t* dev) = nullptr;
  KD_result_t (*payment_begin)(KD_dev_t* dev, KD_trantype_t type, std::uint64_t amount,
                               std::uint32_t interfaces) = nullptr;
  KD_result_t (*payment_start)(KD_dev_t* dev, KD_trantype_t type, std::uint64_t amount, std::uint32_t interfaces,
                               std::int64_t card_wait_ms) = nullptr;
  KD_result_t (*payment_start_cancel)(KD_dev_t* dev) = nullptr;
  KD_result_t (*payment_continue)(KD_dev_t* dev, std::uint64_t amount, bool debit) = nullptr;
  KD_result_t (*payment_complete)(KD_dev_t* dev, std::string_view icc, bool could_not_go_online) = nullptr;
  KD_result_t (*nonfinancial_swipe)(KD_dev_t* dev) = nullptr;
  KD_result_t (*keyed)(KD_dev_t* dev, KD_trantype_t type, std::uint64_t amount, std::uint32_t verify) = nullptr;
  KD_result_t (*pin)(KD_dev_t* dev, std::string_view account, KD_pin_type_t type) = nullptr;
  KD_result_t (*signature)(KD_dev_t* dev) = nullptr;
  KD_result_t (*input)(KD_dev_t* dev, KD_input_type_t type) = nullptr;
  KD_result_t (*cardclass)(KD_dev_t* dev, std::uint32_t classes) = nullptr;
  // kind 1 tip, any other cashback; at most 6 presets; the list lives only during the call.
  KD_result_t (*select_amount)(KD_dev_t* dev, std::uint32_t kind, KD_trantype_t type, std::uint64_t amount,
                               std::span<const std::uint64_t> presets, bool other_allowed) = nullptr;
  KD_result_t (*confirm)(KD_dev_t* dev, std::string_view prompt) = nullptr;
  KD_result_t (*e2e_load)(KD_dev_t* dev, std::string_view package, bool reload) = nullptr;
  KD_result_t (*load_ms_keys)(KD_dev_t* dev, std::string_view pin_key, std::string_view mac_key,
                              std::string_view data_key) = nullptr;
  KD_result_t (*macgen)(KD_dev_t* dev, std::string_view data) = nullptr;
  KD_result_t (*macverify)(KD_dev_t* dev, std::string_view data, std::string_view mac) = nullptr;
  KD_result_t (*display_string)(KD_dev_t* dev, std::string_view text) = nullptr;
  KD_result_t (*upload_file)(KD_dev_t* dev, std::span<const std::uint8_t> data, std::string_view device_name) = nullptr;
  KD_result_t (*print)(KD_dev_t* dev, std::span<const std::uint8_t> data) = nullptr;
  KD_result_t (*info)(KD_dev_t* dev) = nullptr;
  KD_result_t (*loas)(KD_dev_t* dev) = nullptr;
  KD_result_t (*set_datetime)(KD_dev_t* dev, std::int64_t seconds) = nullptr;
  KD_result_t (*get_loadid)(KD_dev_t* dev) = nullptr;
  KD_result_t (*load)(KD_dev_t* dev, bool full) = nullptr;
  KD_result_t (*remove_card)(KD_dev_t* dev) = nullptr;
  KD_result_t (*update_pole)(KD_dev_t* dev, std::string_view text) = nullptr;  // answers at once
  KD_result_t (*setup_io)(KD_dev_t* dev, base::Io& io) = nullptr;  // before the io joins the loop
  // After every completion (reason 0), and before it with a reason of the reboot handling:
  // 1 reboot canceled, 2 open or reboot failure, 3 reconnect timeout.
  void (*op_done)(KD_dev_t* dev, int reason) = nullptr;
};

// op_done reasons.
enum KD_op_done_reason_t : int {
  KD_OP_DONE_NORMAL = 0,
  KD_OP_DONE_REBOOT_CANCELED = 1,
  KD_OP_DONE_OPEN_FAILURE = 2,
  KD_OP_DONE_RECONNECT_TIMEOUT = 3,
};

// Messaging styles (kd_messaging.h).
enum KD_messaging_type_t : std::uint32_t {
  KD_MESSAGING_NONE = 0,         // the driver reads and writes the record's buffers itself
  KD_MESSAGING_PASSTHROUGH = 1,  // a message is whatever was read
  KD_MESSAGING_HOOKS = 2,        // the driver's hook table
  KD_MESSAGING_FAN = 3,          // STX/ETX/LRC frames with ACK/NAK and resends
};

// What a driver keeps in the record: derive from this. Freed with the record (after the
// destroy slot ran), unless the destroy slot frees it first.
struct KD_driver_data_t {
  virtual ~KD_driver_data_t() = default;
};

using KD_flow_t = base::StateMachine<KD_dev_t>;
using KD_flow_def_t = base::StateMachineDefPtr<KD_dev_t>;
// Builds the flow of an operation.
using KD_flow_builder_t = KD_flow_def_t (*)();

// ---- The device record ----

struct KD_dev_t : KD_log_dev_t {
  KD_dev_t(base::EventLoop& loop, std::uint32_t conn_type, KD_dev_type_t dev_type, std::string_view conn_text);
  ~KD_dev_t();

  // Connection.
  base::EventLoop* const loop;      // every io event, timer and task of the device runs here
  std::unique_ptr<base::Io> io;     // the open connection; none while closed
  const std::uint32_t conn_type;    // KD_conn_t, exactly one bit
  const KD_dev_type_t dev_type;
  std::string conn_text;            // a driver that changes it stores its own text here
  bool ipserver_device = false;     // the IP server's own record of a dial-in terminal

  // Timers of the engine (kd_engine.h). Drivers start the operation timeout with
  // KD_op_timeout_start, so that a restart knows its period.
  base::Timer timeout_timer;
  base::Timer delay_timer;
  base::Timer reconnect_timer;

  // Flags.
  bool delay_active = false;       // a driver delay (KD_op_delay) runs
  bool delay_interrupted = false;  // a read came during it
  bool delay_fired = false;        // its time passed
  bool connected = false;          // the connected event was seen and the open flow started
  bool rebooting = false;          // a reboot (asked for or announced) is in progress
  bool auto_reboot = false;        // the terminal announced a reboot of its own
  bool closing = false;
  bool disconnect_expected = false;
  bool needs_reboot = false;       // set by drivers; cleared by KD_dev_reboot
  bool op_running = false;         // an operation (open, close, delay or device operation) runs

  // Languages: KD_open resets the current one to the default.
  KD_lang_t default_lang = KD_LANG_EN;
  KD_lang_t current_lang = KD_LANG_EN;

  // The running operation: its callbacks (the last pushed is called first), result code and
  // result dictionary (made when an operation starts; kd_engine.h KD_dev_results).
  struct Callback {
    KD_done_cb_t cb;
    void* arg;
  };
  std::vector<Callback> callbacks;
  KD_result_t result = KD_RESULT_NONE;
  std::unique_ptr<base::Dict> results;
  KD_emvstatus_cb_t emvstatus_cb = nullptr;
  void* emvstatus_arg = nullptr;

  // Messaging (kd_messaging.h). The read buffer holds every byte read from the io until the
  // messaging layer or the driver takes it; the write buffer holds bytes for the io.
  KD_messaging_type_t messaging_type = KD_MESSAGING_NONE;
  std::unique_ptr<KD_messaging_fan_t> fan;             // type 3
  std::unique_ptr<KD_messaging_ops_t> messaging_hooks;  // type 2
  base::Buffer read_buf;
  base::Buffer write_buf;

  // Reconnect after a reboot.
  std::uint64_t first_reconnect_delay_ms = 0;  // 0: the interval
  std::uint64_t reconnect_interval_ms = 100;
  std::uint64_t max_reconnect_attempts = 1;    // attempts 0..max are made
  std::uint64_t reconnect_attempts = 0;
  bool retry_on_open_failure = false;          // a failed reopen waits for the next interval

  // Serial port settings (base/serial.h); baud 0 makes a serial open fail.
  std::uint32_t serial_baud = 0;
  std::uint32_t serial_flow = 0;
  std::uint32_t serial_mode = 0;
  std::uint32_t serial_flags = 0;

  std::unique_ptr<KD_load_t> load;               // the device's own copy; may be absent
  std::unique_ptr<KD_driver_data_t> driver_data;
  base::Store store;                             // the drivers' per-operation arguments and state
  std::unique_ptr<KD_flow_t> flow;               // the running flow, installed by a slot
  KD_dev_ops_t ops;

  // ---- Engine bookkeeping (kd_engine.cpp); not for drivers ----
  struct Core;
  std::unique_ptr<Core> core;
};

// The record a driver keeps in `dev` (driver_data) as its own type T: nullptr for no device, no
// record, or the record of another driver. Each driver's accessor (KD_dev_rba, KD_tcpx_data, ...)
// is this with its type.
template <class T>
T* KD_driver_data(KD_dev_t* dev) {
  static_assert(std::is_base_of_v<KD_driver_data_t, T>, "a driver's record derives from KD_driver_data_t");
  return dev != nullptr ? dynamic_cast<T*>(dev->driver_data.get()) : nullptr;
}

template <class T>
const T* KD_driver_data(const KD_dev_t* dev) {
  static_assert(std::is_base_of_v<KD_driver_data_t, T>, "a driver's record derives from KD_driver_data_t");
  return dev != nullptr ? dynamic_cast<const T*>(dev->driver_data.get()) : nullptr;
}

// ---- Library ----

// Builds the message tables, the library log and the name resolver of IP and Bluetooth
// connections. Idempotent.
void KD_init();
// Frees them. Devices should be destroyed first.
void KD_deinit();

// A new device for `dev_type` on `loop`, or nullptr with the reason in `error`: a device type
// other than 1-5, a driver that is not built into this library, or a driver that refused.
// The load data are copied (nullptr: none); `serial_flags` go to the serial port when one opens.
std::unique_ptr<KD_dev_t> KD_create(base::EventLoop& loop, std::uint32_t conn_type, KD_dev_type_t dev_type,
                                    std::string_view conn_text, const KD_load_t* load, std::uint32_t serial_flags,
                                    std::string* error = nullptr);

// Connects. 1: under way, `cb` follows with the open's result. Otherwise nothing was started and
// `error` (when given) holds the text: 5 "Invalid use", 10 "Device is already open" or "Device
// already connected", 8 "Device is opening by another caller", 13 "Device does not support
// connection type", 12 "Device failed to open connection".
KD_result_t KD_open(KD_dev_t* dev, KD_done_cb_t cb, void* arg, std::string* error = nullptr);

// Closes; a running operation is cancelled first and its callback never called. 1 when
// accepted (`cb` follows, also for a device that was not open), 0 without device or callback.
int KD_close(KD_dev_t* dev, KD_done_cb_t cb, void* arg);

// Frees the device. With a callback, while the loop runs, the device is closed first and `cb`
// follows with 1 (the loop must go on running until then); otherwise it goes at once and no
// callback comes. Either way no callback of a running operation comes any more. Safe from inside
// the device's own callbacks, where the memory goes once the callback has returned; there, free a
// device only this way, never by dropping its pointer. 0 for no device.
int KD_destroy(std::unique_ptr<KD_dev_t> dev, KD_done_cb_t cb, void* arg);

// The connection types (KD_conn_t bits) the driver of `dev_type` supports; 0 for other types.
std::uint32_t KD_supported_conns(KD_dev_type_t dev_type);

// Creates the io for the device's connection type and text and attaches it (KD_dev_setup_io).
// False with the reason in `error` (empty for a malformed connection text). Used by KD_open and
// the reconnect after a reboot.
bool KD_dev_open_conn(KD_dev_t* dev, std::string* error);
// Lets the driver prepare `io` (setup_io), traces it and attaches it to the device's loop; the
// device keeps it. False with the reason in `error` when the loop refused it.
bool KD_dev_setup_io(KD_dev_t* dev, std::unique_ptr<base::Io> io, std::string* error);

// The message in the device's current language; nothing for an id without text.
std::optional<std::string_view> KD_msg_to_string_dev(const KD_dev_t* dev, KD_msg_t id);
