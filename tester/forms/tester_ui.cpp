/*
 * Supplies the application's TesterUi. Each virtual call is forwarded to the matching Qt static
 * dialog, modal exec, desktop service or the clipboard, and every caller shares one instance.
 * Cancelling an input dialog becomes an empty optional. Cancelling the print dialog becomes a null
 * printer. File choosers pass Qt's empty path through unchanged.
 */
#include "tester/forms/tester_ui.h"

#include <QAction>
#include <QClipboard>
#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QGuiApplication>
#include <QInputDialog>
#include <QMenu>
#include <QPrintDialog>
#include <QPrinter>
#include <QUrl>

namespace {

class QtTesterUi final : public TesterUi {
public:
  void critical(QWidget* parent, const QString& title, const QString& text) override {
    QMessageBox::critical(parent, title, text, QMessageBox::Ok);
  }
  void information(QWidget* parent, const QString& title, const QString& text) override {
    QMessageBox::information(parent, title, text, QMessageBox::Ok);
  }
  QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                       QMessageBox::StandardButtons buttons) override {
    return QMessageBox::question(parent, title, text, buttons);
  }

  std::optional<QString> getText(QWidget* parent, const QString& title, const QString& label,
                                 const QString& text) override {
    // QInputDialog returns text whether the operator confirmed or cancelled. The ok flag is the
    // only way to tell a cancel from an accepted empty answer, so it alone decides between nullopt
    // and the text.
    bool ok = false;
    QString answer = QInputDialog::getText(parent, title, label, QLineEdit::Normal, text, &ok);
    if (!ok) return std::nullopt;
    return answer;
  }
  std::optional<QString> getItem(QWidget* parent, const QString& title, const QString& label,
                                 const QStringList& items, int current, bool editable) override {
    bool ok = false;
    QString answer = QInputDialog::getItem(parent, title, label, items, current, editable, &ok);
    if (!ok) return std::nullopt;
    return answer;
  }

  QString getOpenFileName(QWidget* parent, const QString& caption, const QString& start,
                          const QString& filter) override {
    return QFileDialog::getOpenFileName(parent, caption, start, filter);
  }
  QString getSaveFileName(QWidget* parent, const QString& caption, const QString& start,
                          const QString& filter) override {
    return QFileDialog::getSaveFileName(parent, caption, start, filter);
  }
  QString getExistingDirectory(QWidget* parent, const QString& caption, const QString& start) override {
    // The folder as the operator names it: a link to a folder stays the link.
    return QFileDialog::getExistingDirectory(parent, caption, start,
                                             QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
  }

  std::unique_ptr<QPrinter> choosePrinter(QWidget* parent, const QString& title) override {
    // The unique_ptr owns the printer and keeps it alive after the dialog is gone. On cancel the
    // printer is destroyed on return and the caller gets null.
    auto printer = std::make_unique<QPrinter>(QPrinter::ScreenResolution);
    QPrintDialog dialog(printer.get(), parent);
    dialog.setWindowTitle(title);
    if (dialog.exec() != QDialog::Accepted) return nullptr;
    return printer;
  }

  // Passes back whatever the dialog was ended with, for example QDialog::Accepted after accept().
  int exec(QDialog& dialog) override { return dialog.exec(); }
  QAction* execMenu(QMenu& menu, const QPoint& globalPos) override { return menu.exec(globalPos); }

  bool openLocalFile(const QString& path) override { return QDesktopServices::openUrl(QUrl::fromLocalFile(path)); }
  void setClipboardText(const QString& text) override { QGuiApplication::clipboard()->setText(text); }
};

}  // namespace

TesterUi& TesterUi::qt() {
  // This function-local static is built on the first call and destroyed at program exit.
  // QtTesterUi has no state of its own, so every caller sees the same behaviour.
  static QtTesterUi ui;
  return ui;
}
