/*
 * Two helpers that map between a "|"-joined name text and the ticked rows of a list widget.
 */
#include "tester/forms/name_list.h"

#include <QListWidget>
#include <QStringList>

void checkNamedRows(QListWidget& list, const QString& names) {
  const int rows = list.count();
  // KeepEmptyParts lets "A||B" yield an empty part; it matches no row, so it ticks nothing.
  for (const QString& part : names.split(QLatin1Char('|'), Qt::KeepEmptyParts)) {
    for (int row = 0; row < rows; ++row) {
      QListWidgetItem* item = list.item(row);
      if (item->text().compare(part, Qt::CaseInsensitive) == 0) {
        item->setCheckState(Qt::Checked);
        // Stops at the first matching row, so a duplicate row text is never ticked.
        break;
      }
    }
  }
}

QString checkedRowNames(const QListWidget& list) {
  QStringList names;
  for (int row = 0; row < list.count(); ++row) {
    const QListWidgetItem* item = list.item(row);
    if (item->checkState() == Qt::Checked) names << item->text();
  }
  return names.join(QLatin1Char('|'));
}
