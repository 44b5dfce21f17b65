// One free parameter of a request: a key and its value, handed back exactly as typed.
#pragma once

#include <QDialog>

#include "ui_kv_dialog.h"

class KVDialog : public QDialog {
  Q_OBJECT

public:
  KVDialog(QString key, QString value, QWidget* parent = nullptr, Qt::WindowFlags flags = {});

  QString key();
  QString value();

private:
  Ui_KVDialog ui;
};
