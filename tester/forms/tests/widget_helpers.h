// Reaching a dialog's widgets by object name, and acting on a modal window from inside the
// event loop its exec() runs.
#pragma once

#include <QApplication>
#include <QListWidget>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

template <typename T = QWidget>
T* child(const QWidget& parent, const char* name) {
  T* found = parent.findChild<T*>(QLatin1StringView(name));
  EXPECT_NE(found, nullptr) << name;
  return found;
}

// The rows of a check list whose box is ticked, by text.
inline QStringList checkedTexts(const QListWidget& list) {
  QStringList out;
  for (int row = 0; row < list.count(); ++row) {
    if (list.item(row)->checkState() == Qt::Checked) out << list.item(row)->text();
  }
  return out;
}

// Runs `act` once the active modal window is a T, polling from whatever event loop runs; gives
// up after about 20 s so that a modal that never opens cannot act on a later test.
template <typename T>
void onModal(std::function<void(T*)> act) {
  auto* timer = new QTimer;
  auto ticks = std::make_shared<int>(0);
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, [timer, ticks, act = std::move(act)] {
    auto* modal = qobject_cast<T*>(QApplication::activeModalWidget());
    if (!modal && ++*ticks < 4000) return;
    timer->stop();
    timer->deleteLater();
    if (modal) act(modal);
  });
  timer->start();
}

// Where a key typed now would go: the focused widget when it is inside `window`, else the window.
inline QWidget* keyTarget(QWidget* window) {
  QWidget* focus = QApplication::focusWidget();
  return focus && window->isAncestorOf(focus) ? focus : window;
}
