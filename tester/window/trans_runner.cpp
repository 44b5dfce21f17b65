#include "tester/window/trans_runner.h"

#include "tester/window/trevala_link.h"

using namespace tester_link;

namespace {

bool iequals(const QString& text, const char* literal) {
  return text.compare(QLatin1String(literal), Qt::CaseInsensitive) == 0;
}

const QString kUnexpectedCsv = QStringLiteral("Unexpected CSV data returned");

}  // namespace

TransRunner::TransRunner(const KVSMap& request, const QString& host, quint16 port, const QString& tadminUser,
                         const QString& tadminPassword, const QString& tadminHost, quint16 tadminPort,
                         const QString& tadminLogLevel)
    : request_(request),
      host_(host),
      port_(port),
      tadminUser_(tadminUser),
      tadminPassword_(tadminPassword),
      tadminHost_(tadminHost),
      tadminPort_(tadminPort),
      tadminLogLevel_(tadminLogLevel) {}

void TransRunner::clearTadmin() {
  tadminUser_.clear();
  tadminPassword_.clear();
  tadminHost_.clear();
  tadminPort_ = 0;
}

void TransRunner::doWork() {
  startTrevalaLogBuffer();

  QString text;  // an error message or a raw comma-separated reply
  KVSMap response;
  {
    K_CONN conn;
    K_TRANS_ID id = 0;
    text = workersStopping() ? stoppedText() : openConnection(conn, host_, port_, Peer::service);
    if (text.isEmpty()) {
      // Every key goes out, in ascending order, an empty value too; nothing is added or changed.
      id = newTransaction(conn, pairsOf(request_));
      if (id == 0 || !K_TransSend(conn, id)) {
        text = QStringLiteral("Error: Failed to send transaction to Vantrel");
      } else {
        switch (waitForReply(conn, id, {.events = true, .monitorWaits = false})) {
          case WaitEnd::lost:
            text = disconnectText(conn);
            break;
          case WaitEnd::stopped:
            text = stoppedText();
            break;
          case WaitEnd::reply:
            if (K_IsCommaDelimited(conn, id)) {
              text = commaDelimited(conn, id);
            } else {
              for (const QString& key : responseKeys(conn, id)) response.insert(key.toLower(), responseParam(conn, id, key));
            }
            break;
        }
      }
    }
    if (id != 0) K_DeleteTrans(conn, id);
    K_DestroyConn(conn);
  }

  // After a failure too: the payment server's log of a failed request matters most.
  const QString tvllog = pullTrevalaLogBuffer();
  if (!text.isEmpty()) {
    emit finished(text, tvllog);
  } else {
    const QString lnvlog = response.take(QStringLiteral("v_lnvlog"));
    emit finished(request_, response, tvllog, lnvlog);
  }
  emit finished();
}

void TransRunner::startTrevalaLogBuffer() {
  if (tadminUser_.isEmpty() || tadminPassword_.isEmpty() || tadminHost_.isEmpty() || tadminLogLevel_.isEmpty() ||
      tadminPort_ == 0) {
    clearTadmin();
    return;
  }
  if (workersStopping()) {
    clearTadmin();
    return;
  }
  K_CONN conn;
  K_TRANS_ID id = 0;
  bool stopped = false;
  QString error = openConnection(conn, tadminHost_, tadminPort_, Peer::paymentServer);
  if (error.isEmpty()) {
    id = newTransaction(conn, {{QStringLiteral("username"), tadminUser_},
                               {QStringLiteral("password"), tadminPassword_},
                               {QStringLiteral("action"), QStringLiteral("setlogging")},
                               {QStringLiteral("setlogging"), QStringLiteral("buffer")},
                               {QStringLiteral("buffer_size"), QStringLiteral("20971520")},
                               {QStringLiteral("debug"), tadminLogLevel_}});
    if (id == 0 || !K_TransSend(conn, id)) {
      error = QStringLiteral("Error: Failed to request log buffering");
    } else {
      switch (waitForReply(conn, id, {.events = true, .monitorWaits = false})) {
        case WaitEnd::lost:
          error = disconnectText(conn);
          break;
        case WaitEnd::stopped:
          stopped = true;
          break;
        case WaitEnd::reply:
          // A buffer that is already running is used as it is.
          if (K_IsCommaDelimited(conn, id)) {
            error = kUnexpectedCsv;
          } else if (!iequals(responseParam(conn, id, QStringLiteral("code")), "AUTH") &&
                     !iequals(responseParam(conn, id, QStringLiteral("verbiage")), "A buffer already exists")) {
            error = QStringLiteral("Trevala log buffering could not be started");
          }
          break;
      }
    }
  }
  if (id != 0) K_DeleteTrans(conn, id);
  K_DestroyConn(conn);
  if (!error.isEmpty()) emit badTadmin(error);
  if (!error.isEmpty() || stopped) clearTadmin();
}

QString TransRunner::pullTrevalaLogBuffer() {
  if (tadminUser_.isEmpty() || tadminPassword_.isEmpty() || tadminHost_.isEmpty() || tadminPort_ == 0) return {};
  if (workersStopping()) return {};
  K_CONN conn;
  K_TRANS_ID id = 0;
  QString log;
  QString error = openConnection(conn, tadminHost_, tadminPort_, Peer::paymentServer);
  if (error.isEmpty()) {
    id = newTransaction(conn, {{QStringLiteral("username"), tadminUser_},
                               {QStringLiteral("password"), tadminPassword_},
                               {QStringLiteral("action"), QStringLiteral("setlogging")},
                               {QStringLiteral("setlogging"), QStringLiteral("getbuffer")}});
    if (id == 0 || !K_TransSend(conn, id)) {
      error = QStringLiteral("Error: Failed to pull log data from Trevala");
    } else {
      switch (waitForReply(conn, id, {.events = true, .monitorWaits = true})) {
        case WaitEnd::lost:
          error = disconnectText(conn);
          break;
        case WaitEnd::stopped:
          break;
        case WaitEnd::reply: {
          const QString code = responseParam(conn, id, QStringLiteral("code"));
          const QString verbiage = responseParam(conn, id, QStringLiteral("verbiage"));
          if (K_IsCommaDelimited(conn, id)) {
            error = kUnexpectedCsv;
          } else if (iequals(code, "AUTH")) {
            log = responseParam(conn, id, QStringLiteral("buffer"));
          } else if (iequals(verbiage, "No current buffer")) {
            // The server's own words stand in for the log.
            log = verbiage;
          } else {
            error = QStringLiteral("%1\n%2").arg(code, verbiage);
          }
          break;
        }
      }
    }
  }
  if (id != 0) K_DeleteTrans(conn, id);
  K_DestroyConn(conn);
  if (!error.isEmpty()) emit badTadmin(error);
  return log;
}
