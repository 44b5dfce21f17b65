// The library's start and stop, and a device's life: create, open (the connection for each
// connection type), close and destroy.

#include "base/bluetooth.h"
#include "base/hid.h"
#include "base/serial.h"
#include "base/tcp.h"
#include "base/text.h"
#include "libnorvik/core/kd_core.h"
#include "libnorvik/core/kd_driver.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_ipserver.h"
#include "libnorvik/core/kd_messaging.h"

#include <charconv>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Makes KD_init and KD_deinit run one at a time, so the resolver is made and freed by a single
// caller.
std::mutex g_lib_mutex;
std::unique_ptr<base::Resolver> g_resolver;

// A TCP port: digits only, 1-65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A partial parse also fails: "80x" stops before the end, and "0" and "70000" fall outside
  // 1-65535.
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The failure of one connection type: logged, and the text for the caller.
bool conn_failed(KD_dev_t* dev, std::string* error, const char* what, const std::string& why) {
  std::string text = std::string(what) + ": " + why;
  KD_dev_log(dev, KD_LOG_ERROR, "%s", text.c_str());
  if (error != nullptr) *error = std::move(text);
  // Always returns false, so a connection case can return this call directly.
  return false;
}

std::unique_ptr<base::Io> open_hid(KD_dev_t* dev, std::string& why) {
  const KD_driver_t* driver = KD_driver_find(dev->dev_type);
  // With no driver, `why` stays empty, and KD_dev_open_conn then fails quietly without logging.
  if (driver == nullptr) return nullptr;
  for (const KD_hid_id_t& id : driver->hid_ids) {
    // Tries the driver's ids in order and returns the first device that opens.
    if (auto io = base::hid_open_one(id.vendor_id, id.product_ids, dev->conn_text, why)) return io;
  }
  return nullptr;
}

// ---- IPCLIENT: the connection of a terminal that dialled in ----

void ipclient_complete(KD_dev_t* dev, KD_result_t result, const char* error) {
  // Completes an IPCLIENT open that had to wait. The completion is queued, not called here.
  dev->result = result;
  KD_dev_set_error(dev, error);
  kd::queue_done(dev);
}

// The IP server said the connection may be asked for again.
void on_ipclient_trigger(KD_dev_t* dev) {
  // Ignores a trigger that arrives after the wait has ended, or once the device already has a
  // connection.
  if (!dev->core->ipclient_waiting || dev->io) return;
  std::unique_ptr<base::Io> io;
  const KD_result_t r = KD_ipserver_get_io_wait(dev->dev_type, dev->conn_text, dev->core->ipclient_trigger.get(), io);
  if (r == KD_RESULT_OPRUNNING) return;  // still busy: the trigger stays listed
  // From here on, the wait is over whatever the outcome, so a later trigger does nothing.
  dev->core->ipclient_waiting = false;
  if (r != KD_RESULT_SUCCESS) {
    ipclient_complete(dev, KD_RESULT_DEVICE_ERROR, "Could not find usable device connection");
    return;
  }
  // If setup fails, the connection is left in dev->io by KD_dev_setup_io and handed back to the IP
  // server before the open completes as failed.
  if (!KD_dev_setup_io(dev, std::move(io), nullptr)) {
    kd::give_back_io(dev);
    ipclient_complete(dev, KD_RESULT_GENERICFAIL, "Failed to associate with device");
  }
}

bool open_ipclient(KD_dev_t* dev, std::string* error) {
  auto& core = *dev->core;
  // There is one trigger per device, made on the first open and reused by later ones. Its callback
  // skips a device that is marked dead.
  if (!core.ipclient_trigger) {
    core.ipclient_trigger = std::make_unique<base::Trigger>(*dev->loop, [dev] {
      KD_dev_entry entry(dev);
      if (!kd::dead(dev)) on_ipclient_trigger(dev);
    });
  }
  std::unique_ptr<base::Io> io;
  const KD_result_t r = KD_ipserver_get_io_wait(dev->dev_type, dev->conn_text, core.ipclient_trigger.get(), io);
  if (r == KD_RESULT_SUCCESS) {
    if (KD_dev_setup_io(dev, std::move(io), error)) return true;
    kd::give_back_io(dev);
    return false;
  }
  // The connection is not yet available. Returning true makes KD_open treat the open as started,
  // and on_ipclient_trigger carries it on later.
  if (r == KD_RESULT_OPRUNNING) {
    core.ipclient_waiting = true;
    KD_dev_log(dev, KD_LOG_INFO, "Operation running");
    if (error != nullptr) *error = "Operation running";
    return true;
  }
  KD_dev_log(dev, KD_LOG_ERROR, "Client not connected");
  if (error != nullptr) *error = "Client not connected";
  return false;
}

