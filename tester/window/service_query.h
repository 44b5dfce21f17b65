// The window's own queries to the service, run on the calling (GUI) thread: one TLS connection
// each, one request, a wait in passes of 0.1 s that keeps the window's events flowing, and the
// comma-separated reply read row by row (the row rules of device_lists.h). Each fills the
// request globals from the form first. A failure gives exactly one message in `error` (the
// caller shows it) and an empty result.
//
// A wait ends with the reply, a lost connection, the workers' stop (the tester is quitting) or
// after `limitMs`: a silent service must not hold the window on its progress page for ever.
#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include "tester/tester_types.h"
#include "tester/window/request_building.h"

// The longest wait of a query for its reply: "Error: Unexpected disconnect: No reply from
// Vantrel" after it.
inline constexpr int kQueryLimitMs = 60000;

// A list action ("devicetypes", "seriallist", "bluetoothlist" ...), rows through addListRow. On a
// failure the globals are cleared.
KVSMap populateGetData(const ConnectionFields& form, RequestGlobals& globals, const QString& action,
                       const QString& keyColumn, const QString& valueColumn, const QString& extraColumn,
                       QString& error, int limitMs = kQueryLimitMs);

// "hidlist", rows through addHidRow (the devices' types into `deviceTypes` when given). On a
// failure the globals are cleared.
KVSMap populateGetHIDData(const ConnectionFields& form, RequestGlobals& globals, QString& error,
                          int limitMs = kQueryLimitMs, KVSMap* deviceTypes = nullptr);

// The payment server's open batches through the service's pass-through: one record per row,
// in reply order, with the keys "batch", "sub", "status", "trans" and "amount". "No open
// batches" when there are none. The globals stay as populateGlobals left them.
QList<QHash<QString, QString>> getBatchTotals(const ConnectionFields& form, RequestGlobals& globals, QString& error,
                                              int limitMs = kQueryLimitMs);
