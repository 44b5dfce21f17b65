/*
 * Runs the window's one-shot queries: the list actions (device types, serial, Bluetooth, HID
 * lists) and the batch totals through pass-through. Each public function first fills the globals
 * through populateGlobals and then hands its pairs and message texts to runQuery. runQuery drives
 * one Exchange, turns each way it can end into a message, checks that the reply is
 * comma-delimited, parses it, and feeds every row to a row reader through a CellReader. listQuery
 * adds the list-specific parts, and the row rules addListRow and addHidRow fill the result. The
 * list queries clear the globals on failure, but getBatchTotals leaves them as populated.
 */
#include "tester/window/service_query.h"

#include <array>
#include <functional>

#include "tester/window/device_lists.h"
#include "tester/window/trevala_link.h"

using namespace tester_link;

namespace {

// The three messages that differ between queries. The other endings have texts shared by all
// queries.
struct QueryTexts {
  QString sendFailed;
  QString notCsv;  // the reply's verbiage follows
  QString parseFailed;
};

using RowReader = std::function<void(const CellReader& cell, std::size_t row)>;

// The connection sequence shared by every query; the empty text on success.
QString runQuery(const RequestGlobals& globals, const Pairs& pairs, const QueryTexts& texts, int limitMs,
                 const RowReader& readRow) {
  Exchange exchange(globals.globalHost, globals.globalPort, Peer::service, pairs,
                    {.events = true, .monitorWaits = false, .limitMs = limitMs});
  K_CONN& conn = exchange.conn();
  const K_TRANS_ID id = exchange.id();
  // Every end is mapped: a connect error and a lost or stopped connection take their text from the
  // exchange, and a timeout gives a fixed message.
  switch (exchange.end()) {
    case Exchange::End::notConnected:
      return exchange.connectError();
    case Exchange::End::notSent:
      return texts.sendFailed;
    case Exchange::End::lost:
    case Exchange::End::stopped:
      return exchange.disconnectText();
    case Exchange::End::timedOut:
      return QStringLiteral("Error: Unexpected disconnect: No reply from Vantrel");
    case Exchange::End::reply:
      break;
  }
  // A non-CSV reply is reported with the reply's own verbiage after the query's text.
  if (!K_IsCommaDelimited(conn, id)) return texts.notCsv + responseParam(conn, id, QStringLiteral("verbiage"));
  if (!K_ParseCommaDelimited(conn, id)) return texts.parseFailed;
  // The reader captures the connection by reference, so it is valid only while runQuery is
  // running. The column name is converted to wire bytes, and the cell is converted back.
  const CellReader cell = [&conn, id](const QString& column, std::size_t row) {
    const QByteArray name = toWire(column);
    return fromWire(K_GetCell(conn, id, {name.constData(), static_cast<std::size_t>(name.size())}, row));
  };
  const std::size_t rows = K_NumRows(conn, id);
  // A reply with zero rows still succeeds, with no row read; callers decide whether that is an
  // error.
  for (std::size_t row = 0; row < rows; ++row) readRow(cell, row);
  return {};
}

// The shared secret is sent only when set, unlike in getBatchTotals.
Pairs listPairs(const QString& action, const QString& sharedSecret) {
  Pairs pairs{{QStringLiteral("v_action"), action}};
  if (!sharedSecret.isEmpty()) pairs.append({QStringLiteral("v_sharedsecret"), sharedSecret});
  return pairs;
}

// For example, "hidlist" gives "Error: Failed to send hidlist to Vantrel".
QueryTexts listTexts(const QString& action) {
  return {QStringLiteral("Error: Failed to send %1 to Vantrel").arg(action),
          QStringLiteral("Error: %1 was not returned as CSV:\n\n").arg(action),
          QStringLiteral("Error: Could not parse %1 CSV").arg(action)};
}

KVSMap listQuery(const ConnectionFields& form, RequestGlobals& globals, const QString& action, int limitMs,
                 QString& error, const std::function<void(const CellReader&, std::size_t, KVSMap&)>& rowRule) {
  // Cleared first because success is judged by `error` being empty below.
  error.clear();
  const QString sharedSecret = form.vantrelSharedSecret;
  // On this failure populateGlobals has already cleared the globals and set `error`.
  if (!populateGlobals(form, globals, error)) return {};
  KVSMap result;
  error = runQuery(globals, listPairs(action, sharedSecret), listTexts(action), limitMs,
                   [&](const CellReader& cell, std::size_t row) { rowRule(cell, row, result); });
  if (error.isEmpty()) return result;
  // Any query failure also clears the globals, so callers do not keep a host and port that led
  // nowhere.
  globals.clear();
  return {};
}

}  // namespace

