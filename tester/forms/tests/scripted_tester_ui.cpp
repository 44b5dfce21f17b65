/*
 * Implements the scripted TesterUi. Each call first appends an Asked record, then takes the front
 * of the queue for its kind through take(). When that queue is empty it answers as if the operator
 * cancelled: nullopt, an empty string, a null pointer or Rejected. Dialogs are handed to a queued
 * DialogScript, which runs in place of a modal loop. Menus are answered by entry text, which
 * findEntry turns back into an action. The three file choosers share one queue through nextFile().
 */
#include "scripted_tester_ui.h"

#include <QAction>
#include <QMenu>
#include <QPrinter>

namespace {

template <typename T>
std::optional<T> take(std::deque<T>& queue) {
  if (queue.empty()) return std::nullopt;
  // The element is moved out before pop_front destroys it.
  T front = std::move(queue.front());
  queue.pop_front();
  return front;
}

// Depth first through submenus, as the operator sees the entries.
QAction* findEntry(const QMenu& menu, const QString& text) {
  for (QAction* action : menu.actions()) {
    // An entry that opens a submenu is never matched itself, only searched; so "Pass" can be
    // chosen but "Set Status" cannot, and with duplicate texts the first in depth-first order
    // wins.
    if (QMenu* sub = action->menu()) {
      if (QAction* found = findEntry(*sub, text)) return found;
    } else if (!action->isSeparator() && action->text() == text) {
      return action;
    }
  }
  // The comparison is exact and case-sensitive. Null also covers a menu with no matching leaf.
  return nullptr;
}

}  // namespace

ScriptedTesterUi::DialogScript ScriptedTesterUi::accepting(std::function<void(QDialog&)> fill) {
  // fill runs before accept(), so a dialog overriding accept() already sees the filled widgets. An
  // empty fill is skipped. Accepted is returned whatever accept() did.
  return [fill = std::move(fill)](QDialog& dialog) {
    if (fill) fill(dialog);
    dialog.accept();
    return static_cast<int>(QDialog::Accepted);
  };
}

ScriptedTesterUi::DialogScript ScriptedTesterUi::rejecting() {
  return [](QDialog& dialog) {
    dialog.reject();
    return static_cast<int>(QDialog::Rejected);
  };
}

void ScriptedTesterUi::critical(QWidget*, const QString& title, const QString& text) {
  asked.push_back({Kind::Critical, title, text, {}});
}

void ScriptedTesterUi::information(QWidget*, const QString& title, const QString& text) {
  asked.push_back({Kind::Information, title, text, {}});
}

QMessageBox::StandardButton ScriptedTesterUi::question(QWidget*, const QString& title, const QString& text,
                                                       QMessageBox::StandardButtons buttons) {
  asked.push_back({Kind::Question, title, text, {}});
  // A queued answer is returned even if it is not among `buttons`.
  if (auto answer = take(questionAnswers)) return *answer;
  // With nothing queued, the answer is Cancel when offered and NoButton otherwise.
  return buttons.testFlag(QMessageBox::Cancel) ? QMessageBox::Cancel : QMessageBox::NoButton;
}

std::optional<QString> ScriptedTesterUi::getText(QWidget*, const QString& title, const QString& label,
                                                 const QString& text) {
  asked.push_back({Kind::Text, title, label, text});
  // take() yields optional<optional<QString>>; value_or(nullopt) flattens it, so an empty queue
  // and a queued nullopt both read as cancelled.
  return take(textAnswers).value_or(std::nullopt);
}

std::optional<QString> ScriptedTesterUi::getItem(QWidget*, const QString& title, const QString& label,
                                                 const QStringList& items, int, bool) {
  // `current` and `editable` are not recorded or used.
  asked.push_back({Kind::Item, title, label, items.join(QLatin1Char('\n'))});
  return take(itemAnswers).value_or(std::nullopt);
}

QString ScriptedTesterUi::getOpenFileName(QWidget*, const QString& caption, const QString& start,
                                          const QString& filter) {
  asked.push_back({Kind::OpenFile, caption, start, filter});
  return nextFile();
}

QString ScriptedTesterUi::getSaveFileName(QWidget*, const QString& caption, const QString& start,
                                          const QString& filter) {
  asked.push_back({Kind::SaveFile, caption, start, filter});
  return nextFile();
}

QString ScriptedTesterUi::getExistingDirectory(QWidget*, const QString& caption, const QString& start) {
  asked.push_back({Kind::Directory, caption, start, {}});
  return nextFile();
}

std::unique_ptr<QPrinter> ScriptedTesterUi::choosePrinter(QWidget*, const QString& title) {
  asked.push_back({Kind::Print, title, {}, {}});
  // A missing answer counts as false. A true answer makes a fresh printer with nothing else set on
  // it.
  if (!take(printAnswers).value_or(false)) return nullptr;
  return std::make_unique<QPrinter>(QPrinter::ScreenResolution);
}

int ScriptedTesterUi::exec(QDialog& dialog) {
  // The record is pushed before the script runs, so it exists even when no script is queued.
  asked.push_back({Kind::Dialog, dialog.windowTitle(), dialog.objectName(), {}});
  std::optional<DialogScript> script = take(dialogScripts);
  const int result = script ? (*script)(dialog) : static_cast<int>(QDialog::Rejected);
  // The script's value overrides whatever accept() or reject() set, so dialog.result() always
  // equals the returned value.
  dialog.setResult(result);
  return result;
}

QAction* ScriptedTesterUi::execMenu(QMenu& menu, const QPoint&) {
  QStringList entries;
  // Only top-level entries are listed; a submenu appears by its title, e.g. "Edit Comments\nSet
  // Status".
  for (const QAction* action : menu.actions()) {
    if (!action->isSeparator()) entries << action->text();
  }
  asked.push_back({Kind::Menu, menu.title(), {}, entries.join(QLatin1Char('\n'))});
  const QString choice = take(menuAnswers).value_or(QString());
  // An empty choice returns null without searching.
  return choice.isEmpty() ? nullptr : findEntry(menu, choice);
}

bool ScriptedTesterUi::openLocalFile(const QString& path) {
  // Nothing is opened; the path is only recorded, and success is always reported.
  asked.push_back({Kind::OpenLocalFile, {}, path, {}});
  openedFiles.push_back(path);
  return true;
}

void ScriptedTesterUi::setClipboardText(const QString& text) {
  asked.push_back({Kind::Clipboard, {}, text, {}});
  clipboard = text;
}

QString ScriptedTesterUi::nextFile() { return take(fileAnswers).value_or(QString()); }
