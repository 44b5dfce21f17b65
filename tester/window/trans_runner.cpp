/*
 * Runs one request to the service, with the payment server's log buffered around it when the
 * tadmin settings are complete. doWork calls startTrevalaLogBuffer, then the transaction exchange,
 * then pullTrevalaLogBuffer, then one outcome signal, and always the bare finished() last. The
 * tadmin fields are the state shared between the two log steps: a start that fails or is stopped
 * clears them, so the pull returns an empty log without connecting. Each step opens its Exchange
 * inside its own scope, so that connection is destroyed before the next step starts. Log-step
 * failures only raise badTadmin; the transaction runs regardless.
 */
#include "tester/window/trans_runner.h"

#include "tester/window/trevala_link.h"

using namespace tester_link;

namespace {

// Case-insensitive, so replies such as "A BUFFER already exists" or "NO CURRENT BUFFER" still
// match the expected words.
bool iequals(const QString& text, const char* literal) {
  return text.compare(QLatin1String(literal), Qt::CaseInsensitive) == 0;
}

// Used by both log steps when the payment server answers with comma-separated data instead of
// key/value pairs.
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

// The log level is left alone. Clearing these four is enough because pullTrevalaLogBuffer checks
// only user, password, host and port, so this alone makes the pull skip.
void TransRunner::clearTadmin() {
  tadminUser_.clear();
  tadminPassword_.clear();
  tadminHost_.clear();
  tadminPort_ = 0;
}

// The order matters. The buffer must be running before the transaction so it captures it, and the
// pull comes after the transaction exchange has ended.
void TransRunner::doWork() {
  startTrevalaLogBuffer();

  // Which signal goes out depends on this text. A non-empty text selects the two-text finished. A
  // comma-separated reply that is empty leaves it empty, so the outcome goes out as a key/value
  // result with an empty response.
  QString text;  // an error message or a raw comma-separated reply
  KVSMap response;
  {
    // Every key goes out, in ascending order, an empty value too; nothing is added or changed.
    Exchange exchange(host_, port_, Peer::service, pairsOf(request_), {.events = true, .monitorWaits = false});
    // Each end state becomes either a message in text or the filled response. Exactly one of the
    // two is ever set.
    switch (exchange.end()) {
      case Exchange::End::notConnected:
        text = exchange.connectError();
        break;
      case Exchange::End::notSent:
        text = QStringLiteral("Error: Failed to send transaction to Vantrel");
        break;
      case Exchange::End::lost:
      case Exchange::End::timedOut:  // no limit is set here
      // On a stop, Exchange::disconnectText gives the fixed "Tester is closing" text instead of
      // the connection's error.
      case Exchange::End::stopped:
        text = exchange.disconnectText();
        break;
      case Exchange::End::reply:
        // The comma-delimited check comes first. Such a reply is passed on raw and never split
        // into keys.
        if (K_IsCommaDelimited(exchange.conn(), exchange.id())) {
          text = commaDelimited(exchange.conn(), exchange.id());
        } else {
          for (const QString& key : responseKeys(exchange.conn(), exchange.id())) {
            // Keys are lower-cased here, so the "v_lnvlog" lookup below finds the device-library
            // log whatever case the service used.
            response.insert(key.toLower(), responseParam(exchange.conn(), exchange.id(), key));
          }
        }
        break;
    }
  }

  // After a failure too: the payment server's log of a failed request matters most.
  const QString tvllog = pullTrevalaLogBuffer();
  if (!text.isEmpty()) {
    emit finished(text, tvllog);
  } else {
    // take() removes the device-library log from the response, so it reaches the signal only as
    // its own argument.
    const QString lnvlog = response.take(QStringLiteral("v_lnvlog"));
    emit finished(request_, response, tvllog, lnvlog);
  }
  // Sent after every outcome signal, so receivers can treat it as the end of the run.
  emit finished();
}

void TransRunner::startTrevalaLogBuffer() {
  // All five settings are needed, the log level included. An empty level means neither a start nor
  // a pull, and no signal either.
  if (tadminUser_.isEmpty() || tadminPassword_.isEmpty() || tadminHost_.isEmpty() || tadminLogLevel_.isEmpty() ||
      tadminPort_ == 0) {
    // Clearing here stops the later pull from running with settings that never started a buffer.
    clearTadmin();
    return;
  }
  QString error;
  {
    // The buffer_size is sent as the literal 20971520 and the level as the "debug" value. The
    // tests check both on the wire.
    Exchange exchange(tadminHost_, tadminPort_, Peer::paymentServer,
                      {{QStringLiteral("username"), tadminUser_},
                       {QStringLiteral("password"), tadminPassword_},
                       {QStringLiteral("action"), QStringLiteral("setlogging")},
                       {QStringLiteral("setlogging"), QStringLiteral("buffer")},
                       {QStringLiteral("buffer_size"), QStringLiteral("20971520")},
                       {QStringLiteral("debug"), tadminLogLevel_}},
                      {.events = true, .monitorWaits = false});
    switch (exchange.end()) {
      case Exchange::End::notConnected:
        error = exchange.connectError();
        break;
      case Exchange::End::notSent:
        error = QStringLiteral("Error: Failed to request log buffering");
        break;
      case Exchange::End::lost:
      case Exchange::End::timedOut:  // no limit is set here
        error = exchange.disconnectText();
        break;
      case Exchange::End::stopped:
        // Quitting: no report, and no pull either.
        clearTadmin();
        return;
      case Exchange::End::reply:
        // A buffer that is already running is used as it is.
        if (K_IsCommaDelimited(exchange.conn(), exchange.id())) {
          error = kUnexpectedCsv;
        } else if (!iequals(responseParam(exchange.conn(), exchange.id(), QStringLiteral("code")), "AUTH") &&
                   !iequals(responseParam(exchange.conn(), exchange.id(), QStringLiteral("verbiage")),
                            "A buffer already exists")) {
          error = QStringLiteral("Trevala log buffering could not be started");
        }
        break;
    }
  }
  // Every failed start is reported once and then clears the settings. The pull is skipped, so the
  // payment server sees exactly one request.
  if (!error.isEmpty()) {
    emit badTadmin(error);
    clearTadmin();
  }
}

QString TransRunner::pullTrevalaLogBuffer() {
  // The level is not checked here because the pull sends no "debug" key.
  if (tadminUser_.isEmpty() || tadminPassword_.isEmpty() || tadminHost_.isEmpty() || tadminPort_ == 0) return {};
  QString log;
  QString error;
  {
    Exchange exchange(tadminHost_, tadminPort_, Peer::paymentServer,
                      {{QStringLiteral("username"), tadminUser_},
                       {QStringLiteral("password"), tadminPassword_},
                       {QStringLiteral("action"), QStringLiteral("setlogging")},
                       {QStringLiteral("setlogging"), QStringLiteral("getbuffer")}},
                      {.events = true, .monitorWaits = true});
    switch (exchange.end()) {
      case Exchange::End::notConnected:
        error = exchange.connectError();
        break;
      case Exchange::End::notSent:
        error = QStringLiteral("Error: Failed to pull log data from Trevala");
        break;
      case Exchange::End::lost:
      case Exchange::End::timedOut:  // no limit is set here
        error = exchange.disconnectText();
        break;
      case Exchange::End::stopped:
        // A stop during the pull is silent: no badTadmin and an empty log.
        break;
      case Exchange::End::reply: {
        const QString code = responseParam(exchange.conn(), exchange.id(), QStringLiteral("code"));
        const QString verbiage = responseParam(exchange.conn(), exchange.id(), QStringLiteral("verbiage"));
        if (K_IsCommaDelimited(exchange.conn(), exchange.id())) {
          error = kUnexpectedCsv;
        } else if (iequals(code, "AUTH")) {
          // On AUTH the log is the "buffer" value, and it may be empty.
          log = responseParam(exchange.conn(), exchange.id(), QStringLiteral("buffer"));
        } else if (iequals(verbiage, "No current buffer")) {
          // The server's own words stand in for the log.
          log = verbiage;
        } else {
          // Reported as code and verbiage on two lines, for example "DENY\nNot permitted".
          error = QStringLiteral("%1\n%2").arg(code, verbiage);
        }
        break;
      }
    }
  }
  // Each pull raises at most one badTadmin, and it never stops the outcome signals that doWork
  // emits after it.
  if (!error.isEmpty()) emit badTadmin(error);
  return log;
}
