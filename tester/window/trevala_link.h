// What the tester's workers and queries share on a client-library connection: texts cross it
// as Latin-1, the connection sequence and its messages, adding pairs, the wait for a reply and
// reading it. Also the process-wide stop that ends every wait at quit.
#pragma once

#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <string>

#include "libtrevala/tester_api.h"
#include "tester/tester_types.h"

namespace tester_link {

using Pairs = QList<QPair<QString, QString>>;

// Raised once when the tester quits: every wait ends within one pass, and workers make no new
// connections. resumeWorkers lowers it again (for tests).
void stopWorkers();
void resumeWorkers();
bool workersStopping();

// Who is at the other end: the service on this machine keeps the service's own certificate
// rules; the payment server's certificate is checked in full.
enum class Peer { service, paymentServer };

// K_InitConn, K_SetSSL, K_SetBlocking(false), K_Connect: the empty text, or the message of
// the step that failed. A payment server whose certificate does not check out gets a second
// line that names SSL_CERT_FILE.
QString openConnection(K_CONN& conn, const QString& host, quint16 port, Peer peer);

// A new transaction with these pairs, keys and values as Latin-1. 0 when a pair cannot travel
// (then nothing is left to send) or no transaction was made.
K_TRANS_ID newTransaction(K_CONN& conn, const Pairs& pairs);
Pairs pairsOf(const KVSMap& map);

// How a wait passes its time: whether it lets the thread's events run (processEvents) first,
// and whether it waits inside K_Monitor_ex or in K_Monitor then K_uwait; and how long it waits
// at most for the reply (0: until the reply comes or the connection is lost).
struct WaitStyle {
  bool events = true;
  bool monitorWaits = false;
  int limitMs = 0;
};
enum class WaitEnd { reply, lost, stopped, timedOut };
// Waits while the reply is pending, 0.1 s a pass. `keepWaiting`, when given, is asked after
// each pass; false ends the wait as stopped. A reply that will never come (a lost connection,
// a reply too large) ends it as lost; the style's limit passing first, as timed out.
WaitEnd waitForReply(K_CONN& conn, K_TRANS_ID id, WaitStyle style, const std::function<bool()>& keepWaiting = {});

// One request on a connection of its own: connected, sent and waited for when made; the
// transaction and the connection are released when it goes. Nothing is connected once the
// stop is raised.
class Exchange {
public:
  enum class End { notConnected, notSent, lost, stopped, timedOut, reply };

  Exchange(const QString& host, quint16 port, Peer peer, const Pairs& pairs, WaitStyle style);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange();

  End end() const { return end_; }
  // The message of the connection step that failed (notConnected).
  const QString& connectError() const { return connectError_; }
  // "Error: Unexpected disconnect: %1" (lost), or the stop's text (stopped). A wait that timed
  // out is the caller's to name.
  QString disconnectText() const;
  K_CONN& conn() { return conn_; }
  K_TRANS_ID id() const { return id_; }

private:
  K_CONN conn_;
  K_TRANS_ID id_ = 0;
  End end_ = End::notConnected;
  QString connectError_;
};

// "Error: Unexpected disconnect: %1" with the connection's error.
QString disconnectText(const K_CONN& conn);
// The same for a wait the quit ended.
QString stoppedText();

// The reply's keys as the library lists them, Latin-1.
QStringList responseKeys(K_CONN& conn, K_TRANS_ID id);
// Whether the reply holds the key (without regard to case), and its value ("" when absent).
bool responseHas(const QStringList& keys, const char* key);
QString responseParam(K_CONN& conn, K_TRANS_ID id, const QString& key);
QString commaDelimited(K_CONN& conn, K_TRANS_ID id);

QString fromWire(const std::string& bytes);
QByteArray toWire(const QString& text);

}  // namespace tester_link
