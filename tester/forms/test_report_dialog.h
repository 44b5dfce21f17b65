// The report on a set of tests of the open plan: the plan's title, then per test its verdict
// line and the operator's comments wrapped under it. Built once, shown as preformatted text the
// operator may edit, and saved as plain text through Save.
#pragma once

#include <QDialog>
#include <QList>
#include <QString>

#include "tester/forms/tester_ui.h"
#include "tester/tester_types.h"
#include "ui_test_report_dialog.h"

class QAbstractButton;

class TestReportDialog : public QDialog {
  Q_OBJECT

public:
  // `saveDir` is where the file chooser proposes "report.txt" (the home folder when empty);
  // the chooser and the error box go through `testerUi`.
  TestReportDialog(const QString& title, QList<testplan_test_t> tests, const QString& saveDir,
                   QWidget* parent = nullptr, Qt::WindowFlags flags = {}, TesterUi& testerUi = TesterUi::qt());

  // Lays out the report and puts it into the editor. Names and comments are shown as written:
  // they are escaped before they go inside the <pre> element.
  void genReport(const QString& title, QList<testplan_test_t> tests);
  // Asks for a file and writes the editor's plain text to it; "Could not save report" when it
  // cannot be opened or written.
  void doButtonSave();

private slots:
  void doButton(QAbstractButton* b);

private:
  void connectSignalsSlots();

  QString saveDir;
  Ui_TestReportDialog ui;
  TesterUi& testerUi;
};
