// The entry page's layout, and the error box's, for the dialog's mode. Every field is at least
// as wide as its longest value in the dialog's font, so no layout squeezes a value out of sight.
//
// The touchscreen's 32 points leave too little room in the fixed 800 x 600 window for a label
// beside its field, with the keypad beside the fields: there each label goes above its field, in
// a smaller type so that the five card fields fit the height, and the keypad's keys are only as
// wide as their digits need. The widgets, their texts and the tab order stay those of the form.
#include <QAbstractButton>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QToolButton>

#include <algorithm>
#include <utility>

#include "service/gui/dialog_internal.h"
#include "service/gui/vantrel_gui_dialog.h"
#include "ui_vantrel_gui_dialog.h"

namespace {

// Characters of each field's longest value, in the order of VantrelGUIDialog::Field: the longest
// card number, MMYY, a gift card PIN, a CVV, a nine-digit zip; the phone number is its mask.
constexpr int LONGEST[VantrelGUIDialog::FIELD_COUNT] = {19, 4, 8, 4, 9, 0};

// The labels' type on the touchscreen, and the room between the rows there.
constexpr int TOUCH_LABEL_POINTS = 20;
constexpr int TOUCH_ROW_SPACING = 2;
// An error box's button on the touchscreen: as tall as a keypad key and as wide as two.
constexpr int TOUCH_BUTTON_KEYS = 2;

// The text the field shows for its longest value: digits (as wide as each other in the fonts
// the dialog meets), the mask's own characters, or the password echo's.
QString longest_display(const QLineEdit& field, int chars) {
  if (!field.inputMask().isEmpty()) {
    QString shown = field.inputMask().section(QLatin1Char(';'), 0, 0);
    shown.replace(QLatin1Char('9'), QLatin1Char('0'));
    return shown;
  }
  if (field.echoMode() == QLineEdit::Password) {
    QStyleOptionFrame opt;
    opt.initFrom(&field);
    return QString(chars, QChar(field.style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, &opt, &field)));
  }
  return QString(chars, QLatin1Char('0'));
}

// The width a field needs to show `text` whole: QLineEdit's own size rule (text, cursor, its
// two pixels a side, margins, frame) with the text in place of its seventeen x's.
int width_for(const QLineEdit& field, const QString& text) {
  QStyleOptionFrame opt;
  opt.initFrom(&field);
  opt.rect = field.contentsRect();
  opt.lineWidth = field.hasFrame() ? field.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, &field) : 0;
  opt.state |= QStyle::State_Sunken;
  const QMargins text_margins = field.textMargins();
  const QMargins contents = field.contentsMargins();
  const int inner = field.fontMetrics().horizontalAdvance(text) + 1 + 2 * 2 + text_margins.left() +
                    text_margins.right() + contents.left() + contents.right();
  return field.style()->sizeFromContents(QStyle::CT_LineEdit, &opt, QSize(inner, field.sizeHint().height()), &field)
      .width();
}

}  // namespace

QMessageBox* VantrelGUIDialog::make_error_box(const QString& message, QWidget* parent) const {
  QMessageBox* box = dialog_internal::makeErrorBox(message, parent);
  if (mode_ & V_GUI_MODE_TOUCHSCREEN) {
    // A box is a window of its own and takes no font from the dialog: it gets the mode's, and
    // its buttons are at least as large as the keypad's keys, for a finger.
    box->setFont(font());
    const QSize key = ui_->key0Btn->sizeHint();
    for (QAbstractButton* button : box->buttons()) {
      button->setMinimumSize(std::max(button->sizeHint().width(), key.width() * TOUCH_BUTTON_KEYS),
                             std::max(button->sizeHint().height(), key.height()));
    }
  }
  return box;
}

void VantrelGUIDialog::lay_out_entry_page() {
  if (mode_ & V_GUI_MODE_TOUCHSCREEN) {
    QFont small = font();
    small.setPointSize(TOUCH_LABEL_POINTS);
    const Qt::Alignment left = Qt::AlignLeft | Qt::AlignVCenter;
    // The card number's row turns from label-then-field to label-over-field.
    ui_->horizontalLayout_3->setDirection(QBoxLayout::TopToBottom);
    ui_->horizontalLayout_3->setSpacing(TOUCH_ROW_SPACING);
    // The others: label and field each across both columns, below the card number's row.
    const std::pair<QLabel*, Field> rows[] = {
        {ui_->expDateLabel, EXP}, {ui_->giftPinLabel, GIFTPIN}, {ui_->cvvLabel, CVV}, {ui_->zipCodeLabel, ZIP}};
    int row = 3;
    for (const auto& [label, f] : rows) {
      ui_->gridLayout->removeWidget(label);
      ui_->gridLayout->removeWidget(fields_[f]);
      ui_->gridLayout->addWidget(label, row++, 0, 1, 2);
      ui_->gridLayout->addWidget(fields_[f], row++, 0, 1, 2);
    }
    ui_->gridLayout->setVerticalSpacing(TOUCH_ROW_SPACING);
    ui_->gridLayout_2->removeWidget(fields_[PHONE]);
    ui_->gridLayout_2->addWidget(fields_[PHONE], 1, 0);
    ui_->gridLayout_2->setRowStretch(2, 1);  // label and field together at the top
    ui_->gridLayout_2->setVerticalSpacing(TOUCH_ROW_SPACING);
    for (QLabel* label : {ui_->cardNumLabel, ui_->expDateLabel, ui_->giftPinLabel, ui_->cvvLabel, ui_->zipCodeLabel,
                          ui_->label_2}) {
      label->setFont(small);
      label->setAlignment(left);
    }
    // A key is as wide as its text and an eighth of its height a side, no wider.
    for (QToolButton* key : ui_->keyPadGroup->findChildren<QToolButton*>()) {
      const QFontMetrics metrics = key->fontMetrics();
      key->setMinimumWidth(metrics.horizontalAdvance(key->text()) + metrics.height() / 4);
      key->setSizePolicy(QSizePolicy::Preferred, key->sizePolicy().verticalPolicy());
    }
  }
  for (int f = 0; f < FIELD_COUNT; ++f) {
    fields_[f]->setMinimumWidth(width_for(*fields_[f], longest_display(*fields_[f], LONGEST[f])));
  }
}
