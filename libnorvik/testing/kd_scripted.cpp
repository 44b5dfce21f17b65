/*
 * Installs a test driver that answers every device operation from per-terminal scripts instead of
 * talking to a device. The Driver constructor copies the built-in row of each chosen device type,
 * swaps in Slots::create and installs the copy; create then points every operation slot at a
 * lambda that formats its arguments as comma-separated text and hands them to Slots::answer.
 * answer finds the terminal through the global g_driver by the device's connection text, records
 * the call, takes the next Answer and refuses, completes at once, or parks the answer in held_
 * behind a one-state flow. A parked answer completes when Terminal::release sets release_ready_
 * and has the endpoint send one byte, which reruns that flow's state.
 */
#include "libnorvik/testing/kd_scripted.h"

#include <algorithm>
#include <string>
#include <utility>

#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"

namespace kd_script {

namespace {

// op_name scans this table in order, so an Op left out of it reads as "unknown".
constexpr struct {
  Op op;
  std::string_view name;
} op_names[] = {
    {Op::open, "open"},
    {Op::open_reboot, "open_reboot"},
    {Op::info, "info"},
    {Op::loas, "loas"},
    {Op::get_loadid, "get_loadid"},
    {Op::load, "load"},
    {Op::load_ms_keys, "load_ms_keys"},
    {Op::e2e_load, "e2e_load"},
    {Op::set_datetime, "set_datetime"},
    {Op::print, "print"},
    {Op::upload_file, "upload_file"},
    {Op::reboot, "reboot"},
    {Op::confirm, "confirm"},
    {Op::input, "input"},
    {Op::signature, "signature"},
    {Op::display_string, "display_string"},
    {Op::remove_card, "remove_card"},
    {Op::select_amount, "select_amount"},
    {Op::cardclass, "cardclass"},
    {Op::keyed, "keyed"},
    {Op::pin, "pin"},
    {Op::payment_begin, "payment_begin"},
    {Op::payment_start, "payment_start"},
    {Op::payment_start_cancel, "payment_start_cancel"},
    {Op::payment_continue, "payment_continue"},
    {Op::payment_complete, "payment_complete"},
    {Op::nonfinancial_swipe, "nonfinancial_swipe"},
    {Op::macgen, "macgen"},
    {Op::macverify, "macverify"},
    {Op::heartbeat, "heartbeat"},
    {Op::set_lang, "set_lang"},
    {Op::close, "close"},
};

// Set by the Driver constructor and cleared by its destructor only while it still points at that
// driver; the slots are plain functions with no context argument, so they reach the driver only
// through this.
Driver* g_driver = nullptr;

// What the driver keeps in each device: its terminal and its number there.
struct DeviceData : KD_driver_data_t {
  // The connection text, the key of the driver's terminal map; it is looked up on every call, so a
  // slot that runs after the driver is destroyed finds g_driver null and returns without touching
  // a terminal.
  std::string address;
  // 1-based position in the terminal's created_ list when the device was made, copied into every
  // Call; clear_record empties created_, so devices made after it are numbered from 1 again.
  int index = 0;
};

DeviceData* data_of(KD_dev_t* dev) { return KD_driver_data<DeviceData>(dev); }

// Bools and enums arrive as integers here, so true becomes "1" and false "0".
std::string num(std::uint64_t v) { return std::to_string(v); }
std::string text(std::string_view v) { return std::string(v); }

}  // namespace

// The slots, as one friend of Terminal.
struct Slots {
  // The terminal of a device of this driver; nullptr once the driver is gone.
  static Terminal* terminal_of(KD_dev_t* dev) {
    DeviceData* data = data_of(dev);
    if (!g_driver || !data) return nullptr;
    return g_driver->find(data->address);
  }

