// The application's TesterUi: each question really opens Qt's modal dialog with the given
// texts, and hands back what the operator did in it. (Opening a file with the desktop's
// application is left out: it would start one.) Last, the scripted TesterUi the window tests use.
#include <QAction>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QGuiApplication>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "scripted_tester_ui.h"
#include "tester/forms/flags_dialog.h"
#include "tester/forms/tester_ui.h"
#include "tester/testing/qt_print.h"
#include "widget_helpers.h"

namespace {

// Each row scripts one press on the box and checks the title, text, icon and buttons it showed.
// critical() and information() return nothing, so their expected answer stays NoButton.
TEST(QtTesterUi, MessageBoxes) {
  TesterUi& ui = TesterUi::qt();
  enum class Press { Ok, Cancel, Escape };
  const struct {
    const char* what;
    QMessageBox::Icon icon;
    QMessageBox::StandardButtons buttons;
    Press press;
    QMessageBox::StandardButton answer;  // of a question
  } cases[] = {
      {"critical", QMessageBox::Critical, QMessageBox::Ok, Press::Ok, QMessageBox::NoButton},
      {"information", QMessageBox::Information, QMessageBox::Ok, Press::Escape, QMessageBox::NoButton},
      {"question ok", QMessageBox::Question, QMessageBox::Ok | QMessageBox::Cancel, Press::Ok, QMessageBox::Ok},
      {"question cancel", QMessageBox::Question, QMessageBox::Ok | QMessageBox::Cancel, Press::Cancel,
       QMessageBox::Cancel},
      {"question escape", QMessageBox::Question, QMessageBox::Ok | QMessageBox::Cancel, Press::Escape,
       QMessageBox::Cancel},
  };
  for (const auto& c : cases) {
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    // The hook is queued before the call because the call blocks inside the box's exec(); the
    // polling timer then fires from that inner event loop.
    onModal<QMessageBox>([&](QMessageBox* box) {
      title = box->windowTitle();
      text = box->text();
      icon = box->icon();
      buttons = box->standardButtons();
      // Escape goes to the focused child inside the box, as typed keys would. For a question
      // offering Cancel it must come back as Cancel, per the last row.
      if (c.press == Press::Escape) QTest::keyClick(keyTarget(box), Qt::Key_Escape);
      else box->button(c.press == Press::Ok ? QMessageBox::Ok : QMessageBox::Cancel)->click();
    });
    QMessageBox::StandardButton answer = QMessageBox::NoButton;
    // The icon column selects which method runs; every other row goes through question().
    if (c.icon == QMessageBox::Critical) ui.critical(nullptr, "Error", "No tests selected");
    else if (c.icon == QMessageBox::Information) ui.information(nullptr, "Error", "No tests selected");
    else answer = ui.question(nullptr, "Error", "No tests selected", c.buttons);
    EXPECT_EQ(title, "Error") << c.what;
    EXPECT_EQ(text, "No tests selected") << c.what;
    EXPECT_EQ(icon, c.icon) << c.what;
    EXPECT_EQ(buttons, c.buttons) << c.what;
    EXPECT_EQ(answer, c.answer) << c.what;
  }
}

TEST(QtTesterUi, TextAndItemPrompts) {
  TesterUi& ui = TesterUi::qt();
  QString label, prefilled;
  onModal<QInputDialog>([&](QInputDialog* d) {
    label = d->labelText();
    prefilled = d->textValue();
    d->setTextValue(" logo.png ");
    d->accept();
  });
  // The expected value keeps the spaces, so getText returns the typed text untrimmed.
  EXPECT_EQ(ui.getText(nullptr, "Enter Upload Location", "Filename on device", "logo.png"), " logo.png ");
  EXPECT_EQ(label, "Filename on device");
  EXPECT_EQ(prefilled, "logo.png");

  // Rejecting the input dialog must give nullopt, not an empty string.
  onModal<QInputDialog>([](QInputDialog* d) { d->reject(); });
  EXPECT_EQ(ui.getText(nullptr, "t", "l", "x"), std::nullopt);

  QStringList items;
  QString preselected;
  bool editable = true;
  onModal<QInputDialog>([&](QInputDialog* d) {
    items = d->comboBoxItems();
    preselected = d->textValue();
    editable = d->isComboBoxEditable();
    d->setTextValue("Device");
    d->accept();
  });
  // Index 0 must preselect "Printer", and editable false must make the combo box read-only.
  EXPECT_EQ(ui.getItem(nullptr, "Print to...", "Location:", {"Printer", "Device"}, 0, false), "Device");
  EXPECT_EQ(items, (QStringList{"Printer", "Device"}));
  EXPECT_EQ(preselected, "Printer");
  EXPECT_FALSE(editable);

  // Escape on the item prompt is a cancel and gives nullopt.
  onModal<QInputDialog>([](QInputDialog* d) { QTest::keyClick(keyTarget(d), Qt::Key_Escape); });
  EXPECT_EQ(ui.getItem(nullptr, "Print to...", "Location:", {"Printer", "Device"}, 0, false), std::nullopt);
}

TEST(QtTesterUi, FileChoosers) {
  TesterUi& ui = TesterUi::qt();
  // A real temporary directory lets the file dialog open in it and accept a path there.
  QTemporaryDir dir;
  const QString chosen = dir.filePath("plan.csv");

  QString caption, start;
  QFileDialog::AcceptMode mode = QFileDialog::AcceptOpen;
  onModal<QFileDialog>([&](QFileDialog* d) {
    caption = d->windowTitle();
    start = d->directory().absolutePath();
    mode = d->acceptMode();
    d->selectFile(chosen);
    static_cast<QDialog*>(d)->accept();  // QFileDialog's own accept() is protected
  });
  EXPECT_EQ(ui.getSaveFileName(nullptr, "Save Report", dir.filePath("report.txt"), "Text files (*.txt)"), chosen);
  EXPECT_EQ(caption, "Save Report");
  // The start path names a file, yet the dialog opens in that file's directory.
  EXPECT_EQ(start, dir.path());
  EXPECT_EQ(mode, QFileDialog::AcceptSave);

  QFileDialog::FileMode fileMode = QFileDialog::AnyFile;
  // getExistingDirectory must open the dialog in Directory mode; selecting the directory itself
  // returns its path.
  onModal<QFileDialog>([&](QFileDialog* d) {
    fileMode = d->fileMode();
    d->selectFile(dir.path());
    static_cast<QDialog*>(d)->accept();
  });
  EXPECT_EQ(ui.getExistingDirectory(nullptr, "Log Directory", dir.path()), dir.path());
  EXPECT_EQ(fileMode, QFileDialog::Directory);

  // A rejected open dialog returns an empty string.
  onModal<QFileDialog>([](QFileDialog* d) { d->reject(); });
  EXPECT_EQ(ui.getOpenFileName(nullptr, "Load Test Plan", dir.path(), ""), "");
}

TEST(QtTesterUi, PrintDialogCancelled) {
  QString title;
  // Only the cancel path is exercised, since accepting would need a real printer; the dialog's
  // title must be the one passed.
  onModal<QPrintDialog>([&](QPrintDialog* d) {
    title = d->windowTitle();
    d->reject();
  });
  EXPECT_EQ(TesterUi::qt().choosePrinter(nullptr, "Print Receipt"), nullptr);
  EXPECT_EQ(title, "Print Receipt");
}

TEST(QtTesterUi, MenuChoice) {
  QMenu menu;
  menu.addAction("Copy Comments to Clipboard");
  QAction* edit = menu.addAction("Edit Comments");
  // A context menu is a popup, not a modal window; exec() shows it before its loop runs.
  auto choose = [&menu](QAction* action) {
    // A zero-delay timer runs only once exec() has shown the popup and entered its loop, so the
    // menu is visible when clicked.
    QTimer::singleShot(0, &menu, [&menu, action] {
      EXPECT_TRUE(menu.isVisible());
      // Clicking the centre of the action's rectangle must make execMenu return that action;
      // Escape must return null.
      if (action) QTest::mouseClick(&menu, Qt::LeftButton, {}, menu.actionGeometry(action).center());
      else QTest::keyClick(&menu, Qt::Key_Escape);
    });
  };
  choose(edit);
  EXPECT_EQ(TesterUi::qt().execMenu(menu, QPoint(10, 10)), edit);
  choose(nullptr);
  EXPECT_EQ(TesterUi::qt().execMenu(menu, QPoint(10, 10)), nullptr);
}

TEST(QtTesterUi, Clipboard) {
  // This writes the real system clipboard and reads it back.
  TesterUi::qt().setClipboardText("line one two");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "line one two");
}

}  // namespace

