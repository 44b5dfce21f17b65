/*
 * A process-wide fake of the dialog interface that tests drive from the other side. Every v_gui_
 * function and every gui_fake query locks the single state_t behind state(), records what was
 * asked and keeps the open page, its callback, the cancel callback and the last entry. The show_
 * functions open a page through open_page, and enter() completes it once by storing the entry and
 * calling the stored callback. cancel() calls the registered cancel callback and leaves any page
 * open. Both call back outside the mutex.
 */
#include "service/gui_fake/gui_fake.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace {

// Everything the fake remembers between calls; each field is read and written only under `mutex`.
struct state_t {
  std::mutex mutex;
  int features = 0;
  std::vector<std::string> calls;
  std::string status;
  bool can_cancel = true;
  v_gui_cancel_cb cancel_cb = nullptr;
  void* cancel_thunk = nullptr;
  v_gui_entrytype_t page = v_gui_entrytype_t::NONE;
  v_gui_cb page_cb = nullptr;
  void* page_thunk = nullptr;
  v_gui_entrytype_t entry = v_gui_entrytype_t::NONE;
  std::optional<base::Dict> entry_data;
};

// A function-local static, built on first use; the language makes that first construction
// thread-safe, so a test thread and a dialog-side thread can both reach it.
state_t& state() {
  static state_t s;
  return s;
}

void record(std::string call) {
  state_t& s = state();
  std::lock_guard lock(s.mutex);
  s.calls.push_back(std::move(call));
}

// Replaces any page still open without calling its callback, so only the latest show_ call can
// complete.
void open_page(std::string call, v_gui_entrytype_t page, v_gui_cb done_cb, void* thunk) {
  state_t& s = state();
  std::lock_guard lock(s.mutex);
  s.calls.push_back(std::move(call));
  s.page = page;
  s.page_cb = done_cb;
  s.page_thunk = thunk;
}

}  // namespace

// ---- The test's side ------------------------------------------------------------------------------

namespace gui_fake {

// Leaves the recorded calls empty too, so a test's expected list starts from its own first call.
void reset() {
  state_t& s = state();
  std::lock_guard lock(s.mutex);
  s.features = 0;
  s.calls.clear();
  s.status.clear();
  s.can_cancel = true;
  s.cancel_cb = nullptr;
  s.cancel_thunk = nullptr;
  s.page = v_gui_entrytype_t::NONE;
  s.page_cb = nullptr;
  s.page_thunk = nullptr;
  s.entry = v_gui_entrytype_t::NONE;
  s.entry_data.reset();
}

void set_features(int features) {
  state_t& s = state();
  std::lock_guard lock(s.mutex);
  s.features = features;
}

std::vector<std::string> calls() {
  state_t& s = state();
  std::lock_guard lock(s.mutex);
  return s.calls;
}

void clear_calls() {
  state_t& s = state();
  std::lock_guard lock(s.mutex);
  s.calls.clear();
}

std::string status() {
  state_t& s = state();
  std::lock_guard lock(s.mutex);
  return s.status;
}

bool can_cancel() {
  state_t& s = state();
  std::lock_guard lock(s.mutex);
  return s.can_cancel;
}

bool has_cancel_cb() {
  state_t& s = state();
  std::lock_guard lock(s.mutex);
  return s.cancel_cb != nullptr;
}

v_gui_entrytype_t open_page() {
  state_t& s = state();
  std::lock_guard lock(s.mutex);
  return s.page;
}

// The entry type is stored as given, whatever page is open, so a test may record a KEYED entry on
// the swipe page.
bool enter(v_gui_entrytype_t type, base::Dict data) {
  v_gui_cb cb = nullptr;
  void* thunk = nullptr;
  {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    // A page opened with a null done_cb counts as not waiting: enter() returns false and the page
    // stays open.
    if (s.page == v_gui_entrytype_t::NONE || !s.page_cb) return false;
    s.entry = type;
    s.entry_data = std::move(data);
    cb = s.page_cb;
    thunk = s.page_thunk;
    // Closing the page before the call makes a second enter(), including one made from inside the
    // callback, return false.
    s.page = v_gui_entrytype_t::NONE;
    s.page_cb = nullptr;
    s.page_thunk = nullptr;
  }
  cb(thunk);  // outside the lock: the callback may call back into the dialog
  return true;
}

// The cancel callback stays registered and the open page stays open, so a test may cancel
// repeatedly or still enter afterwards.
bool cancel(v_gui_cancel_reason_t reason) {
  v_gui_cancel_cb cb = nullptr;
  void* thunk = nullptr;
  {
    state_t& s = state();
    std::lock_guard lock(s.mutex);
    cb = s.cancel_cb;
    thunk = s.cancel_thunk;
  }
  if (!cb) return false;
  cb(reason, thunk);
  return true;
}

}  // namespace gui_fake