  // Records the call and carries out the next answer: a refused start, a completion at once
  // (result and dictionary set, no flow), or a held operation (a flow that waits).
  static KD_result_t answer(KD_dev_t* dev, Op op, std::string args) {
    Terminal* term = terminal_of(dev);
    // Without a terminal the start is refused and nothing is recorded.
    if (!term) return KD_RESULT_CANNOTRUN;
    // The call is recorded before its answer is chosen, so a refused start still appears in ops()
    // and last_args.
    term->calls_.push_back({op, std::move(args), data_of(dev)->index});
    Answer a = term->next_answer(op);
    if (a.start != KD_RESULT_SUCCESS) return a.start;
    // The needs-reboot mark is applied only to accepted starts, before either completion path.
    if (a.needs_reboot) dev->needs_reboot = *a.needs_reboot;
    if (a.held) {
      term->held_ = std::make_unique<Answer>(std::move(a));
      // A release from before this hold cannot complete it: readiness is cleared whenever a new
      // answer is parked.
      term->release_ready_ = false;
      KD_dev_set_flow(dev, held_flow());
      return KD_RESULT_SUCCESS;
    }
    // Immediate completion: the result and dictionary are written onto the device and no flow is
    // set, so the core completes the operation itself.
    dev->result = a.result;
    KD_dev_results(dev).merge(a.kvs);
    return KD_RESULT_SUCCESS;
  }

  // ---- The held operation ----

  static int held_state(KD_dev_t* dev, NextId*) {
    dev->read_buf.clear();  // the release byte, or anything else the endpoint sent
    Terminal* term = terminal_of(dev);
    // Any wake-up before release (other bytes, or no byte at all) keeps the flow waiting.
    if (!term || !term->held_ || !term->release_ready_) return kWait;
    dev->result = term->held_->result;
    KD_dev_results(dev).merge(term->held_->kvs);
    // Dropping the answer after use makes holding() false and makes a second release return false.
    term->held_.reset();
    term->release_ready_ = false;
    return kNext;
  }

  // Clean-up of the hold state: dropping the held answer here is what leaves holding() false after
  // a cancel.
  static int held_cleanup(KD_dev_t* dev, int, NextId*) {
    if (Terminal* term = terminal_of(dev)) term->held_.reset();
    return kNext;
  }

  // Both flow definitions are function-local statics built once and shared by every device; the
  // clean-up flow is built first because the hold state refers to it.
  static KD_flow_def_t held_flow() {
    static const KD_flow_def_t cleanup =
        Builder("Scripted hold clean-up").add_state(1, "Letting go", held_cleanup).build();
    static const KD_flow_def_t flow = Builder("Scripted hold")
                                          .add_state(1, "Holding the operation", held_state, cleanup)
                                          .build();
    return flow;
  }

  // ---- Life ----

  static bool create(KD_dev_t* dev) {
    if (!g_driver) return false;
    // Any connection text gets a terminal on first use, so devices at addresses no test named are
    // still recorded.
    Terminal& term = g_driver->terminal(dev->conn_text);
    Created created;
    created.conn = dev->conn_type;
    created.type = dev->dev_type;
    created.address = dev->conn_text;
    created.serial_flags = dev->serial_flags;
    created.load = KD_load_duplicate(dev->load.get());
    term.created_.push_back(std::move(created));
    auto data = std::make_unique<DeviceData>();
    data->address = dev->conn_text;
    // Read after the push_back, so the first device of a terminal is number 1, the second 2.
    data->index = static_cast<int>(term.created_.size());
    // Only the newest device is tracked as live; an older device that is still alive is no longer
    // reachable through device().
    term.live_ = dev;
    term.live_index_ = data->index;
    dev->driver_data = std::move(data);
    fill(dev->ops);
    return true;
  }

  static void destroy(KD_dev_t* dev) {
    Terminal* term = terminal_of(dev);
    // Only the live device resets the live fields, so destroying an older device after a newer one
    // was created leaves the newer one tracked.
    if (term && term->live_ == dev) {
      term->live_ = nullptr;
      term->live_index_ = 0;
      term->held_.reset();
    }
  }

