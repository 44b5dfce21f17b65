/*
 * A check list of flags: the name_list helpers read the given "|"-joined text into ticks and turn
 * the ticks back into text.
 */
#include "tester/forms/flags_dialog.h"

#include "tester/forms/name_list.h"

FlagsDialog::FlagsDialog(const QString& flags, QWidget* parent, Qt::WindowFlags windowFlags)
    : QDialog(parent, windowFlags) {
  ui.setupUi(this);
  setFlags(flags);
}

void FlagsDialog::setFlags(const QString& flags) { checkNamedRows(*ui.flagsList, flags); }

QString FlagsDialog::getFlags() { return checkedRowNames(*ui.flagsList); }
