// The common-action presets and the key/value table with its dialogs, and the flags and card
// class fields with theirs.
#include <QTableWidget>

#include "tester/forms/cardclass_dialog.h"
#include "tester/forms/flags_dialog.h"
#include "tester/forms/kv_dialog.h"
#include "tester/window/vantrel_tester.h"

// Amount is the last amount sent. v_id and ordernum share one fresh number, as fillPreset gives
// every number row the same text.
void VantrelTester::fillSale() {
  using enum PresetRow::From;
  fillPreset("txnrequest", {{"action", literal, "sale"}, {"amount", amount}, {"v_id", number}, {"ordernum", number},
                            {"laneid", literal, "1"}, {"nsf", literal, "yes"}});
}

void VantrelTester::fillPreauth() {
  using enum PresetRow::From;
  fillPreset("txnrequest", {{"action", literal, "preauth"}, {"amount", amount}, {"v_id", number}, {"ordernum", number},
                            {"laneid", literal, "1"}, {"nsf", literal, "yes"}});
}

void VantrelTester::fillReturn() {
  using enum PresetRow::From;
  fillPreset("txnrequest", {{"action", literal, "return"}, {"amount", amount}, {"v_id", number}, {"ordernum", number}});
}

// The start carries no amount; fillQuickSaleFinish asks for one and reuses sendState.startId as
// the v_id.
void VantrelTester::fillQuickSaleStart() {
  using enum PresetRow::From;
  fillPreset("txnstart", {{"action", literal, "sale"}, {"v_id", number}, {"ordernum", number}, {"laneid", literal, "1"},
                          {"nsf", literal, "yes"}});
}

void VantrelTester::fillVoid() {
  using enum PresetRow::From;
  // lastTtid is set in setResult only from an auth result sent outside a test plan; it stays empty
  // until then.
  fillPreset("passthrough", {{"action", literal, "void"}, {"ttid", ttid}});
}

void VantrelTester::fillReversal() {
  using enum PresetRow::From;
  fillPreset("passthrough", {{"action", literal, "reversal"}, {"ttid", ttid}});
}

void VantrelTester::fillPreauthcomplete() {
  using enum PresetRow::From;
  fillPreset("passthrough", {{"action", literal, "force"}, {"ttid", ttid}});
}

void VantrelTester::fillQuickSaleFinish() {
  // Ignored while a query waits, like fillPreset.
  if (queryRunning) return;
  const std::optional<QString> amount = testerUi.getText(this, tr("Enter Amount"), tr("Amount"), QString());
  // Cancelled or left empty: the action and the table stay as they are.
  if (!amount || amount->isEmpty()) return;
  selectAction(QStringLiteral("txnfinish"));
  fillKVSTable({{QStringLiteral("amount"), *amount}, {QStringLiteral("v_id"), sendState.startId}});
}

// Rows are filled in the order given, and the action's table is then replaced by them.
void VantrelTester::fillPreset(const char* action, std::initializer_list<PresetRow> rows) {
  if (queryRunning) return;
  // One number per press, for the v_id and the ordernum alike.
  QString number;
  QList<QPair<QString, QString>> filled;
  for (const PresetRow& row : rows) {
    QString value;
    switch (row.from) {
      case PresetRow::literal: value = QLatin1String(row.value); break;
      case PresetRow::amount: value = sendState.lastAmount; break;
      case PresetRow::ttid: value = lastTtid; break;
      // nextIdText is called lazily, at most once per press, and not at all for presets without
      // number rows. So a sale's v_id and ordernum are the same text.
      case PresetRow::number:
        if (number.isEmpty()) number = nextIdText(ids);
        value = number;
        break;
    }
    filled.append({QLatin1String(row.key), value});
  }
  selectAction(QLatin1String(action));
  fillKVSTable(filled);
}

void VantrelTester::selectAction(const QString& action) {
  // No such item leaves the list without a current one.
  ui.vantrelAction->setCurrentIndex(ui.vantrelAction->findText(action, Qt::MatchExactly | Qt::MatchCaseSensitive));
}

// Replaces the table; nothing of the rows before survives.
void VantrelTester::fillKVSTable(const QList<QPair<QString, QString>>& rows) {
  KVSClear();
  for (const auto& [key, value] : rows) KVSInsert(key, value);
}

// Appends at the end without checking for an existing key, so duplicate keys can stand side by
// side.
void VantrelTester::KVSInsert(const QString& key, const QString& value) {
  QTableWidget& table = *ui.kvsTable;
  const int row = table.rowCount();
  table.insertRow(row);
  table.setItem(row, 0, new QTableWidgetItem(key));
  table.setItem(row, 1, new QTableWidgetItem(value));
}

void VantrelTester::KVSClear() {
  // Rows are removed from the last one up, so the index of each row still to go stays valid.
  for (int row = ui.kvsTable->rowCount() - 1; row >= 0; --row) ui.kvsTable->removeRow(row);
}

void VantrelTester::testPlanClear() {
  // testPlanTests is keyed by row, so it is emptied together with the rows.
  for (int row = ui.testPlanTable->rowCount() - 1; row >= 0; --row) ui.testPlanTable->removeRow(row);
  testPlanTests.clear();
}

void VantrelTester::KVSAdd() {
  KVDialog dialog(QString(), QString(), this);
  // Cancel adds nothing; an accepted pair is appended as it stands.
  if (testerUi.exec(dialog) == QDialog::Accepted) KVSInsert(dialog.key(), dialog.value());
}

void VantrelTester::KVSEdit() {
  const QList<QTableWidgetItem*> selected = ui.kvsTable->selectedItems();
  if (selected.isEmpty()) return;
  // With several cells selected, only the row of the first selected item is edited.
  const int row = selected.first()->row();
  QTableWidgetItem* key = ui.kvsTable->item(row, 0);
  QTableWidgetItem* value = ui.kvsTable->item(row, 1);
  KVDialog dialog(key ? key->text() : QString(), value ? value->text() : QString(), this);
  if (testerUi.exec(dialog) != QDialog::Accepted) return;
  // Every row holds both items (KVSInsert makes them); a row typed in by hand may not.
  if (!key) ui.kvsTable->setItem(row, 0, key = new QTableWidgetItem);
  if (!value) ui.kvsTable->setItem(row, 1, value = new QTableWidgetItem);
  key->setText(dialog.key());
  value->setText(dialog.value());
}

void VantrelTester::KVSRemove() {
  const QList<QTableWidgetItem*> selected = ui.kvsTable->selectedItems();
  // Only one row goes, that of the first selected item.
  if (!selected.isEmpty()) ui.kvsTable->removeRow(selected.first()->row());
}

// Edit is usable only while some cell is selected.
void VantrelTester::KVSSetEditable() { ui.kvsEdit->setEnabled(!ui.kvsTable->selectedItems().isEmpty()); }

void VantrelTester::FlagsEdit() {
  FlagsDialog dialog(ui.vantrelFlags->text(), this);
  // Cancel leaves the field untouched; the same holds in CardclassEdit.
  if (testerUi.exec(dialog) == QDialog::Accepted) ui.vantrelFlags->setText(dialog.getFlags());
}

void VantrelTester::CardclassEdit() {
  CardclassDialog dialog(ui.vantrelCardclass->text(), this);
  if (testerUi.exec(dialog) == QDialog::Accepted) ui.vantrelCardclass->setText(dialog.getCardclass());
}