namespace {

// The scripted TesterUi stands in for the one above in every window test: it must hand a
// dialog to the test before answering, and choose menu entries by their text.
TEST(ScriptedTesterUi, AnswersFromItsQueues) {
  ScriptedTesterUi ui;
  ui.dialogScripts.push_back(ScriptedTesterUi::accepting([](QDialog& d) {
    // Ticking row 4 must add CVV to the preset AVS, as the expectation below requires.
    child<QListWidget>(d, "flagsList")->item(4)->setCheckState(Qt::Checked);
  }));
  ui.dialogScripts.push_back(ScriptedTesterUi::rejecting());

  FlagsDialog accepted("AVS");
  EXPECT_EQ(ui.exec(accepted), QDialog::Accepted);
  EXPECT_EQ(accepted.getFlags(), "AVS|CVV");
  FlagsDialog rejected("AVS");
  EXPECT_EQ(ui.exec(rejected), QDialog::Rejected);
  FlagsDialog unscripted("AVS");
  // The queue is empty by now, so the dialog is rejected without running any script.
  EXPECT_EQ(ui.exec(unscripted), QDialog::Rejected);  // nothing left in the queue: cancelled
  // This checks that exec() stored the scripted result on the dialog itself.
  EXPECT_EQ(rejected.result(), QDialog::Rejected);

  QMenu menu;
  menu.addAction("Edit Comments");
  QMenu* status = menu.addMenu("Set Status");
  QAction* pass = status->addAction("Pass");
  // "Pass" is found inside the submenu. The empty string closes the menu without a choice.
  ui.menuAnswers = {"Pass", ""};
  EXPECT_EQ(ui.execMenu(menu, {}), pass);
  EXPECT_EQ(ui.execMenu(menu, {}), nullptr);

  // No question answer is queued and the buttons include Cancel, so Cancel comes back.
  EXPECT_EQ(ui.question(nullptr, "CONFIRM DELETION", "Proceed?", QMessageBox::Ok | QMessageBox::Cancel),
            QMessageBox::Cancel);
  using Kind = ScriptedTesterUi::Kind;
  // The menu entries are empty-titled because the top-level QMenu has no title, and the submenu is
  // listed by its title only.
  EXPECT_EQ(ui.asked, (std::vector<ScriptedTesterUi::Asked>{
                          {Kind::Dialog, "Flags", "FlagsDialog", {}},
                          {Kind::Dialog, "Flags", "FlagsDialog", {}},
                          {Kind::Dialog, "Flags", "FlagsDialog", {}},
                          {Kind::Menu, "", "", "Edit Comments\nSet Status"},
                          {Kind::Menu, "", "", "Edit Comments\nSet Status"},
                          {Kind::Question, "CONFIRM DELETION", "Proceed?", {}},
                      }));
}

}  // namespace
