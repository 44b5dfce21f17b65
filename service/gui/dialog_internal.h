// Helpers shared by the dialog's source files; not part of its interface.
#pragma once

#include <QString>

class QLineEdit;
class QMessageBox;
class QWidget;

namespace dialog_internal {

// A critical message box titled "ERROR" with an OK button; the caller shows it.
QMessageBox* makeErrorBox(const QString& message, QWidget* parent);

// Empties an entry field and overwrites the characters it held.
void clearField(QLineEdit* field);

}  // namespace dialog_internal
