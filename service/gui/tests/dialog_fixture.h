// A dialog per test, the fake service cleared, and look-ups of the form's widgets.
#pragma once

#include <QApplication>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QStackedWidget>
#include <QTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <vector>

#include "fake_service.h"
#include "service/gui/vantrel_gui_dialog.h"

// Readable failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

// Whether the field shows its whole text: the room QLineEdit draws its text in (the contents
// of its frame, less its text margins and its own two pixels a side) holds the text and the
// cursor after it.
inline ::testing::AssertionResult showsWholeText(const QLineEdit& e) {
  QStyleOptionFrame opt;
  opt.initFrom(&e);
  opt.rect = e.contentsRect();
  opt.lineWidth = e.hasFrame() ? e.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, &e) : 0;
  opt.state |= QStyle::State_Sunken;
  const QRect contents = e.style()->subElementRect(QStyle::SE_LineEditContents, &opt, &e).marginsRemoved(e.textMargins());
  const int room = contents.width() - 2 * 2;
  const int needed = e.fontMetrics().horizontalAdvance(e.displayText()) + 1;
  if (needed <= room) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << e.objectName().toStdString() << " shows " << room << " of the " << needed
                                       << " pixels of \"" << e.displayText().toStdString() << "\"";
}

class DialogTest : public ::testing::Test {
protected:
  void SetUp() override { clear_service_calls(); }
  void TearDown() override {
    dlg.reset();
    closeErrorBoxes();
    QApplication::processEvents();
  }

  VantrelGUIDialog& make(v_gui_mode_t mode = V_GUI_MODE_NORMAL) {
    dlg = std::make_unique<VantrelGUIDialog>(mode);
    return *dlg;
  }

  template <typename T = QWidget>
  T* w(const char* name) const {
    T* found = dlg->findChild<T*>(QLatin1StringView(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  QLineEdit* field(const char* name) const { return w<QLineEdit>(name); }
  QTimer* timer(const char* name) const { return w<QTimer>(name); }
  int page() const { return w<QStackedWidget>("stackedWidget")->currentIndex(); }

  // The standard buttons the button box holds, in its order.
  std::vector<QDialogButtonBox::StandardButton> buttons() const {
    std::vector<QDialogButtonBox::StandardButton> out;
    auto* box = w<QDialogButtonBox>("buttonBox");
    for (QAbstractButton* b : box->buttons()) out.push_back(box->standardButton(b));
    return out;
  }
  QPushButton* button(QDialogButtonBox::StandardButton which) const {
    return w<QDialogButtonBox>("buttonBox")->button(which);
  }

  static std::vector<QMessageBox*> openErrorBoxes() {
    std::vector<QMessageBox*> out;
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (auto* box = qobject_cast<QMessageBox*>(top); box && box->isVisible()) out.push_back(box);
    }
    return out;
  }
  static void closeErrorBoxes() {
    for (QMessageBox* box : openErrorBoxes()) box->done(QMessageBox::Ok);
  }

  std::unique_ptr<VantrelGUIDialog> dlg;
  int thunk = 0;  // its address is the thunk handed to the dialog
};
