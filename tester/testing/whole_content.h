// Checks that a widget shows all it holds: a line edit its whole text, a combo box each item, a
// table each column inside its viewport and wide enough for its cells and header. Failures say
// what was cut and by how much.
#pragma once

#include <gtest/gtest.h>

#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
#include <QTableView>

#include <algorithm>
#include <initializer_list>
#include <string>

// The room QLineEdit draws its text in (the contents of its frame, less its text margins and its
// own two pixels a side) holds the text and the cursor after it.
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

// A combo box: each item, made current, shows whole in its field (an editable box's line edit,
// else the box's own text area). The open list is at least as wide as the box and its items
// have more room than the field (no arrow), so that holds for the list too. The current item
// is the same afterwards.
inline ::testing::AssertionResult showsEveryItem(QComboBox& box) {
  const int current = box.currentIndex();
  const QString typed = box.currentText();
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  for (int i = 0; i < box.count() && result; ++i) {
    box.setCurrentIndex(i);
    if (box.lineEdit()) {
      result = showsWholeText(*box.lineEdit());
    } else {
      QStyleOptionComboBox opt;
      opt.initFrom(&box);
      opt.editable = false;
      opt.frame = box.hasFrame();
      opt.currentText = box.currentText();
      const int room = box.style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, &box).width();
      const int needed = box.fontMetrics().horizontalAdvance(box.currentText());
      if (needed > room) {
        result = ::testing::AssertionFailure() << "shows " << room << " of the " << needed << " pixels of \""
                                               << box.currentText().toStdString() << "\"";
      }
    }
  }
  box.setCurrentIndex(current);
  if (box.lineEdit()) box.lineEdit()->setText(typed);
  if (!result) return result << " in " << box.objectName().toStdString();
  return result;
}

// Every column lies inside the viewport and is as wide as its header and its cells; those of
// `eliding` (long texts the cells elide and their tooltips show whole) as wide as their header.
inline ::testing::AssertionResult showsEveryColumn(const QTableView& table, std::initializer_list<int> eliding = {}) {
  const QHeaderView& header = *table.horizontalHeader();
  const int room = table.viewport()->width();
  const int last = header.count() - 1;
  for (int c = 0; c <= last; ++c) {
    const std::string name = table.objectName().toStdString() + " column " + std::to_string(c);
    const int right = table.columnViewportPosition(c) + table.columnWidth(c);
    if (table.columnViewportPosition(c) < 0 || right > room) {
      return ::testing::AssertionFailure() << name << " ends at " << right << " of a viewport " << room << " wide";
    }
    // QTableView keeps its own override protected; the view's public one reaches it.
    const QAbstractItemView& view = table;
    const bool elides = std::find(eliding.begin(), eliding.end(), c) != eliding.end();
    const int cells = elides ? 0 : view.sizeHintForColumn(c);
    const int needed = std::max(cells, header.sectionSizeHint(c));
    if (table.columnWidth(c) < needed) {
      return ::testing::AssertionFailure() << name << " is " << table.columnWidth(c) << " wide of the " << needed
                                           << " its contents need";
    }
  }
  return ::testing::AssertionSuccess();
}
