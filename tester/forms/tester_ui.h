// TesterUi: the one way the tester asks the operator something modal or reaches the desktop.
// The window and the dialogs never open a message box, chooser, print dialog or context menu
// themselves, and never run a dialog's exec() directly: they go through a TesterUi. The
// application uses TesterUi::qt(); tests hand in a scripted one, so no test waits in a modal
// loop.
//
// Every call runs on the Qt main thread.
#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QAction;
class QDialog;
class QMenu;
class QPoint;
class QPrinter;
class QWidget;

class TesterUi {
public:
  virtual ~TesterUi() = default;

  // Qt's modal dialogs, the desktop's default applications and the system clipboard.
  static TesterUi& qt();

  // Message boxes with a single OK button.
  virtual void critical(QWidget* parent, const QString& title, const QString& text) = 0;
  virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
  // The button the operator pressed; Escape or closing the box answers the escape button
  // Qt picks among `buttons` (Cancel when offered).
  virtual QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                               QMessageBox::StandardButtons buttons) = 0;

  // A one-line text prompt prefilled with `text`; nothing when cancelled.
  virtual std::optional<QString> getText(QWidget* parent, const QString& title, const QString& label,
                                         const QString& text) = 0;
  // A choice among `items`, `current` preselected; nothing when cancelled.
  virtual std::optional<QString> getItem(QWidget* parent, const QString& title, const QString& label,
                                         const QStringList& items, int current, bool editable) = 0;

  // File and folder choosers: the chosen path, or an empty text when cancelled. `start` is the
  // folder or proposed file the chooser opens on.
  virtual QString getOpenFileName(QWidget* parent, const QString& caption, const QString& start,
                                  const QString& filter) = 0;
  virtual QString getSaveFileName(QWidget* parent, const QString& caption, const QString& start,
                                  const QString& filter) = 0;
  virtual QString getExistingDirectory(QWidget* parent, const QString& caption, const QString& start) = 0;

  // The print dialog, titled `title`, on a screen-resolution printer: the printer the operator
  // set up, or null when cancelled.
  virtual std::unique_ptr<QPrinter> choosePrinter(QWidget* parent, const QString& title) = 0;

  // Runs `dialog` modally and answers its result (QDialog::Accepted or Rejected).
  virtual int exec(QDialog& dialog) = 0;
  // Shows `menu` at a screen position; the entry chosen, or null when closed without a choice.
  virtual QAction* execMenu(QMenu& menu, const QPoint& globalPos) = 0;

  // Opens a local file with the desktop's application for it; false when none could be started.
  virtual bool openLocalFile(const QString& path) = 0;
  virtual void setClipboardText(const QString& text) = 0;
};