// ---- The dialog interface -------------------------------------------------------------------------

bool v_gui_init(int&, char**, v_gui_mode_t, std::string&) {
  record("init");
  return true;
}
// Destroy clears no state; only reset() does.
void v_gui_destroy() { record("destroy"); }
// Called every 10 ms by the main loop: not recorded.
void v_gui_process_events() {}

int v_gui_features() {
  state_t& s = state();
  std::lock_guard lock(s.mutex);
  return s.features;
}

void v_gui_display_error(std::string_view msg) { record("display_error(" + std::string(msg) + ")"); }

void v_gui_show() { record("show"); }
void v_gui_hide() { record("hide"); }

// Unlike the entry pages, the status page is recorded with no argument and drops the waiting
// callback without calling it.
void v_gui_show_status() {
  state_t& s = state();
  std::lock_guard lock(s.mutex);
  s.calls.emplace_back("show_status");
  // The status page replaces any entry page.
  s.page = v_gui_entrytype_t::NONE;
  s.page_cb = nullptr;
  s.page_thunk = nullptr;
}

void v_gui_set_status(std::string_view status) {
  state_t& s = state();
  std::lock_guard lock(s.mutex);
  s.calls.push_back("set_status(" + std::string(status) + ")");
  s.status = status;
}

void v_gui_set_can_cancel(bool can) {
  state_t& s = state();
  std::lock_guard lock(s.mutex);
  s.calls.push_back(can ? "set_can_cancel(1)" : "set_can_cancel(0)");
  s.can_cancel = can;
}

void v_gui_set_cancel_cb(v_gui_cancel_cb cancel_cb, void* thunk) {
  state_t& s = state();
  std::lock_guard lock(s.mutex);
  s.calls.emplace_back(cancel_cb ? "set_cancel_cb" : "set_cancel_cb(none)");
  s.cancel_cb = cancel_cb;
  // A thunk given with a null callback is dropped, so has_cancel_cb() and the stored thunk agree.
  s.cancel_thunk = cancel_cb ? thunk : nullptr;
}

void v_gui_show_swipe(v_gui_cb done_cb, void* thunk) {
  open_page("show_swipe", v_gui_entrytype_t::SWIPE, done_cb, thunk);
}

void v_gui_show_keyed(int fields, v_gui_cb done_cb, void* thunk, std::string_view, std::string_view,
                      std::string_view) {
  open_page("show_keyed(" + std::to_string(fields) + ")", v_gui_entrytype_t::KEYED, done_cb, thunk);
}

void v_gui_show_phone(v_gui_cb done_cb, void* thunk) {
  open_page("show_phone", v_gui_entrytype_t::PHONE, done_cb, thunk);
}

// Clears only the entry; the open page, its callback and the cancel callback survive.
void v_gui_reset() {
  state_t& s = state();
  std::lock_guard lock(s.mutex);
  s.calls.emplace_back("reset");
  s.entry = v_gui_entrytype_t::NONE;
  s.entry_data.reset();
}

v_gui_entrytype_t v_gui_entry_type() {
  state_t& s = state();
  std::lock_guard lock(s.mutex);
  return s.entry;
}

std::optional<base::Dict> v_gui_entry_data() {
  state_t& s = state();
  std::lock_guard lock(s.mutex);
  // With nothing entered this answers an empty base::Dict(true), not nullopt, and any earlier data
  // is ignored.
  if (s.entry == v_gui_entrytype_t::NONE) return base::Dict(true);
  return s.entry_data;
}
