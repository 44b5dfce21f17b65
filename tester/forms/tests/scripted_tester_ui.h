// A TesterUi for tests: it shows nothing, records every question asked, and answers from
// queues the test fills beforehand. An empty queue answers "cancelled" (a message box its
// escape button), so a test that forgot an answer fails on its expectations, never hangs.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "tester/forms/tester_ui.h"

class ScriptedTesterUi : public TesterUi {
public:
  enum class Kind { Critical, Information, Question, Text, Item, OpenFile, SaveFile, Directory, Print, Dialog,
                    Menu, OpenLocalFile, Clipboard };

  // One question as asked. `title` is the title or caption (a dialog's window title);
  // `text` the message, label, start path, file, clipboard text or a dialog's object name;
  // `detail` the filter, prefilled text, or the items or menu entries joined with "\n".
  struct Asked {
    Kind kind;
    QString title;
    QString text;
    QString detail;
    bool operator==(const Asked&) const = default;
  };

  // Runs in place of the modal loop: may read and set the dialog's widgets or click its
  // buttons, and answers the result exec() returns.
  using DialogScript = std::function<int(QDialog&)>;

  std::vector<Asked> asked;

  std::deque<QMessageBox::StandardButton> questionAnswers;
  std::deque<std::optional<QString>> textAnswers;
  std::deque<std::optional<QString>> itemAnswers;
  std::deque<QString> fileAnswers;  // open, save and folder choosers alike; empty: cancelled
  std::deque<bool> printAnswers;
  std::deque<DialogScript> dialogScripts;
  std::deque<QString> menuAnswers;  // the text of the entry chosen; empty: closed without one

  std::vector<QString> openedFiles;
  QString clipboard;

  // Scripts for the common cases: accept or reject at once, or fill the widgets first.
  static DialogScript accepting(std::function<void(QDialog&)> fill = {});
  static DialogScript rejecting();

  void critical(QWidget* parent, const QString& title, const QString& text) override;
  void information(QWidget* parent, const QString& title, const QString& text) override;
  QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                       QMessageBox::StandardButtons buttons) override;
  std::optional<QString> getText(QWidget* parent, const QString& title, const QString& label,
                                 const QString& text) override;
  std::optional<QString> getItem(QWidget* parent, const QString& title, const QString& label,
                                 const QStringList& items, int current, bool editable) override;
  QString getOpenFileName(QWidget* parent, const QString& caption, const QString& start,
                          const QString& filter) override;
  QString getSaveFileName(QWidget* parent, const QString& caption, const QString& start,
                          const QString& filter) override;
  QString getExistingDirectory(QWidget* parent, const QString& caption, const QString& start) override;
  std::unique_ptr<QPrinter> choosePrinter(QWidget* parent, const QString& title) override;
  int exec(QDialog& dialog) override;
  QAction* execMenu(QMenu& menu, const QPoint& globalPos) override;
  bool openLocalFile(const QString& path) override;
  void setClipboardText(const QString& text) override;

private:
  QString nextFile();
};
