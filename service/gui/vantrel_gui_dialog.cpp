// The window itself: modes, connections, the status page, buttons, Cancel and the timeout,
// the focus pull and the entry state. The swipe page is in dialog_swipe.cpp, the entry page
// with its keypad in dialog_keyed.cpp.
#include "service/gui/vantrel_gui_dialog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMessageBox>
#include <QRegularExpressionValidator>
#include <QThread>

#include <utility>

#include "service/gui/dialog_internal.h"
#include "service/gui/kbd_parse.h"
#include "ui_vantrel_gui_dialog.h"

void forceWindowFocus(QWidget*) {}

namespace dialog_internal {

QMessageBox* makeErrorBox(const QString& message, QWidget* parent) {
  return new QMessageBox(QMessageBox::Critical, QStringLiteral("ERROR"), message, QMessageBox::Ok, parent);
}

void clearField(QLineEdit* field) {
  // The field shares its text with the copy taken here; once the field lets go of it, the copy
  // is the last owner and is overwritten in place. Copies Qt keeps for itself (the text layout,
  // the undo history) are out of reach.
  QString text = field->text();
  field->clear();
  kbd::wipe(text);
}

}  // namespace dialog_internal

using namespace dialog_internal;

VantrelGUIDialog::VantrelGUIDialog(v_gui_mode_t mode, QWidget* parent)
    : QDialog(parent), mode_(mode), ui_(std::make_unique<Ui_VantrelGUIDialog>()) {
  const struct {
    QTimer* timer;
    const char* name;
    int interval;
  } timers[] = {{&swipe_timer_, "swipeTimer", SWIPE_TICK_MS},
                {&focus_timer_, "focusTimer", FOCUS_TICK_MS},
                {&entry_timer_, "entryTimer", ENTRY_TIMEOUT_MS}};
  for (const auto& t : timers) {
    t.timer->setParent(this);
    t.timer->setObjectName(QLatin1StringView(t.name));
    t.timer->setInterval(t.interval);
  }

  ui_->setupUi(this);
  fields_ = {ui_->cardNumEdit, ui_->expDateEdit, ui_->giftPinEdit, ui_->cvvEdit, ui_->zipCodeEdit, ui_->phoneEdit};

  // No close, minimise or maximise button, and always on top.
  const Qt::WindowFlags hints = Qt::WindowTitleHint | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint;
  const bool fullscreen = (mode_ & V_GUI_MODE_FULLSCREEN) != 0;
  if (fullscreen) {
    setWindowFlags(hints);
    setWindowState(Qt::WindowFullScreen);
  } else {
    setWindowFlags(hints | Qt::Window);
  }

  if (mode_ & V_GUI_MODE_TOUCHSCREEN) {
    QFont big = font();
    big.setPointSize(32);
    setFont(big);
    big.setPointSize(42);
    for (QToolButton* key : {ui_->key0Btn, ui_->key1Btn, ui_->key2Btn, ui_->key3Btn, ui_->key4Btn, ui_->key5Btn,
                             ui_->key6Btn, ui_->key7Btn, ui_->key8Btn, ui_->key9Btn}) {
      key->setFont(big);
    }
    if (!fullscreen) setFixedSize(800, 600);
  } else {
    ui_->keyPadGroup->hide();
    if (!fullscreen) setFixedSize(400, 300);
  }

  lay_out_entry_page();

  // Invisible, yet it takes the focus and the reader's keystrokes.
  ui_->cardEntryEdit->setFixedWidth(0);
  ui_->cardEntryEdit->setFixedHeight(0);
  ui_->cardEntryEdit->setMinimumSize(0, 0);
  ui_->cardEntryEdit->setMaximumSize(0, 0);

  auto* digits = new QRegularExpressionValidator(
      QRegularExpression(QRegularExpression::anchoredPattern(QStringLiteral("\\d+"))), this);
  for (QLineEdit* field : {ui_->cardNumEdit, ui_->expDateEdit, ui_->cvvEdit}) field->setValidator(digits);

  // Return on a keypad push button must not press it: Return belongs to OK.
  ui_->keyNextBtn->setAutoDefault(false);
  ui_->keyPreviousBtn->setAutoDefault(false);

  reset_state();
  connectSignalsSlots();
}