  static KD_result_t close(KD_dev_t* dev) {
    if (Terminal* term = terminal_of(dev)) {
      // Close bypasses answer: no script applies to it and it is never refused.
      term->calls_.push_back({Op::close, {}, data_of(dev)->index});
      term->held_.reset();
    }
    return KD_RESULT_SUCCESS;  // no flow: the core disconnects
  }

  static void fill(KD_dev_ops_t& o) {
    o.caps = [](KD_dev_t* d) -> std::uint32_t {
      Terminal* term = terminal_of(d);
      // Read on every call, so a test can change caps between operations; 0 once the terminal is
      // gone.
      return term ? term->caps : 0;
    };
    o.set_lang = [](KD_dev_t* d) { return answer(d, Op::set_lang, num(d->current_lang)); };
    o.open = [](KD_dev_t* d) { return answer(d, Op::open, {}); };
    o.open_reboot = [](KD_dev_t* d) { return answer(d, Op::open_reboot, {}); };
    o.heartbeat = [](KD_dev_t* d) { return answer(d, Op::heartbeat, {}); };
    o.close = close;
    o.destroy = destroy;
    o.reboot = [](KD_dev_t* d) { return answer(d, Op::reboot, {}); };
    o.payment_begin = [](KD_dev_t* d, KD_trantype_t t, std::uint64_t a, std::uint32_t i) {
      return answer(d, Op::payment_begin, num(t) + "," + num(a) + "," + num(i));
    };
    o.payment_start = [](KD_dev_t* d, KD_trantype_t t, std::uint64_t a, std::uint32_t i, std::int64_t w) {
      // The last argument is signed, so std::to_string keeps a negative value such as -1 as "-1".
      return answer(d, Op::payment_start, num(t) + "," + num(a) + "," + num(i) + "," + std::to_string(w));
    };
    o.payment_start_cancel = [](KD_dev_t* d) { return answer(d, Op::payment_start_cancel, {}); };
    o.payment_continue = [](KD_dev_t* d, std::uint64_t a, bool debit) {
      return answer(d, Op::payment_continue, num(a) + "," + num(debit));
    };
    o.payment_complete = [](KD_dev_t* d, std::string_view icc, bool offline) {
      return answer(d, Op::payment_complete, text(icc) + "," + num(offline));
    };
    o.nonfinancial_swipe = [](KD_dev_t* d) { return answer(d, Op::nonfinancial_swipe, {}); };
    o.keyed = [](KD_dev_t* d, KD_trantype_t t, std::uint64_t a, std::uint32_t v) {
      return answer(d, Op::keyed, num(t) + "," + num(a) + "," + num(v));
    };
    o.pin = [](KD_dev_t* d, std::string_view account, KD_pin_type_t t) {
      return answer(d, Op::pin, text(account) + "," + num(t));
    };
    o.signature = [](KD_dev_t* d) { return answer(d, Op::signature, {}); };
    o.input = [](KD_dev_t* d, KD_input_type_t t) { return answer(d, Op::input, num(t)); };
    o.cardclass = [](KD_dev_t* d, std::uint32_t c) { return answer(d, Op::cardclass, num(c)); };
    o.select_amount = [](KD_dev_t* d, std::uint32_t kind, KD_trantype_t t, std::uint64_t a,
                         std::span<const std::uint64_t> presets, bool other) {
      std::string list;
      // Presets are joined with "|": presets {500, 1000} with other true give "…,[500|1000],1",
      // and no presets give "[]".
      for (const std::uint64_t p : presets) list += (list.empty() ? "" : "|") + num(p);
      return answer(d, Op::select_amount,
                    num(kind) + "," + num(t) + "," + num(a) + ",[" + list + "]," + num(other));
    };
    o.confirm = [](KD_dev_t* d, std::string_view p) { return answer(d, Op::confirm, text(p)); };
    o.e2e_load = [](KD_dev_t* d, std::string_view p, bool r) { return answer(d, Op::e2e_load, text(p) + "," + num(r)); };
    o.load_ms_keys = [](KD_dev_t* d, std::string_view p, std::string_view m, std::string_view k) {
      return answer(d, Op::load_ms_keys, text(p) + "," + text(m) + "," + text(k));
    };
    o.macgen = [](KD_dev_t* d, std::string_view m) { return answer(d, Op::macgen, text(m)); };
    o.macverify = [](KD_dev_t* d, std::string_view m, std::string_view mac) {
      return answer(d, Op::macverify, text(m) + "," + text(mac));
    };
    o.display_string = [](KD_dev_t* d, std::string_view t) { return answer(d, Op::display_string, text(t)); };
    o.upload_file = [](KD_dev_t* d, std::span<const std::uint8_t> data, std::string_view name) {
      // The bytes are copied verbatim, so the text of print(“hi”) is recorded as "hi"; commas
      // inside the data are not escaped.
      return answer(d, Op::upload_file, std::string(data.begin(), data.end()) + "," + text(name));
    };
    o.print = [](KD_dev_t* d, std::span<const std::uint8_t> data) {
      return answer(d, Op::print, std::string(data.begin(), data.end()));
    };
    o.info = [](KD_dev_t* d) { return answer(d, Op::info, {}); };
    o.loas = [](KD_dev_t* d) { return answer(d, Op::loas, {}); };
    o.set_datetime = [](KD_dev_t* d, std::int64_t s) { return answer(d, Op::set_datetime, std::to_string(s)); };
    o.get_loadid = [](KD_dev_t* d) { return answer(d, Op::get_loadid, {}); };
    o.load = [](KD_dev_t* d, bool full) { return answer(d, Op::load, num(full)); };
    o.remove_card = [](KD_dev_t* d) { return answer(d, Op::remove_card, {}); };
  }
};

// ---- Answer -------------------------------------------------------------------------------------

Answer Answer::refused(KD_result_t start) {
  Answer a;
  a.start = start;
  return a;
}

Answer Answer::done(KD_result_t result, std::initializer_list<std::pair<std::string_view, std::string_view>> kvs) {
  Answer a;
  a.result = result;
  a.kvs = base::Dict(kvs, true);
  return a;
}

Answer Answer::hold() {
  Answer a;
  // The result stays SUCCESS here; release overwrites both result and dictionary anyway.
  a.held = true;
  return a;
}

std::string_view op_name(Op op) {
  for (const auto& row : op_names) {
    if (row.op == op) return row.name;
  }
  return "unknown";
}

// ---- Terminal -----------------------------------------------------------------------------------

Terminal::Terminal(std::string address) : address_(std::move(address)) {}

Terminal::~Terminal() = default;

// Each operation has its own FIFO queue; answers of other operations do not affect it.
void Terminal::script(Op op, Answer answer) { queued_[op].push_back(std::move(answer)); }

void Terminal::set_default(Op op, Answer answer) { defaults_[op] = std::move(answer); }

Answer Terminal::next_answer(Op op) {
  // A new operation means the held one is over (closed or cancelled meanwhile).
  held_.reset();
  if (auto it = queued_.find(op); it != queued_.end() && !it->second.empty()) {
    Answer a = std::move(it->second.front());
    // Consumed from the front, so answers are used in the order they were scripted.
    it->second.erase(it->second.begin());
    return a;
  }
  // The default is copied, not consumed, so it answers every later call once the queue is empty.
  if (auto it = defaults_.find(op); it != defaults_.end()) return it->second;
  Answer a;
  // The fallback is success with an empty dictionary; info gets a copy of Terminal::info at call
  // time, so changes made before the call are seen.
  if (op == Op::info) a.kvs = info;
  return a;
}

bool Terminal::release(KD_result_t result, std::initializer_list<std::pair<std::string_view, std::string_view>> kvs) {
  // Fails when nothing is held, the terminal has no endpoint, or its connection is down.
  if (!held_ || !endpoint_ || !endpoint_->connected()) return false;
  held_->result = result;
  held_->kvs = base::Dict(kvs, true);
  // The flag is set before the byte is sent, so when the byte arrives the hold state finds the
  // answer ready.
  release_ready_ = true;
  endpoint_->send_raw("\x01");
  return true;
}

std::vector<std::string> Terminal::ops() const {
  std::vector<std::string> names;
  for (const Call& call : calls_) names.emplace_back(op_name(call.op));
  return names;
}

std::size_t Terminal::count(Op op) const {
  return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [op](const Call& c) { return c.op == op; }));
}

