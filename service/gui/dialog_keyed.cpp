// The entry page: card data or a phone number typed by the clerk, with an on-screen keypad
// that types into the field that last had the focus.
#include <QKeyEvent>
#include <QMessageBox>

#include <algorithm>
#include <string>

#include "base/text.h"
#include "service/gui/dialog_internal.h"
#include "service/gui/kbd_parse.h"
#include "service/gui/vantrel_gui_dialog.h"
#include "ui_vantrel_gui_dialog.h"

using Field = VantrelGUIDialog::Field;

namespace {

// The card fields in the order they are checked and stored. A failing check replaces the
// message of an earlier one, so the clerk reads the last empty field's message.
struct CardField {
  Field field;
  const char* empty_message;
  std::string_view key;
};
constexpr CardField CARD_FIELDS[] = {
    {Field::CARD, "Account cannot be empty", "account"},
    {Field::EXP, "Expiration date cannot be empty", "expdate"},
    {Field::GIFTPIN, "Gift Pin cannot be empty", "pin"},
    {Field::CVV, "CVV date cannot be empty", "cv"},
    {Field::ZIP, "Zipcode cannot be empty", "zip"},
};

constexpr std::string_view PHONE_KEY = "input";

// Keypad Next and Prev, by the keypad target: the first shown field of `then`, else
// `otherwise`, shown or not. The last row serves the zip, the phone field and no target.
constexpr Field NONE = Field::FIELD_COUNT;
struct Move {
  Field then[4];
  Field otherwise;
};
constexpr Move NEXT[] = {
    /* card    */ {{Field::EXP, Field::GIFTPIN, Field::CVV, Field::ZIP}, Field::CARD},
    /* expiry  */ {{Field::GIFTPIN, Field::CVV, Field::ZIP, NONE}, Field::CARD},
    /* giftpin */ {{Field::CVV, Field::ZIP, NONE, NONE}, Field::CARD},
    /* cvv     */ {{Field::ZIP, NONE, NONE, NONE}, Field::CARD},
    /* other   */ {{NONE, NONE, NONE, NONE}, Field::CARD},
};
constexpr Move PREVIOUS[] = {
    /* card    */ {{Field::ZIP, Field::CVV, Field::GIFTPIN, NONE}, Field::EXP},
    /* expiry  */ {{NONE, NONE, NONE, NONE}, Field::CARD},
    /* giftpin */ {{NONE, NONE, NONE, NONE}, Field::EXP},
    /* cvv     */ {{Field::GIFTPIN, NONE, NONE, NONE}, Field::EXP},
    /* other   */ {{Field::CVV, Field::GIFTPIN, NONE, NONE}, Field::EXP},
};
constexpr int OTHER_ROW = 4;

}  // namespace

void VantrelGUIDialog::show_keyed(int data, v_gui_cb done_cb, void* thunk, const QString& account,
                                  const QString& exp, const QString& zip) {
  open_entry_page(KeyedKind::CARD, QStringLiteral("Enter Card Information..."));
  fields_[CARD]->setText(account);

  // The card number is always asked; the mask adds the others.
  const struct {
    int bit;
    Field field;
    QLabel* label;
  } optional[] = {{V_GUI_KEYED_CARD, EXP, ui_->expDateLabel},
                  {V_GUI_KEYED_GIFTPIN, GIFTPIN, ui_->giftPinLabel},
                  {V_GUI_KEYED_CVV, CVV, ui_->cvvLabel},
                  {V_GUI_KEYED_ZIP, ZIP, ui_->zipCodeLabel}};
  for (const auto& o : optional) {
    const bool shown = (data & o.bit) != 0;
    o.label->setVisible(shown);
    fields_[o.field]->setVisible(shown);
  }
  if (data & V_GUI_KEYED_CARD) fields_[EXP]->setText(exp);
  if (data & V_GUI_KEYED_ZIP) fields_[ZIP]->setText(zip);

  focus_field(CARD);
  await_entry(done_cb, thunk);
}

void VantrelGUIDialog::show_phone(v_gui_cb done_cb, void* thunk) {
  open_entry_page(KeyedKind::PHONE, QStringLiteral("Enter Phone Number..."));
  focus_field(PHONE);
  await_entry(done_cb, thunk);
}

void VantrelGUIDialog::open_entry_page(KeyedKind kind, const QString& title) {
  reset_state();  // this stops the swipe timer too
  setWindowTitle(title);
  ui_->stackedWidget->setCurrentIndex(2);
  set_buttons(v_gui_entrytype_t::KEYED, true);
  keyed_kind_ = kind;
  const bool card = kind == KeyedKind::CARD;
  ui_->cardGroup->setVisible(card);
  ui_->keyNextBtn->setVisible(card);
  ui_->keyPreviousBtn->setVisible(card);
  ui_->phoneGroup->setVisible(!card);
}

