// The card class of a request (v_cardclass), picked from a fixed list. "NONE" stands for no
// card class and reads back as an empty text.
#pragma once

#include <QDialog>

#include "ui_cardclass_dialog.h"

class CardclassDialog : public QDialog {
  Q_OBJECT

public:
  explicit CardclassDialog(const QString& cardclass, QWidget* parent = nullptr, Qt::WindowFlags flags = {});

  // Selects the first row equal to `cardclass` without regard to case (no trimming), else
  // "NONE".
  void setCardclass(const QString& cardclass);
  // The selected class in upper case; empty for "NONE" or when nothing is selected.
  QString getCardclass();

private:
  Ui_CardclassDialog ui;
};
