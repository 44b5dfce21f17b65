#include "tester/forms/settle_dialog.h"

#include <QHeaderView>

#include <array>

namespace {

// The hash key shown in each column, in column order.
constexpr std::array<const char*, 5> kColumnKeys{"batch", "sub", "status", "trans", "amount"};

QString cellText(const QTableWidget& table, int row, int column) {
  const QTableWidgetItem* item = table.item(row, column);
  return item ? item->text() : QString();
}

}  // namespace

SettleDialog::SettleDialog(QList<QHash<QString, QString>> batches, QWidget* parent) : QDialog(parent) {
  ui.setupUi(this);
  QTableWidget& table = *ui.settleTable;
  // Each column as wide as its cells, the last filling the rest.
  table.horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  table.setRowCount(static_cast<int>(batches.size()));
  for (int row = 0; row < batches.size(); ++row) {
    const QHash<QString, QString>& batch = batches.at(row);
    for (int column = 0; column < static_cast<int>(kColumnKeys.size()); ++column) {
      table.setItem(row, column, new QTableWidgetItem(batch.value(QLatin1String(kColumnKeys[column]))));
    }
  }
  // The first batch is chosen as the dialog opens, as the frame around its first cell shows:
  // OK at once settles it.
  if (table.rowCount() > 0) table.selectRow(0);
}

QPair<QString, QString> SettleDialog::getBatch() {
  const QList<QTableWidgetItem*> selected = ui.settleTable->selectedItems();
  if (selected.isEmpty()) return {QStringLiteral("-1"), QStringLiteral("-1")};
  const int row = selected.first()->row();
  return {cellText(*ui.settleTable, row, 0), cellText(*ui.settleTable, row, 1)};
}

bool SettleDialog::isForceSettle() { return ui.forceSettle->isChecked(); }
