/*
 * Seeds a plain-text editor with one test's comments and hands back whatever text the operator
 * leaves in it.
 */
#include "tester/forms/test_comments_dialog.h"

TestCommentsDialog::TestCommentsDialog(const QString& comments, QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags) {
  ui.setupUi(this);
  ui.commentsEdit->setPlainText(comments);
}

QString TestCommentsDialog::getComments() { return ui.commentsEdit->toPlainText(); }