std::string Terminal::last_args(Op op) const {
  // Scans from the end so the most recent call wins.
  for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
    if (it->op == op) return it->args;
  }
  // An empty return cannot be told apart from a call whose arguments were empty.
  return {};
}

void Terminal::clear_record() {
  // live_ and the script queues are kept; only the record is forgotten.
  calls_.clear();
  created_.clear();
}

// ---- Driver -------------------------------------------------------------------------------------

Driver::Driver(base::EventLoop& loop, std::vector<KD_dev_type_t> types) : loop_(&loop), types_(std::move(types)) {
  g_driver = this;
  for (const KD_dev_type_t type : types_) {
    // Clearing the slot first makes KD_driver_find below yield the built-in row to copy rather
    // than an earlier replacement.
    KD_driver_set_for_test(type, nullptr);
    const KD_driver_t* builtin = KD_driver_find(type);
    // A type without a built-in row gets no scripted driver.
    if (!builtin) continue;
    auto row = std::make_unique<KD_driver_t>(*builtin);
    row->conns = KD_CONN_HID | KD_CONN_SERIAL | KD_CONN_BLUETOOTH | KD_CONN_IP | KD_CONN_IPCLIENT;
    // The driver reads nothing but the release byte of a held operation.
    row->messaging_type = KD_MESSAGING_NONE;
    // With a manual clock these two values mean the reconnect after a reboot needs the loop
    // advanced in 100 ms steps, at most five times.
    row->reconnect_interval_ms = 100;
    row->max_reconnect_attempts = 5;
    row->retry_on_open_failure = true;
    row->serial_baud = 115200;
    // Only create is replaced in the row; every operation slot is filled per device inside
    // Slots::create.
    row->create = Slots::create;
    KD_driver_set_for_test(type, row.get());
    // rows_ owns each installed copy until the destructor uninstalls it.
    rows_.push_back(std::move(row));
  }
}

