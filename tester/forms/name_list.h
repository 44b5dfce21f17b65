// A set of names kept in one "|"-joined text (device flags, payment-server log levels), shown
// as the check boxes of a list's rows.
#pragma once

#include <QString>

class QListWidget;

// Ticks, for each "|"-separated part of `names`, the first row whose text equals the part
// without regard to case. Parts are not trimmed, so an empty part, a part with blanks around a
// name and any unknown name tick nothing; no row is ever unticked.
void checkNamedRows(QListWidget& list, const QString& names);

// The texts of the ticked rows in row order, joined with "|"; empty when none is ticked.
QString checkedRowNames(const QListWidget& list);
