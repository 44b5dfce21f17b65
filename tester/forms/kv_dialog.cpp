/*
 * A key and a value set into two line edits and read back as they stand.
 */
#include "tester/forms/kv_dialog.h"

KVDialog::KVDialog(QString key, QString value, QWidget* parent, Qt::WindowFlags flags) : QDialog(parent, flags) {
  ui.setupUi(this);
  ui.kvKey->setText(key);
  ui.kvValue->setText(value);
}

QString KVDialog::key() { return ui.kvKey->text(); }
QString KVDialog::value() { return ui.kvValue->text(); }