// ---- Close ----

void close_disconnect(KD_dev_t* dev) {
  // An IPCLIENT device hands its connection back instead of disconnecting it. Like a device
  // without io, it finishes the close at once and calls its done callback directly.
  if (dev->conn_type == KD_CONN_IPCLIENT || !dev->io) {
    kd::give_back_io(dev);
    dev->connected = false;
    dev->result = KD_RESULT_SUCCESS;
    KD_call_done_cb(dev);
    return;
  }
  // The disconnect event completes the close.
  dev->connected = false;
  dev->io->disconnect();
}

// Runs after the driver's close flow, whatever that flow's result.
void on_close_flow_done(KD_result_t, base::Dict&, void* arg) { close_disconnect(static_cast<KD_dev_t*>(arg)); }

void close_task(KD_dev_t* dev) {
  dev->result = KD_RESULT_SUCCESS;
  dev->results.reset();
  // If the driver's close hook answers success, a close flow starts. Any other answer, or no hook
  // or no io, goes straight to disconnect.
  if (dev->io && dev->ops.close != nullptr) {
    const KD_result_t answer = dev->ops.close(dev);
    // The hook may have destroyed the device; if so, nothing of it is touched after this point.
    if (kd::dead(dev)) return;
    if (answer == KD_RESULT_SUCCESS) {
      KD_dev_log_op_start(dev, kd::depth(dev), "close device", nullptr);
      KD_op_run(dev, on_close_flow_done, dev);
      return;
    }
  }
  close_disconnect(dev);
}

// Ends the running operation without its callback: everything it queued or armed goes.
void cancel_running(KD_dev_t* dev) {
  KD_dev_log(dev, KD_LOG_WARN, "CLOSE OR DESTORY CALLED WHILE OP RUNNING! OP CALLBACK WILL NOT BE CALLED!");
  dev->core->tasks.cancel_all();
  kd::forget_ipclient_wait(dev);
  kd::retire_flow(dev);
  KD_cancel_sm(dev);
  KD_unmark_auto_reboot(dev);
  KD_messaging_clear_pending_messages(dev);
  // The cancelled operation ends as CANCEL, with error "closing" in its results, and its callbacks
  // are dropped without being called.
  dev->result = KD_RESULT_CANCEL;
  dev->results = std::make_unique<base::Dict>(true);
  dev->results->set("error", "closing");
  dev->callbacks.clear();
  dev->emvstatus_cb = nullptr;
  dev->emvstatus_arg = nullptr;
  // Clearing both flags lets the close or destroy that follows start its own operation.
  dev->closing = false;
  dev->op_running = false;
}

void start_close(KD_dev_t* dev, KD_done_cb_t cb, void* arg) {
  dev->result = KD_RESULT_SUCCESS;
  KD_dev_log_op_start(dev, kd::depth(dev), "close", nullptr);
  kd::push(dev, cb, arg);
  dev->op_running = true;
  // Only an open, connected device goes through close_task. Otherwise the close completes through
  // the queue with SUCCESS, and any connection is handed back.
  if (dev->io && dev->connected) {
    dev->closing = true;
    dev->disconnect_expected = true;
    kd::queue(dev, close_task);
    return;
  }
  KD_dev_log(dev, KD_LOG_INFO, "CLOSE: Device is not open");
  kd::forget_ipclient_wait(dev);
  kd::give_back_io(dev);
  dev->connected = false;
  kd::queue_done(dev);
}

// ---- Destroy ----

// Frees now, or, from inside one of the device's callbacks, once that has returned.
void free_device(std::unique_ptr<KD_dev_t> owner) {
  KD_dev_t* dev = owner.get();
  // When none of the device's callbacks is running, returning frees the device through `owner`.
  // Inside one, the device is torn down and marked dead now, and keeps itself in core->self until
  // that callback returns.
  if (dev->core->busy == 0) return;  // `owner` frees it on return
  kd::tear_down(dev);
  dev->core->dead = true;
  dev->core->self = std::move(owner);
}

