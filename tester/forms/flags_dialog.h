// The service's request flags (the v_flags words), picked from a fixed check list and handed
// over as a "|"-joined text in list order.
#pragma once

#include <QDialog>

#include "ui_flags_dialog.h"

class FlagsDialog : public QDialog {
  Q_OBJECT

public:
  explicit FlagsDialog(const QString& flags, QWidget* parent = nullptr, Qt::WindowFlags windowFlags = {});

  // Ticks the flags `flags` names (see name_list.h); unticks nothing.
  void setFlags(const QString& flags);
  // The ticked flags in list order, upper case, joined with "|"; empty when none.
  QString getFlags();

private:
  Ui_FlagsDialog ui;
};