void VantrelGUIDialog::get_entry_data_keyed() {
  // Only an open entry page completes, once; while its error box is up the clerk answers that.
  if (!awaiting() || ui_->stackedWidget->currentIndex() != 2 || error_box_) return;
  switch (keyed_kind_) {
    case KeyedKind::CARD:
      card_handler();
      break;
    case KeyedKind::PHONE:
      phone_handler();
      break;
  }
}

void VantrelGUIDialog::card_handler() {
  const char* message = nullptr;
  for (const CardField& f : CARD_FIELDS) {
    if ((f.field == CARD || field_shown(f.field)) && fields_[f.field]->text().isEmpty()) message = f.empty_message;
  }
  if (message) {
    show_card_error(QLatin1StringView(message));
    return;
  }

  base::Dict data;
  for (const CardField& f : CARD_FIELDS) {
    if (!field_shown(f.field)) continue;
    std::string value = kbd::toLatin1(fields_[f.field]->text());
    if (!value.empty()) data.set(f.key, value);
    base::secure_wipe(value);
  }
  complete_entry(v_gui_entrytype_t::KEYED, std::move(data));
}

void VantrelGUIDialog::phone_handler() {
  // With its input mask the field's text keeps the brackets, blank and hyphen: "() -" when
  // nothing was typed. An empty number is the service's to refuse.
  const QString text = fields_[PHONE]->text();
  base::Dict data;
  if (!text.isEmpty()) {
    std::string digits;
    for (QChar c : text) {
      if (c >= u'0' && c <= u'9') digits.push_back(static_cast<char>(c.unicode()));
    }
    data.set(PHONE_KEY, digits);
  }
  complete_entry(v_gui_entrytype_t::PHONE, std::move(data));
}

void VantrelGUIDialog::show_card_error(const QString& message) {
  // Modal, but without a nested event loop: the main thread keeps serving the service.
  focus_timer_.stop();
  QMessageBox* box = make_error_box(message, this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  const unsigned serial = page_serial_;
  connect(box, &QDialog::finished, this, [this, box, serial] {
    if (error_box_ == box) error_box_ = nullptr;
    box->deleteLater();
    // A page change closes the box itself; the focus pull then waits for the next show.
    if (serial == page_serial_ && ui_->stackedWidget->currentIndex() == 2) focus_timer_.start();
  });
  error_box_ = box;
  box->open();
}

bool VantrelGUIDialog::eventFilter(QObject* watched, QEvent* event) {
  // Return or Enter in a field is OK, exactly once, whatever the field holds. The field itself
  // would signal only text its validator or mask accepts and then hand the key on to the
  // dialog's default button.
  if (event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) &&
        std::find(fields_.begin(), fields_.end(), watched) != fields_.end()) {
      get_entry_data_keyed();
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

bool VantrelGUIDialog::field_shown(Field f) const { return !fields_[f]->isHidden(); }

VantrelGUIDialog::Field VantrelGUIDialog::target_field() const {
  const auto it = std::find(fields_.begin(), fields_.end(), keypad_target_);
  return static_cast<Field>(it - fields_.begin());
}

void VantrelGUIDialog::focus_field(Field f) {
  keypad_target_ = fields_[f];
  fields_[f]->setFocus(Qt::OtherFocusReason);
}

void VantrelGUIDialog::widgetFocusChanged(QWidget*, QWidget* now) {
  // Focus on anything else (a keypad button, OK) keeps the target.
  const auto it = std::find(fields_.begin(), fields_.end(), now);
  if (it != fields_.end()) keypad_target_ = *it;
}

void VantrelGUIDialog::keyedButton(const QString& num) {
  if (keypad_target_) keypad_target_->insert(num);  // as typed: validator and maximum length apply
}

void VantrelGUIDialog::keyedClear() {
  if (keypad_target_) dialog_internal::clearField(keypad_target_);
}

void VantrelGUIDialog::keyedBackspace() {
  if (keypad_target_) keypad_target_->backspace();
}

void VantrelGUIDialog::keyedNext() { keyed_move(true); }

void VantrelGUIDialog::keyedPrevious() { keyed_move(false); }

void VantrelGUIDialog::keyed_move(bool next) {
  const Field from = target_field();
  const Move& move = (next ? NEXT : PREVIOUS)[from < ZIP ? from : OTHER_ROW];
  for (Field f : move.then) {
    if (f != NONE && field_shown(f)) {
      focus_field(f);
      return;
    }
  }
  focus_field(move.otherwise);
}
