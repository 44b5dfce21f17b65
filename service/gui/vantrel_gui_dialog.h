// The service's desktop window. Three stacked pages: 0 the status line of the running
// transaction, 1 the swipe page that reads a keyboard-wedge card reader, 2 the entry page for
// keyed card data or a phone number. A button box carries Cancel (and OK on the entry page).
//
// The window lives on the main thread, is never closed by the user, and pulls the keyboard focus
// back while it is visible, so that a wedge reader always types into it. The service drives it
// through the slots below (snake_case); the dialog reports back through the completion callback
// of the open page and the cancel callback, both called on the dialog's thread.
//
// Each page that awaits input has exactly one outcome: a completed entry (completion callback),
// Cancel (cancel callback, reason USER) or the 15-minute timeout (reason TIMEOUT). After that
// the page ignores OK and Return until the next show_ slot.
//
// Texts come and go as Latin-1: the service's bytes enter through QString::fromLatin1, and the
// entry data hold Latin-1 bytes.
//
// Thread safety: entry_type(), entry_data() and reset_data() may be called from any thread;
// every other member runs on the dialog's thread.
#pragma once

#include <QDialog>
#include <QMetaType>
#include <QPointer>
#include <QTimer>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "base/dict.h"
#include "service/core/gui.h"

class QLineEdit;
class QMessageBox;
class Ui_VantrelGUIDialog;

// So that queued calls can carry the callbacks (register them with qRegisterMetaType under
// these names for string-based invocations).
Q_DECLARE_METATYPE(v_gui_cb)
Q_DECLARE_METATYPE(v_gui_cancel_cb)

// Hook for a platform-specific way of forcing the keyboard focus onto the window; on this
// platform the window system's activation is enough, so it does nothing.
void forceWindowFocus(QWidget* window);

class VantrelGUIDialog : public QDialog {
  Q_OBJECT

public:
  // The six entry fields of the entry page, in the order of the form's tab chain.
  enum Field { CARD, EXP, GIFTPIN, CVV, ZIP, PHONE, FIELD_COUNT };

  // Timer intervals in milliseconds.
  static constexpr int SWIPE_TICK_MS = 600;  // the reader counts as done after one quiet tick
  static constexpr int FOCUS_TICK_MS = 20;
  static constexpr int ENTRY_TIMEOUT_MS = 900000;  // 15 minutes per page

  explicit VantrelGUIDialog(v_gui_mode_t mode, QWidget* parent = nullptr);
  ~VantrelGUIDialog() override;

public slots:
  // Shows the window (full screen in fullscreen mode) and starts pulling the focus.
  void show();
  void hide();
  void show_status();
  void show_swipe(v_gui_cb done_cb, void* thunk);
  // `data` is a V_GUI_KEYED_ field mask; the texts are the initial values of their fields.
  void show_keyed(int data, v_gui_cb done_cb, void* thunk, const QString& account, const QString& exp,
                  const QString& zip);
  void show_phone(v_gui_cb done_cb, void* thunk);
  void set_status(const QString& status);
  void set_cancel_cb(v_gui_cancel_cb cancel_cb, void* thunk);
  void set_can_cancel(bool can);
  v_gui_entrytype_t entry_type();
  // A copy of the completed entry's data.
  base::Dict entry_data();
  // Forgets what was entered; the page no longer completes. The cancel callback stays.
  void reset_data();
  // A modal error box without parent; returns when it is closed (or a page change closes it).
  void display_error(const QString& msg);

  // Timer ticks and widget logic.
  void get_entry_data_swipe();
  void get_entry_data_keyed();
  void do_canceled();
  void do_timeout();
  void focus_dialog();
  void keyedNext();
  void keyedPrevious();
  void widgetFocusChanged(QWidget* old, QWidget* now);
  void keyedButton(const QString& num);
  void keyedClear();
  void keyedBackspace();

protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  enum class KeyedKind { CARD = 0, PHONE = 1 };

  void connectSignalsSlots();
  // The entry page's layout for the mode (dialog_layout.cpp).
  void lay_out_entry_page();
  // An error box ("ERROR", the message, OK) in the mode's type, its button touch-sized on the
  // touchscreen (dialog_layout.cpp); the caller shows it.
  QMessageBox* make_error_box(const QString& message, QWidget* parent) const;
  void reset_state();
  void set_buttons(v_gui_entrytype_t kind, bool can);
  void do_cancel(v_gui_cancel_reason_t reason);
  // Opens a page that awaits input: stores its completion callback and starts the entry timer.
  void await_entry(v_gui_cb done_cb, void* thunk);
  // Ends the awaited entry with `kind` and `data`, then calls the completion callback.
  void complete_entry(v_gui_entrytype_t kind, base::Dict data);
  bool awaiting() const;
  void stop_entry_timer();

  // Page 2 with the groups of card or phone entry; the caller fills the fields.
  void open_entry_page(KeyedKind kind, const QString& title);
  void card_handler();
  void phone_handler();
  void show_card_error(const QString& message);
  bool field_shown(Field f) const;
  // The keypad target as a field; FIELD_COUNT when there is none.
  Field target_field() const;
  void focus_field(Field f);
  void keyed_move(bool next);

  QTimer swipe_timer_;
  QTimer focus_timer_;
  QTimer entry_timer_;

  // Entry state and both callback pairs, shared with other threads (see above); callbacks are
  // copied out and called outside the lock.
  mutable std::mutex entry_mutex_;
  v_gui_entrytype_t entry_kind_ = v_gui_entrytype_t::NONE;
  base::Dict entry_data_;
  v_gui_cb done_cb_ = nullptr;
  void* done_thunk_ = nullptr;
  bool awaiting_ = false;  // the open page has neither completed nor been canceled
  std::atomic<bool> can_cancel_ = true;

  v_gui_cancel_cb cancel_cb_ = nullptr;
  void* cancel_thunk_ = nullptr;

  QLineEdit* keypad_target_ = nullptr;  // one of the fields; not owned
  KeyedKind keyed_kind_ = KeyedKind::CARD;
  v_gui_mode_t mode_;
  // Length of the swipe text at the previous tick; the reader is done when it stops changing.
  qsizetype oldlen_ = 0;
  // Counts page changes, so that an error box closed by one does not restart the focus pull.
  unsigned page_serial_ = 0;
  QPointer<QMessageBox> error_box_;

  std::unique_ptr<Ui_VantrelGUIDialog> ui_;
  std::array<QLineEdit*, FIELD_COUNT> fields_{};
};
