#include "tester/window/trevala_link.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <atomic>

namespace tester_link {

namespace {

// One wait pass: the pause, or the longest wait inside the monitor call.
constexpr std::uint64_t kPassMicroseconds = 100000;

std::atomic<bool> stopping{false};

}  // namespace

void stopWorkers() { stopping = true; }
void resumeWorkers() { stopping = false; }
bool workersStopping() { return stopping; }

QString fromWire(const std::string& bytes) {
  return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

QByteArray toWire(const QString& text) { return text.toLatin1(); }

namespace {

std::string_view view(const QByteArray& bytes) { return {bytes.constData(), static_cast<std::size_t>(bytes.size())}; }

// OpenSSL's reason when the chain or the name of the server's certificate did not check out.
constexpr std::string_view kUntrusted = "certificate verify failed";

}  // namespace

QString openConnection(K_CONN& conn, const QString& host, quint16 port, Peer peer) {
  K_InitConn(conn);
  const QByteArray wireHost = toWire(host);
  if (!K_SetSSL(conn, view(wireHost), port) ||
      (peer == Peer::paymentServer && !K_SetVerify(conn, base::VerifyLevel::full))) {
    return QStringLiteral("Error: Could not set connection method to SSL: connection to: %1:%2")
        .arg(host, QString::number(port));
  }
  if (!K_SetBlocking(conn, false)) return QStringLiteral("Error: Could not set non-blocking mode");
  if (!K_Connect(conn)) {
    const std::string reason = K_ConnectionError(conn);
    QString text = QStringLiteral("Error: Connection failed: %1").arg(fromWire(reason));
    // The one check a user can act on: say how to trust the server's CA.
    if (peer == Peer::paymentServer && reason.find(kUntrusted) != std::string::npos) {
      text += QStringLiteral("\nTo trust the server's certificate, start VantrelTester with the environment variable "
                             "SSL_CERT_FILE naming its CA certificate (PEM).");
    }
    return text;
  }
  return {};
}

Pairs pairsOf(const KVSMap& map) {
  Pairs pairs;
  for (auto it = map.cbegin(); it != map.cend(); ++it) pairs.append({it.key(), it.value()});
  return pairs;
}

K_TRANS_ID newTransaction(K_CONN& conn, const Pairs& pairs) {
  const K_TRANS_ID id = K_TransNew(conn);
  if (id == 0) return 0;
  for (const auto& [key, value] : pairs) {
    // A pair the wire cannot carry would otherwise vanish from the request unnoticed.
    if (!K_TransKeyVal(conn, id, view(toWire(key)), view(toWire(value)))) {
      K_DeleteTrans(conn, id);
      return 0;
    }
  }
  return id;
}

WaitEnd waitForReply(K_CONN& conn, K_TRANS_ID id, WaitStyle style, const std::function<bool()>& keepWaiting) {
  const QDeadlineTimer limit = style.limitMs > 0 ? QDeadlineTimer(style.limitMs) : QDeadlineTimer(QDeadlineTimer::Forever);
  while (K_CheckStatus(conn, id) == K_TRANS_PENDING) {
    if (workersStopping()) return WaitEnd::stopped;
    if (limit.hasExpired()) return WaitEnd::timedOut;
    if (style.events) QCoreApplication::processEvents();
    const int up = style.monitorWaits ? K_Monitor_ex(conn, kPassMicroseconds) : K_Monitor(conn);
    if (up != 1) return WaitEnd::lost;
    if (keepWaiting && !keepWaiting()) return WaitEnd::stopped;
    // No pause once the reply is in: the pass would only delay it.
    if (!style.monitorWaits && K_CheckStatus(conn, id) == K_TRANS_PENDING) K_uwait(kPassMicroseconds);
  }
  // A reply that will never come (too large, or lost with the connection) is a lost one, never
  // an empty answer.
  return K_CheckStatus(conn, id) == K_TRANS_DONE ? WaitEnd::reply : WaitEnd::lost;
}

Exchange::Exchange(const QString& host, quint16 port, Peer peer, const Pairs& pairs, WaitStyle style) {
  if (workersStopping()) {
    end_ = End::stopped;
    return;
  }
  connectError_ = openConnection(conn_, host, port, peer);
  if (!connectError_.isEmpty()) return;
  id_ = newTransaction(conn_, pairs);
  if (id_ == 0 || !K_TransSend(conn_, id_)) {
    end_ = End::notSent;
    return;
  }
  switch (waitForReply(conn_, id_, style)) {
    case WaitEnd::reply: end_ = End::reply; break;
    case WaitEnd::lost: end_ = End::lost; break;
    case WaitEnd::stopped: end_ = End::stopped; break;
    case WaitEnd::timedOut: end_ = End::timedOut; break;
  }
}

Exchange::~Exchange() {
  if (id_ != 0) K_DeleteTrans(conn_, id_);
  K_DestroyConn(conn_);
}

QString Exchange::disconnectText() const {
  return end_ == End::stopped ? stoppedText() : tester_link::disconnectText(conn_);
}

QString disconnectText(const K_CONN& conn) {
  return QStringLiteral("Error: Unexpected disconnect: %1").arg(fromWire(K_ConnectionError(conn)));
}

QString stoppedText() { return QStringLiteral("Error: Unexpected disconnect: Tester is closing"); }

QStringList responseKeys(K_CONN& conn, K_TRANS_ID id) {
  QStringList keys;
  for (const std::string& key : K_ResponseKeys(conn, id)) keys.append(fromWire(key));
  return keys;
}

bool responseHas(const QStringList& keys, const char* key) { return keys.contains(QLatin1String(key), Qt::CaseInsensitive); }

QString responseParam(K_CONN& conn, K_TRANS_ID id, const QString& key) {
  return fromWire(K_ResponseParam(conn, id, view(toWire(key))));
}

QString commaDelimited(K_CONN& conn, K_TRANS_ID id) { return fromWire(K_GetCommaDelimited(conn, id)); }

}  // namespace tester_link
