// The open batch to settle, one table row per batch, and the kind of settlement: a normal
// upload or a forced offline settlement.
#pragma once

#include <QDialog>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

#include "ui_settle_dialog.h"

class SettleDialog : public QDialog {
public:
  // One hash per batch; the keys "batch", "sub", "status", "trans" and "amount" fill the five
  // columns, a missing key an empty cell. The first row is selected. The dialog is modal over
  // `parent`.
  explicit SettleDialog(QList<QHash<QString, QString>> batches, QWidget* parent = nullptr);

  // The "Batch" and "Sub" cells of the selected row as they stand (cells are editable); the
  // pair ("-1", "-1") when no row is selected.
  QPair<QString, QString> getBatch();
  bool isForceSettle();

private:
  Ui_SettleDialog ui;
};
