// The numbers behind generated v_id and ordernum values: non-negative 31-bit integers.
#pragma once

#include <QString>
#include <QtGlobal>

#include <functional>

using IdSource = std::function<quint32()>;

// The process-wide generator, seeded once from the system's entropy, so that a restarted
// tester never repeats the ids of a run whose records the service may still hold.
const IdSource& systemIdSource();

// The decimal text of the next number, 0 to 2147483647.
QString nextIdText(const IdSource& ids);