void on_destroy_closed(KD_result_t, base::Dict&, void* arg) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  dev->result = KD_RESULT_SUCCESS;
  KD_call_done_cb(dev);
  // Moves the self-ownership taken in KD_destroy into free_device, which frees the device now or
  // defers the free again.
  free_device(std::move(dev->core->self));
}

}  // namespace

base::Resolver* kd::resolver() { return g_resolver.get(); }

// ---- The record ----

KD_dev_t::KD_dev_t(base::EventLoop& l, std::uint32_t conn, KD_dev_type_t type, std::string_view text)
    : loop(&l),
      conn_type(conn),
      dev_type(type),
      conn_text(text),
      timeout_timer(l, [this] {
        KD_dev_entry entry(this);
        kd::on_timeout(this);
      }),
      delay_timer(l, [this] {
        KD_dev_entry entry(this);
        kd::on_delay_timer(this);
      }),
      reconnect_timer(l, [this] {
        KD_dev_entry entry(this);
        kd::on_reconnect_timer(this);
      }),
      core(std::make_unique<Core>(l)) {}

KD_dev_t::~KD_dev_t() {
  // Teardown comes first, then the flow and the retired flows. The driver's destroy hook runs
  // while driver_data still exists, and messaging is destroyed after driver_data.
  kd::tear_down(this);
  flow.reset();
  core->retired.clear();
  if (ops.destroy != nullptr) ops.destroy(this);
  driver_data.reset();
  KD_messaging_destroy(this);
  load.reset();
  results.reset();
  store.clear();
}

// ---- Library ----

void KD_init() {
  std::lock_guard lock(g_lib_mutex);
  KD_init_logging();
  // The IP server starts before the resolver. The resolver is made only once and is kept across
  // repeated KD_init calls.
  KD_ipserver_init();
  if (!g_resolver) g_resolver = std::make_unique<base::Resolver>();
}

void KD_deinit() {
  std::lock_guard lock(g_lib_mutex);
  // First, while the log still exists: its dial-in devices log as they go.
  KD_ipserver_deinit();
  // After this, Bluetooth and IP opens fail with "KD_init was not called".
  g_resolver.reset();
  KD_deinit_logging();
}

std::unique_ptr<KD_dev_t> KD_create(base::EventLoop& loop, std::uint32_t conn_type, KD_dev_type_t dev_type,
                                    std::string_view conn_text, const KD_load_t* load, std::uint32_t serial_flags,
                                    std::string* error) {
  // Every failure writes its text to the caller if asked and returns no device.
  auto fail = [&](std::string text) -> std::unique_ptr<KD_dev_t> {
    if (error != nullptr) *error = std::move(text);
    return nullptr;
  };
  const KD_driver_t* driver = KD_driver_find(dev_type);
  if (driver == nullptr) return fail("Unknown device type " + std::to_string(dev_type));
  const std::string_view type_name = KD_dev_type_to_str(dev_type);
  if (driver->create == nullptr) return fail("Device driver is not available: " + std::string(type_name));

  auto dev = std::make_unique<KD_dev_t>(loop, conn_type, dev_type, conn_text);
  dev->load = KD_load_duplicate(load);
  dev->serial_flags = serial_flags;
  // The messaging object exists before the driver, so that the driver's create can tune it.
  dev->messaging_type = driver->messaging_type;
  KD_messaging_create(dev.get());
  // The driver's reconnect and serial defaults are set on the device before the driver's create
  // runs.
  dev->reconnect_interval_ms = driver->reconnect_interval_ms;
  dev->max_reconnect_attempts = driver->max_reconnect_attempts;
  dev->retry_on_open_failure = driver->retry_on_open_failure;
  dev->serial_baud = driver->serial_baud;
  dev->serial_flow = driver->serial_flow;
  dev->serial_mode = driver->serial_mode;
  // fan exists only if messaging made one. A zero driver value leaves the fan's own resend timeout
  // and mode unchanged.
  if (dev->fan) {
    if (driver->fan_resend_timeout_ms != 0) dev->fan->resend_timeout_ms = driver->fan_resend_timeout_ms;
    if (driver->fan_resend_mode != 0) dev->fan->resend_mode = driver->fan_resend_mode;
    dev->fan->frame_start_eot = driver->fan_frame_start_eot;
  }
  // On refusal, the half-built device is freed as `dev` leaves scope.
  if (!driver->create(dev.get())) return fail("Device driver refused the device: " + std::string(type_name));
  return dev;
}