VantrelGUIDialog::~VantrelGUIDialog() {
  // The children go after this object has stopped being a VantrelGUIDialog; focus changes on
  // the way must not reach it.
  disconnect(qApp, nullptr, this, nullptr);
  for (QLineEdit* field : fields_) clearField(field);
}

void VantrelGUIDialog::connectSignalsSlots() {
  connect(qApp, &QApplication::focusChanged, this, &VantrelGUIDialog::widgetFocusChanged);
  // Return or Enter in a field is OK, taken before the field sees it (eventFilter).
  for (QLineEdit* field : fields_) field->installEventFilter(this);
  connect(ui_->keyNextBtn, &QPushButton::clicked, this, &VantrelGUIDialog::keyedNext);
  connect(ui_->keyPreviousBtn, &QPushButton::clicked, this, &VantrelGUIDialog::keyedPrevious);
  connect(ui_->buttonBox, &QDialogButtonBox::accepted, this, &VantrelGUIDialog::get_entry_data_keyed);
  connect(ui_->buttonBox, &QDialogButtonBox::rejected, this, &VantrelGUIDialog::do_canceled);
  connect(&swipe_timer_, &QTimer::timeout, this, &VantrelGUIDialog::get_entry_data_swipe);
  connect(&focus_timer_, &QTimer::timeout, this, &VantrelGUIDialog::focus_dialog);
  connect(&entry_timer_, &QTimer::timeout, this, &VantrelGUIDialog::do_timeout);
  const QToolButton* keys[] = {ui_->key0Btn, ui_->key1Btn, ui_->key2Btn, ui_->key3Btn, ui_->key4Btn,
                               ui_->key5Btn, ui_->key6Btn, ui_->key7Btn, ui_->key8Btn, ui_->key9Btn};
  for (int digit = 0; digit < 10; ++digit) {
    connect(keys[digit], &QToolButton::clicked, this, [this, digit] { keyedButton(QString::number(digit)); });
  }
  connect(ui_->keyClearBtn, &QToolButton::clicked, this, &VantrelGUIDialog::keyedClear);
  connect(ui_->keyBackspaceBtn, &QToolButton::clicked, this, &VantrelGUIDialog::keyedBackspace);
}

void VantrelGUIDialog::show() {
  reset_state();
  focus_dialog();
  focus_timer_.start();
  if (mode_ & V_GUI_MODE_FULLSCREEN) {
    showFullScreen();
  } else {
    QDialog::show();
  }
}

void VantrelGUIDialog::hide() {
  focus_timer_.stop();
  swipe_timer_.stop();
  entry_timer_.stop();
  QDialog::hide();
}

void VantrelGUIDialog::show_status() {
  const QString status = ui_->statusLabel->text();
  reset_state();  // opens with Cancel: can-cancel is true again
  ui_->statusLabel->setText(status);
  setWindowTitle(QStringLiteral("Status.."));
  swipe_timer_.stop();
  entry_timer_.stop();
  ui_->stackedWidget->setCurrentIndex(0);
  set_buttons(v_gui_entrytype_t::NONE, can_cancel_);
}

void VantrelGUIDialog::set_status(const QString& status) { ui_->statusLabel->setText(status); }

void VantrelGUIDialog::set_can_cancel(bool can) {
  can_cancel_ = can;
  if (ui_->stackedWidget->currentIndex() == 0) set_buttons(v_gui_entrytype_t::NONE, can);
}

void VantrelGUIDialog::set_cancel_cb(v_gui_cancel_cb cancel_cb, void* thunk) {
  std::lock_guard lock(entry_mutex_);
  cancel_cb_ = cancel_cb;
  cancel_thunk_ = thunk;
}

void VantrelGUIDialog::set_buttons(v_gui_entrytype_t kind, bool can) {
  ui_->buttonBox->clear();
  // OK is the default button, so Return anywhere on the entry page outside a field is OK too.
  if (kind == v_gui_entrytype_t::KEYED) ui_->buttonBox->addButton(QDialogButtonBox::Ok)->setDefault(true);
  if (can) ui_->buttonBox->addButton(QDialogButtonBox::Cancel);
}

void VantrelGUIDialog::do_canceled() { do_cancel(v_gui_cancel_reason_t::USER); }

