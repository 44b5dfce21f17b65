// The payment server's administrative account (user name, password, location "host:port")
// and its debug-log levels, picked from a check list and handed over as a "|"-joined text.
// Nothing is checked here: the window validates what comes back.
#pragma once

#include <QDialog>

#include "ui_trevala_log_dialog.h"

class TrevalaLogDialog : public QDialog {
  Q_OBJECT

public:
  // The password always starts empty; `logLevel` ticks the levels it names (see name_list.h).
  TrevalaLogDialog(const QString& username, const QString& location, const QString& logLevel,
                   QWidget* parent = nullptr, Qt::WindowFlags flags = {});

  // The fields as typed, untrimmed.
  QString getUsername();
  QString getPassword();
  QString getLocation();
  // The ticked levels in list order, upper case, joined with "|"; empty when none.
  QString getLogLevel();

private:
  Ui_TrevalaLogDialog ui;
};
