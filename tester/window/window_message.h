// A message box the window shows: its kind, title and text. The file code decides what to say;
// the window only shows it.
#pragma once

#include <QString>

struct WindowMessage {
  enum class Kind { critical, information };

  Kind kind = Kind::critical;
  QString title;
  QString text;
};
