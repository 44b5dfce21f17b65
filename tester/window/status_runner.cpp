/*
 * Holds the two worker jobs that run beside a transaction. StatusRunner opens one service
 * connection and loops: it makes a new transaction from the same status pairs, sends it, waits,
 * reports the non-CSV reply through updateStatus, and pauses. The loop stops when stopStatus
 * clears running_, when the workers stop, or when a send or wait fails. running_ is read and
 * written under lock_, because stopStatus can arrive through queued events during the loop.
 * CancelRunner sends a single cancel through an Exchange. Both emit finished on every path.
 */
#include "tester/window/status_runner.h"

#include <QCoreApplication>
#include <QMutexLocker>

#include "tester/window/trevala_link.h"

using namespace tester_link;

namespace {

// 100000 µs, which is 0.1 s.
constexpr std::uint64_t kPauseMicroseconds = 100000;

bool complete(const StatusTarget& t) {
  // Every field but the shared secret is required, and a port of 0 counts as missing.
  return !t.username.isEmpty() && !t.password.isEmpty() && !t.id.isEmpty() && !t.host.isEmpty() && t.port != 0;
}

// The pairs of a status or cancel request.
Pairs requestPairs(const StatusTarget& t, const char* action) {
  Pairs pairs{{QStringLiteral("username"), t.username},
              {QStringLiteral("password"), t.password},
              {QStringLiteral("v_id"), t.id},
              {QStringLiteral("v_action"), QLatin1String(action)}};
  // The shared secret goes last, and only when set.
  if (!t.sharedSecret.isEmpty()) pairs.append({QStringLiteral("v_sharedsecret"), t.sharedSecret});
  return pairs;
}

}  // namespace

StatusRunner::StatusRunner(const QString& username, const QString& password, const QString& v_id, const QString& host,
                           quint16 port, const QString& sharedSecret)
    : target_{username, password, v_id, host, port, sharedSecret} {}

bool StatusRunner::isTrue(const QString& text) {
  for (const char* word : {"yes", "y", "true", "t", "1"}) {
    if (text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

bool StatusRunner::running() {
  QMutexLocker locker(&lock_);
  return running_;
}

void StatusRunner::stopStatus() {
  QMutexLocker locker(&lock_);
  running_ = false;
}

void StatusRunner::doWork() {
  K_CONN conn;
  K_TRANS_ID id = 0;
  // These checks short-circuit: an incomplete target or a stop skips the connection attempt.
  // openConnection reports success with an empty text. On any failure the cleanup below still runs
  // and finished is still emitted.
  if (complete(target_) && !workersStopping() &&
      openConnection(conn, target_.host, target_.port, Peer::service).isEmpty()) {
    {
      // Set before the first event processing, so a stop queued earlier is not lost.
      QMutexLocker locker(&lock_);
      running_ = true;
    }
    const Pairs pairs = requestPairs(target_, "status");
    for (;;) {
      // A queued stopStatus is delivered here and in the wait below.
      QCoreApplication::processEvents();
      if (!running() || workersStopping()) break;
      // The previous pass's transaction is freed before the next one is made, so at most one is
      // alive.
      if (id != 0) K_DeleteTrans(conn, id);
      id = newTransaction(conn, pairs);
      // An id of 0 means the transaction could not be made.
      if (id == 0 || !K_TransSend(conn, id)) break;
      // The predicate lets a stopStatus end the wait early, not only a reply or a lost connection.
      if (waitForReply(conn, id, {.events = true, .monitorWaits = true}, [this] { return running(); }) != WaitEnd::reply) {
        break;
      }
      // Comma-delimited replies are not reported, but the pause below still applies.
      if (!K_IsCommaDelimited(conn, id)) {
        const QStringList keys = responseKeys(conn, id);
        if (responseParam(conn, id, QStringLiteral("v_errorcode")).compare(QLatin1String("SUCCESS"), Qt::CaseInsensitive) != 0) {
          // Any error code other than SUCCESS, in any case, shows "WORKING..." and is never
          // cancelable.
          emit updateStatus(QStringLiteral("WORKING..."), false);
        } else {
          // Cancelable only when the key is present and its value passes isTrue.
          const bool cancelable = responseHas(keys, "v_cancelable") && isTrue(responseParam(conn, id, QStringLiteral("v_cancelable")));
          QStringList parts;
          for (const char* key : {"v_status", "verbiage", "v_represent"}) {
            if (responseHas(keys, key)) parts.append(responseParam(conn, id, QLatin1String(key)));
          }
          // The present parts are joined in order: a v_status of "PENDING" and a verbiage of
          // "Insert card" give "PENDING - Insert card". With none present, nothing is emitted.
          if (!parts.isEmpty()) emit updateStatus(parts.join(QLatin1String(" - ")), cancelable);
        }
      }
      // After every pass, whatever the reply: never status requests back to back.
      K_uwait(kPauseMicroseconds);
    }
  }
  // Runs on every exit, including when no connection was opened.
  if (id != 0) K_DeleteTrans(conn, id);
  K_DestroyConn(conn);
  emit finished();
}

CancelRunner::CancelRunner(const QString& username, const QString& password, const QString& v_id, QString host,
                           quint16 port, const QString& sharedSecret)
    : target_{username, password, v_id, std::move(host), port, sharedSecret} {}

void CancelRunner::doWork() {
  // An incomplete target sends nothing, but finished is still emitted.
  if (complete(target_)) {
    // The wait lets no events run; the reply is not read.
    Exchange exchange(target_.host, target_.port, Peer::service, requestPairs(target_, "cancel"),
                      {.events = false, .monitorWaits = false});
  }
  emit finished();
}
