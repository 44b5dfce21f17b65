// The window's own queries to the service, run on the calling (GUI) thread: one TLS connection
// each, one request, a wait in passes of 0.1 s that keeps the window's events flowing, and the
// comma-separated reply read row by row. Each fills the request globals from the form first.
// A failure gives exactly one message in `error` (the caller shows it) and an empty result.
#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include "tester/tester_types.h"
#include "tester/window/request_building.h"

// A list action ("devicetypes", "seriallist", "bluetoothlist" ...): per row, the key column's
// cell maps to the value column's cell, followed by "," and the extra column's cell when an
// extra column is named and that cell is not empty. A later row with the same key wins. On a
// failure the globals are cleared.
KVSMap populateGetData(const ConnectionFields& form, RequestGlobals& globals, const QString& action,
                       const QString& keyColumn, const QString& valueColumn, const QString& extraColumn,
                       QString& error);

// "hidlist": "<manufacturer> - <product> (<serialnum>)" maps to the serial number; without a
// serial number "<manufacturer> - <product>" maps to "None". On a failure the globals are
// cleared.
KVSMap populateGetHIDData(const ConnectionFields& form, RequestGlobals& globals, QString& error);

// The payment server's open batches through the service's pass-through: one record per row,
// in reply order, with the keys "batch", "sub", "status", "trans" and "amount". "No open
// batches" when there are none. The globals stay as populateGlobals left them.
QList<QHash<QString, QString>> getBatchTotals(const ConnectionFields& form, RequestGlobals& globals, QString& error);
