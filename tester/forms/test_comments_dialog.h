// The operator's free-text comments on one test, edited as plain text and handed back
// unchanged (line breaks as "\n", nothing trimmed).
#pragma once

#include <QDialog>

#include "ui_test_comments_dialog.h"

class TestCommentsDialog : public QDialog {
  Q_OBJECT

public:
  explicit TestCommentsDialog(const QString& comments, QWidget* parent = nullptr, Qt::WindowFlags flags = {});

  QString getComments();

private:
  Ui_TestCommentsDialog ui;
};