KD_result_t KD_open(KD_dev_t* dev, KD_done_cb_t cb, void* arg, std::string* error) {
  std::string local;
  // `err` names either the caller's string or a local one, so later code can write it
  // unconditionally.
  std::string& err = error != nullptr ? *error : local;
  if (dev == nullptr || cb == nullptr) {
    err = "Invalid use";
    return KD_RESULT_INVALIDUSE;
  }
  const std::string_view conn_name = KD_conn_to_string(dev->conn_type);
  const std::string_view type_name = KD_dev_type_to_str(dev->dev_type);
  KD_dev_log_op_start(dev, kd::depth(dev), "open", "%s: %.*s, %.*s, %s", "KD OPEN", static_cast<int>(conn_name.size()),
                      conn_name.data(), static_cast<int>(type_name.size()), type_name.data(), dev->conn_text.c_str());
  auto refuse = [&](KD_result_t result, const char* text) {
    err = text;
    return KD_op_start_result(dev, result, false);
  };
  if (dev->connected) return refuse(KD_RESULT_ALREADYOPEN, "Device is already open");
  // Checked before the io: an io that is still connecting belongs to the open under way, and
  // only its connected event marks the device connected.
  if (dev->op_running) return refuse(KD_RESULT_OPRUNNING, "Device is opening by another caller");
  // The IP server's own device arrives with its io already set, so that io does not count as
  // already connected.
  if (dev->io && !dev->ipserver_device) return refuse(KD_RESULT_ALREADYOPEN, "Device already connected");

  kd::push(dev, cb, arg);
  dev->op_running = true;
  dev->current_lang = dev->default_lang;
  dev->result = KD_RESULT_SUCCESS;
  dev->results = std::make_unique<base::Dict>(true);
  // Reverses the push and op_running above. Only failures after them use it; the earlier refusals
  // happen before anything is pushed.
  auto undo = [&] {
    dev->callbacks.pop_back();
    dev->op_running = false;
  };

  // conn_type is tested as a bit of the device type's supported set.
  if ((KD_supported_conns(dev->dev_type) & dev->conn_type) == 0) {
    KD_dev_log(dev, KD_LOG_INFO, "%s: Device connection create FAIL: Device does not support connection type",
               "KD OPEN");
    undo();
    return refuse(KD_RESULT_DEVICECONNUNSUPPORTED, "Device does not support connection type");
  }
  std::string why;
  // True means the open has started. An IPCLIENT open still waiting for its connection also
  // returns true.
  if (KD_dev_open_conn(dev, &why)) {
    KD_dev_log(dev, KD_LOG_INFO, "%s: Device connection create SUCCESS", "KD OPEN");
    return KD_op_start_result(dev, KD_RESULT_SUCCESS, true);
  }
  KD_dev_log(dev, KD_LOG_INFO, "%s: Device connection create FAIL: %s", "KD OPEN", why.c_str());
  undo();
  return refuse(KD_RESULT_GENERICFAIL, "Device failed to open connection");
}

