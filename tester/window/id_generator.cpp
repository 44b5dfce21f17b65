/*
 * Draws ids from Qt's global random generator and keeps each number's low 31 bits, so 0xFFFFFFFF
 * gives 2147483647.
 */
#include "tester/window/id_generator.h"

#include <QRandomGenerator>

const IdSource& systemIdSource() {
  static const IdSource source = [] { return QRandomGenerator::global()->generate(); };
  return source;
}

QString nextIdText(const IdSource& ids) { return QString::number(ids() & 0x7FFFFFFFu); }