void VantrelGUIDialog::do_timeout() {
  // The entry timer runs only while a page awaits input; a reset from another thread may have
  // ended the page before its stop arrived here.
  if (!awaiting()) {
    entry_timer_.stop();
    return;
  }
  do_cancel(v_gui_cancel_reason_t::TIMEOUT);
}

void VantrelGUIDialog::do_cancel(v_gui_cancel_reason_t reason) {
  can_cancel_ = false;
  ui_->buttonBox->clear();
  swipe_timer_.stop();
  entry_timer_.stop();
  v_gui_cancel_cb cancel_cb;
  void* thunk;
  {
    std::lock_guard lock(entry_mutex_);
    entry_kind_ = v_gui_entrytype_t::NONE;
    awaiting_ = false;
    done_cb_ = nullptr;
    done_thunk_ = nullptr;
    cancel_cb = cancel_cb_;
    thunk = cancel_thunk_;
  }
  // Called outside the lock: the callback may read the entry state.
  if (cancel_cb) cancel_cb(reason, thunk);
}

void VantrelGUIDialog::display_error(const QString& msg) {
  std::unique_ptr<QMessageBox> box(make_error_box(msg, nullptr));
  box->exec();
}

void VantrelGUIDialog::focus_dialog() {
  if (isActiveWindow() || !isVisible()) return;
  QDialog::show();
  activateWindow();
  raise();
  setFocus(Qt::ActiveWindowFocusReason);
  forceWindowFocus(this);
  switch (ui_->stackedWidget->currentIndex()) {
    case 1:
      ui_->cardEntryEdit->setFocus();
      break;
    case 2:
      // The field the page types into first; the phone page has no card-number field to show.
      fields_[keyed_kind_ == KeyedKind::PHONE ? PHONE : CARD]->setFocus();
      break;
  }
}

void VantrelGUIDialog::closeEvent(QCloseEvent* event) { event->ignore(); }

void VantrelGUIDialog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

void VantrelGUIDialog::reset_state() {
  swipe_timer_.stop();
  ++page_serial_;
  // Closes any open message box; this dialog ignores the request (closeEvent).
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* dialog = qobject_cast<QDialog*>(widget)) dialog->close();
  }
  ui_->statusLabel->clear();
  ui_->cardEntryEdit->clear();
  for (QLineEdit* field : fields_) clearField(field);
  reset_data();
}

void VantrelGUIDialog::reset_data() {
  {
    std::lock_guard lock(entry_mutex_);
    entry_kind_ = v_gui_entrytype_t::NONE;
    entry_data_ = base::Dict();
    awaiting_ = false;
    done_cb_ = nullptr;
    done_thunk_ = nullptr;
  }
  can_cancel_ = true;
  stop_entry_timer();
}

void VantrelGUIDialog::stop_entry_timer() {
  if (QThread::currentThread() == thread()) {
    entry_timer_.stop();
  } else {
    // A timer stops on its own thread; a tick that comes first finds no page (do_timeout).
    QMetaObject::invokeMethod(&entry_timer_, &QTimer::stop, Qt::QueuedConnection);
  }
}

v_gui_entrytype_t VantrelGUIDialog::entry_type() {
  std::lock_guard lock(entry_mutex_);
  return entry_kind_;
}

base::Dict VantrelGUIDialog::entry_data() {
  std::lock_guard lock(entry_mutex_);
  return entry_data_;
}

bool VantrelGUIDialog::awaiting() const {
  std::lock_guard lock(entry_mutex_);
  return awaiting_;
}

void VantrelGUIDialog::await_entry(v_gui_cb done_cb, void* thunk) {
  {
    std::lock_guard lock(entry_mutex_);
    done_cb_ = done_cb;
    done_thunk_ = thunk;
    awaiting_ = true;
  }
  entry_timer_.start();
}

void VantrelGUIDialog::complete_entry(v_gui_entrytype_t kind, base::Dict data) {
  entry_timer_.stop();
  v_gui_cb done_cb;
  void* thunk;
  {
    std::lock_guard lock(entry_mutex_);
    entry_data_ = std::move(data);
    entry_kind_ = kind;
    awaiting_ = false;
    done_cb = std::exchange(done_cb_, nullptr);
    thunk = std::exchange(done_thunk_, nullptr);
  }
  if (done_cb) done_cb(thunk);
}
