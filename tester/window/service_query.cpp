#include "tester/window/service_query.h"

#include <array>
#include <functional>

#include "tester/window/trevala_link.h"

using namespace tester_link;

namespace {

struct QueryTexts {
  QString sendFailed;
  QString notCsv;  // the reply's verbiage follows
  QString parseFailed;
};

using RowReader = std::function<void(K_CONN& conn, K_TRANS_ID id, std::size_t row)>;

QString cell(K_CONN& conn, K_TRANS_ID id, const QString& column, std::size_t row) {
  const QByteArray name = toWire(column);
  return fromWire(K_GetCell(conn, id, {name.constData(), static_cast<std::size_t>(name.size())}, row));
}

// The connection sequence shared by every query; the empty text on success.
QString runQuery(const RequestGlobals& globals, const Pairs& pairs, const QueryTexts& texts, const RowReader& readRow) {
  Exchange exchange(globals.globalHost, globals.globalPort, Peer::service, pairs, {.events = true, .monitorWaits = false});
  K_CONN& conn = exchange.conn();
  const K_TRANS_ID id = exchange.id();
  switch (exchange.end()) {
    case Exchange::End::notConnected:
      return exchange.connectError();
    case Exchange::End::notSent:
      return texts.sendFailed;
    case Exchange::End::lost:
    case Exchange::End::stopped:
      return exchange.disconnectText();
    case Exchange::End::reply:
      break;
  }
  if (!K_IsCommaDelimited(conn, id)) return texts.notCsv + responseParam(conn, id, QStringLiteral("verbiage"));
  if (!K_ParseCommaDelimited(conn, id)) return texts.parseFailed;
  const std::size_t rows = K_NumRows(conn, id);
  for (std::size_t row = 0; row < rows; ++row) readRow(conn, id, row);
  return {};
}

Pairs listPairs(const QString& action, const QString& sharedSecret) {
  Pairs pairs{{QStringLiteral("v_action"), action}};
  if (!sharedSecret.isEmpty()) pairs.append({QStringLiteral("v_sharedsecret"), sharedSecret});
  return pairs;
}

QueryTexts listTexts(const QString& action) {
  return {QStringLiteral("Error: Failed to send %1 to Vantrel").arg(action),
          QStringLiteral("Error: %1 was not returned as CSV:\n\n").arg(action),
          QStringLiteral("Error: Could not parse %1 CSV").arg(action)};
}

KVSMap listQuery(const ConnectionFields& form, RequestGlobals& globals, const QString& action, QString& error,
                 const std::function<void(K_CONN&, K_TRANS_ID, std::size_t, KVSMap&)>& rowRule) {
  error.clear();
  const QString sharedSecret = form.vantrelSharedSecret;
  if (!populateGlobals(form, globals, error)) return {};
  KVSMap result;
  error = runQuery(globals, listPairs(action, sharedSecret), listTexts(action),
                   [&](K_CONN& conn, K_TRANS_ID id, std::size_t row) { rowRule(conn, id, row, result); });
  if (error.isEmpty()) return result;
  globals.clear();
  return {};
}

}  // namespace

KVSMap populateGetData(const ConnectionFields& form, RequestGlobals& globals, const QString& action,
                       const QString& keyColumn, const QString& valueColumn, const QString& extraColumn,
                       QString& error) {
  return listQuery(form, globals, action, error, [&](K_CONN& conn, K_TRANS_ID id, std::size_t row, KVSMap& result) {
    const QString first = cell(conn, id, valueColumn, row);
    const QString second = extraColumn.isEmpty() ? QString() : cell(conn, id, extraColumn, row);
    result.insert(cell(conn, id, keyColumn, row), second.isEmpty() ? first : first + QLatin1Char(',') + second);
  });
}

KVSMap populateGetHIDData(const ConnectionFields& form, RequestGlobals& globals, QString& error) {
  return listQuery(form, globals, QStringLiteral("hidlist"), error,
                   [](K_CONN& conn, K_TRANS_ID id, std::size_t row, KVSMap& result) {
                     const QString serial = cell(conn, id, QStringLiteral("serialnum"), row);
                     QString label = cell(conn, id, QStringLiteral("manufacturer"), row) + QLatin1String(" - ") +
                                     cell(conn, id, QStringLiteral("product"), row);
                     if (!serial.isEmpty()) label += QLatin1String(" (") + serial + QLatin1Char(')');
                     result.insert(label, serial.isEmpty() ? QStringLiteral("None") : serial);
                   });
}

QList<QHash<QString, QString>> getBatchTotals(const ConnectionFields& form, RequestGlobals& globals, QString& error) {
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
                   [&](K_CONN& conn, K_TRANS_ID id, std::size_t row) {
                     QHash<QString, QString> record;
                     for (const auto& column : kColumns) {
                       record.insert(QLatin1String(column.record), cell(conn, id, QLatin1String(column.reply), row));
                     }
                     batches.append(record);
                   });
  if (error.isEmpty() && batches.isEmpty()) error = QStringLiteral("No open batches");
  return error.isEmpty() ? batches : QList<QHash<QString, QString>>();
}
