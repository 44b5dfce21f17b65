// The dialog interface of Vantrel: the v_gui_ functions on the desktop dialog.
//
// The application and the dialog belong to the main thread, which makes and deletes them and
// pumps their events (v_gui_process_events). The service's event-loop thread reaches the dialog
// in two ways:
//   - queued calls post a functor to the dialog with every argument copied; the main thread runs
//     them in call order on its next pump and never makes the caller wait (a blocking hop would
//     deadlock while the main thread joins the loop thread at shutdown);
//   - direct calls (reset, entry type and data) run on the caller's thread under the dialog's
//     entry mutex; a reset from another thread posts the stop of the entry timer instead of
//     touching the timer.
// The dialog pointer is atomic so that any thread sees it come and go, but the calls do not
// hold the dialog alive: the program joins the loop thread before v_gui_destroy.
#include <QApplication>
#include <QDir>
#include <QMetaObject>

#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <utility>

#include "service/core/gui.h"
#include "service/gui/vantrel_gui_dialog.h"

namespace {

// Swipe, keyed, and a bit the service gives no meaning to; callers only test for non-zero.
constexpr int FEATURES = 11;
constexpr const char* INIT_ERROR = "could not inialize GUI";

std::unique_ptr<QApplication> application;  // main thread only
std::atomic<VantrelGUIDialog*> dialog{nullptr};

bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// Qt ends the process when its platform has no display to open, so the application is only
// made when one is there: a platform chosen by name (only an X one is checked), a Wayland
// display, or an X server that answers.
bool display_available() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  const bool named = platform && *platform;
  const bool x11 = named ? std::string_view(platform).starts_with("xcb") : !env_set("WAYLAND_DISPLAY");
  if (!x11) return named || env_set("WAYLAND_DISPLAY");
  if (!env_set("DISPLAY")) return false;
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  const bool answers = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  return answers;
}

QString latin1(std::string_view text) { return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())); }

// Posts `call` to the dialog's thread; dropped when there is no dialog.
template <typename Call>
void post(Call&& call) {
  VantrelGUIDialog* d = dialog.load();
  if (!d) return;
  QMetaObject::invokeMethod(d, [d, call = std::forward<Call>(call)] { call(*d); }, Qt::QueuedConnection);
}

}  // namespace

bool v_gui_init(int& argc, char** argv, v_gui_mode_t mode, std::string& error) {
  if (!display_available()) {
    error = INIT_ERROR;
    return false;
  }
  application = std::make_unique<QApplication>(argc, argv);

  // Qt is the system's: its own plug-in folders stay, and one shipped beside the program comes
  // first.
  const QString own_plugins = QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../plugins"));
  if (QDir(own_plugins).exists()) QCoreApplication::addLibraryPath(own_plugins);

  auto* made = new VantrelGUIDialog(mode);
  dialog.store(made);

  qRegisterMetaType<v_gui_cb>("v_gui_cb");
  qRegisterMetaType<v_gui_cancel_cb>("v_gui_cancel_cb");
  return true;
}

void v_gui_destroy() {
  delete dialog.exchange(nullptr);
  application.reset();
}

void v_gui_process_events() {
  if (!application) return;
  QCoreApplication::processEvents();
  // Boxes closed during the pass delete themselves later; no event loop runs to do it.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

int v_gui_features() { return FEATURES; }

void v_gui_display_error(std::string_view msg) {
  if (VantrelGUIDialog* d = dialog.load()) d->display_error(latin1(msg));
}

void v_gui_show() {
  post([](VantrelGUIDialog& d) { d.show(); });
}

void v_gui_hide() {
  post([](VantrelGUIDialog& d) { d.hide(); });
}

void v_gui_show_status() {
  post([](VantrelGUIDialog& d) { d.show_status(); });
}

void v_gui_set_status(std::string_view status) {
  post([status = latin1(status)](VantrelGUIDialog& d) { d.set_status(status); });
}

void v_gui_set_can_cancel(bool can) {
  post([can](VantrelGUIDialog& d) { d.set_can_cancel(can); });
}

void v_gui_set_cancel_cb(v_gui_cancel_cb cancel_cb, void* thunk) {
  post([cancel_cb, thunk](VantrelGUIDialog& d) { d.set_cancel_cb(cancel_cb, thunk); });
}

void v_gui_show_swipe(v_gui_cb done_cb, void* thunk) {
  post([done_cb, thunk](VantrelGUIDialog& d) { d.show_swipe(done_cb, thunk); });
}

void v_gui_show_keyed(int fields, v_gui_cb done_cb, void* thunk, std::string_view account, std::string_view exp,
                      std::string_view zip) {
  post([fields, done_cb, thunk, account = latin1(account), exp = latin1(exp),
        zip = latin1(zip)](VantrelGUIDialog& d) { d.show_keyed(fields, done_cb, thunk, account, exp, zip); });
}

void v_gui_show_phone(v_gui_cb done_cb, void* thunk) {
  post([done_cb, thunk](VantrelGUIDialog& d) { d.show_phone(done_cb, thunk); });
}

void v_gui_reset() {
  if (VantrelGUIDialog* d = dialog.load()) d->reset_data();
}

v_gui_entrytype_t v_gui_entry_type() {
  VantrelGUIDialog* d = dialog.load();
  return d ? d->entry_type() : v_gui_entrytype_t::NONE;
}

std::optional<base::Dict> v_gui_entry_data() {
  VantrelGUIDialog* d = dialog.load();
  if (!d) return std::nullopt;
  return d->entry_data();
}