Driver::~Driver() {
  for (const auto& row : rows_) KD_driver_set_for_test(row->type, nullptr);
  // A newer Driver that has already replaced g_driver is left in place.
  if (g_driver == this) g_driver = nullptr;
}

Terminal& Driver::add_ip_terminal() {
  auto endpoint = std::make_unique<faketerm::FakeTerminal>(*loop_);
  std::string error;
  // Port 0 asks the system for a free port, read back below with tcp_port().
  if (!endpoint->listen_tcp(0, error)) {
    // A test without a loopback port cannot run at all; its open then fails visibly.
    return terminal("127.0.0.1:0");
  }
  // This text is both the terminal's map key and the connection text KD_create must be given.
  Terminal& term = terminal("127.0.0.1:" + std::to_string(endpoint->tcp_port()));
  term.endpoint_ = std::move(endpoint);
  return term;
}

Terminal& Driver::terminal(std::string_view address) {
  auto it = terminals_.find(address);
  if (it == terminals_.end()) {
    // The map's std::less<> comparator lets find take a string_view; a string key is made only
    // when inserting.
    it = terminals_.emplace(std::string(address), std::make_unique<Terminal>(std::string(address))).first;
  }
  return *it->second;
}

Terminal* Driver::find(std::string_view address) {
  const auto it = terminals_.find(address);
  // Unlike terminal(), find never creates a terminal.
  return it == terminals_.end() ? nullptr : it->second.get();
}

void Driver::set_conns(std::uint32_t conns) {
  // Changes every installed row at once.
  for (const auto& row : rows_) row->conns = conns;
}

}  // namespace kd_script