KVSMap populateGetData(const ConnectionFields& form, RequestGlobals& globals, const QString& action,
                       const QString& keyColumn, const QString& valueColumn, const QString& extraColumn,
                       QString& error, int limitMs) {
  return listQuery(form, globals, action, limitMs, error, [&](const CellReader& cell, std::size_t row, KVSMap& result) {
    addListRow(result, cell, row, keyColumn, valueColumn, extraColumn);
  });
}

KVSMap populateGetHIDData(const ConnectionFields& form, RequestGlobals& globals, QString& error, int limitMs,
                          KVSMap* deviceTypes) {
  KVSMap types;
  KVSMap result = listQuery(form, globals, QStringLiteral("hidlist"), limitMs, error,
                            [&](const CellReader& cell, std::size_t row, KVSMap& rows) {
                              addHidRow(rows, cell, row, &types);
                            });
  // Types gathered from a failed query are dropped: `deviceTypes` is emptied rather than left as
  // it was.
  if (deviceTypes) *deviceTypes = error.isEmpty() ? types : KVSMap();
  return result;
}

QList<QHash<QString, QString>> getBatchTotals(const ConnectionFields& form, RequestGlobals& globals, QString& error,
                                              int limitMs) {
  error.clear();
  if (!populateGlobals(form, globals, error)) return {};
  // Sent in this order, the shared secret even when empty.
  const Pairs pairs{{QStringLiteral("v_action"), QStringLiteral("passthrough")},
                    {QStringLiteral("v_sharedsecret"), globals.globalSharedSecret},
                    {QStringLiteral("action"), QStringLiteral("admin")},
                    {QStringLiteral("admin"), QStringLiteral("bt")},
                    {QStringLiteral("username"), globals.globalUsername},
                    {QStringLiteral("password"), globals.globalPassword}};
  struct Column {
    const char* record;
    const char* reply;
  };
  // Each record key is paired with the reply column it is read from, for example "batch" from
  // "batchnum".
  static constexpr std::array<Column, 5> kColumns{{{"batch", "batchnum"},
                                                   {"sub", "sub"},
                                                   {"status", "status"},
                                                   {"trans", "totaltransnum"},
                                                   {"amount", "totaltransamount"}}};
  QList<QHash<QString, QString>> batches;
  error = runQuery(globals, pairs,
                   {QStringLiteral("Error: Failed to send get batch total"),
                    QStringLiteral("Error: Batch totals was not returned as CSV:\n\n"),
                    QStringLiteral("Error: Could not parse batch totals CSV")},
                   limitMs, [&](const CellReader& cell, std::size_t row) {
                     QHash<QString, QString> record;
                     for (const auto& column : kColumns) {
                       record.insert(QLatin1String(column.record), cell(QLatin1String(column.reply), row));
                     }
                     batches.append(record);
                   });
  // A successful reply with no rows is turned into a failure.
  if (error.isEmpty() && batches.isEmpty()) error = QStringLiteral("No open batches");
  // Rows read before a failure are discarded.
  return error.isEmpty() ? batches : QList<QHash<QString, QString>>();
}