bool KD_dev_open_conn(KD_dev_t* dev, std::string* error) {
  if (error != nullptr) error->clear();
  std::string why;
  std::unique_ptr<base::Io> io;
  switch (dev->conn_type) {
    case KD_CONN_NONE:
      KD_dev_log(dev, KD_LOG_ERROR, "Non-supported connection");
      if (error != nullptr) *error = "Non-supported connection";
      return false;
    case KD_CONN_HID:
      io = open_hid(dev, why);
      if (!io) {
        if (why.empty()) return false;  // a driver without USB ids
        return conn_failed(dev, error, "Failed to connect via USB HID", why);
      }
      break;
    case KD_CONN_SERIAL:
      // A baud of 0 fails quietly, with no error text.
      if (dev->serial_baud == 0) return false;
      io = base::open_serial(dev->conn_text,
                             {dev->serial_baud, dev->serial_flow, dev->serial_mode, dev->serial_flags}, why);
      if (!io) return conn_failed(dev, error, "Failed to connect via serial", why);
      break;
    case KD_CONN_BLUETOOTH: {
      // conn_text is one or two comma-separated parts. Three or more fail quietly, and a missing
      // second part is passed as an empty string.
      const auto parts = base::split(dev->conn_text, ',');
      if (parts.size() > 2) return false;
      if (kd::resolver() == nullptr) return conn_failed(dev, error, "Failed to connect via bluetooth", "KD_init was not called");
      io = base::bluetooth_connect(*kd::resolver(), std::string(parts[0]),
                                   parts.size() == 2 ? std::string(parts[1]) : std::string(), why);
      if (!io) return conn_failed(dev, error, "Failed to connect via bluetooth", why);
      break;
    }
    case KD_CONN_IP: {
      // conn_text must be "host:port": "host:80" gives port 80, while a bare IPv6 address splits
      // into more than two parts and fails quietly.
      const auto parts = base::split(dev->conn_text, ':');
      if (parts.size() != 2) return false;
      const auto port = parse_port(parts[1]);
      if (!port) return false;
      if (kd::resolver() == nullptr) return conn_failed(dev, error, "Failed to connect via IP", "KD_init was not called");
      io = base::tcp_connect(*kd::resolver(), std::string(parts[0]), *port, base::NetFamily::any, why);
      if (!io) return conn_failed(dev, error, "Failed to connect via IP", why);
      break;
    }
    case KD_CONN_IPCLIENT:
      // Any other IPCLIENT device borrows a connection from the IP server.
      if (!dev->ipserver_device) return open_ipclient(dev, error);
      // The IP server's own device opens on the connection the server gave it.
      io = std::move(dev->io);
      if (!io) return false;
      break;
    default:
      return false;
  }
  return KD_dev_setup_io(dev, std::move(io), error);
}

bool KD_dev_setup_io(KD_dev_t* dev, std::unique_ptr<base::Io> io, std::string* error) {
  // The driver's hook sees the io before it is attached to the device's loop.
  if (dev->ops.setup_io != nullptr) dev->ops.setup_io(dev, *io);
  // A borrowed connection is traced for the device that has it now.
  io->set_trace([dev](base::TraceKind kind, std::span<const std::uint8_t> bytes) {
    KD_dev_log_io_trace(dev, static_cast<int>(kind), bytes);
  });
  if (io->attach(*dev->loop, [dev](base::Io&, base::IoEvent event) { kd::on_io_event(dev, event); }) !=
      base::IoResult::ok) {
    const char* text = "Failed to add io device to event loop";
    KD_dev_log(dev, KD_LOG_ERROR, "%s", text);
    if (error != nullptr) *error = text;
    // A dial-in connection is not ours to destroy: the caller hands it back.
    if (dev->conn_type == KD_CONN_IPCLIENT) dev->io = std::move(io);
    return false;
  }
  dev->io = std::move(io);
  return true;
}

int KD_close(KD_dev_t* dev, KD_done_cb_t cb, void* arg) {
  // Invalid use returns 0 without touching the device.
  if (dev == nullptr || cb == nullptr) return 0;
  // A close during a running operation cancels it first, and that operation's callback is never
  // called.
  if (dev->op_running) cancel_running(dev);
  start_close(dev, cb, arg);
  return 1;
}

int KD_destroy(std::unique_ptr<KD_dev_t> owner, KD_done_cb_t cb, void* arg) {
  if (!owner) return 0;
  KD_dev_t* dev = owner.get();
  KD_dev_log_op_start(dev, kd::depth(dev), "destroy", nullptr);
  dev->result = KD_RESULT_SUCCESS;
  // With a callback and a running loop, the device holds itself in core->self, closes, and is
  // freed from on_destroy_closed. Otherwise it is freed at once without closing.
  if (cb != nullptr && dev->loop->running()) {
    if (dev->op_running) cancel_running(dev);
    kd::push(dev, cb, arg);
    dev->core->self = std::move(owner);
    start_close(dev, on_destroy_closed, dev);
    return 1;
  }
  KD_op_start_result(dev, KD_RESULT_SUCCESS, false);
  free_device(std::move(owner));
  return 1;
}

std::optional<std::string_view> KD_msg_to_string_dev(const KD_dev_t* dev, KD_msg_t id) {
  // A null device falls back to English.
  return KD_msg_to_string(dev != nullptr ? dev->current_lang : KD_LANG_EN, id);
}
