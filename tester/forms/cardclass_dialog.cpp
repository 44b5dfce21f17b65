/*
 * A selector for one card class from a fixed list. The constructor selects the given class, and
 * getCardclass reads the selection back as upper-case text, or empty for none.
 */
#include "tester/forms/cardclass_dialog.h"

CardclassDialog::CardclassDialog(const QString& cardclass, QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags) {
  ui.setupUi(this);
  setCardclass(cardclass);
}

void CardclassDialog::setCardclass(const QString& cardclass) {
  QListWidget& list = *ui.cardclassList;
  for (int row = 0; row < list.count(); ++row) {
    // Only the first row that matches counts; other rows keep any selection they already have.
    if (list.item(row)->text().compare(cardclass, Qt::CaseInsensitive) == 0) {
      list.item(row)->setSelected(true);
      return;
    }
  }
  // Row 0 is the fallback when nothing matches.
  list.item(0)->setSelected(true);
}

QString CardclassDialog::getCardclass() {
  const QList<QListWidgetItem*> selected = ui.cardclassList->selectedItems();
  if (selected.isEmpty()) return {};
  const QString text = selected.first()->text();
  // "none" in any case becomes empty; any other class is returned in upper case.
  if (text.compare(QLatin1String("none"), Qt::CaseInsensitive) == 0) return {};
  return text.toUpper();
}
