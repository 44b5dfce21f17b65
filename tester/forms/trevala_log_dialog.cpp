/*
 * Fills the generated form from the constructor's arguments and reads it back field by field. The
 * log-level list goes through name_list's checkNamedRows and checkedRowNames, so setting and
 * reading agree on format.
 */
#include "tester/forms/trevala_log_dialog.h"

#include "tester/forms/name_list.h"

TrevalaLogDialog::TrevalaLogDialog(const QString& username, const QString& location, const QString& logLevel,
                                   QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags) {
  ui.setupUi(this);
  ui.tadmin_username->setText(username);
  ui.tadmin_location->setText(location);
  checkNamedRows(*ui.logLevel, logLevel);
}

QString TrevalaLogDialog::getUsername() { return ui.tadmin_username->text(); }
QString TrevalaLogDialog::getPassword() { return ui.tadmin_password->text(); }
QString TrevalaLogDialog::getLocation() { return ui.tadmin_location->text(); }
QString TrevalaLogDialog::getLogLevel() { return checkedRowNames(*ui.logLevel); }
