// The workers beside a running transaction, each on a thread of its own: the status poller
// reports the service's status of the transaction until told to stop; the cancel runner sends
// one cancel for it. Neither reports a failure: a missing parameter, a failed connection or
// send, or a lost connection ends them quietly.
#pragma once

#include <QMutex>
#include <QObject>
#include <QString>

// Who a status or cancel request is about, and where the service is.
struct StatusTarget {
  QString username;
  QString password;
  QString id;  // the transaction's v_id
  QString host;
  quint16 port = 0;
  QString sharedSecret;  // sent only when set
};

class StatusRunner : public QObject {
  Q_OBJECT

public:
  StatusRunner(const QString& username, const QString& password, const QString& v_id, const QString& host,
               quint16 port, const QString& sharedSecret);

  // "yes", "y", "true", "t" or "1", in any case.
  static bool isTrue(const QString& text);

signals:
  // The status text and whether the transaction can still be cancelled.
  void updateStatus(const QString&, bool);
  void finished();

public slots:
  // Polls on one connection until stopStatus, one status request at a time, pausing 0.1 s
  // after each.
  void doWork();
  void stopStatus();

private:
  bool running();

  QMutex lock_;
  bool running_ = false;
  const StatusTarget target_;
};

class CancelRunner : public QObject {
  Q_OBJECT

public:
  CancelRunner(const QString& username, const QString& password, const QString& v_id, QString host, quint16 port,
               const QString& sharedSecret);

signals:
  void finished();

public slots:
  // Sends the cancel and waits for its reply, which it does not read: the outcome shows in the
  // status poll and in the transaction's own response.
  void doWork();

private:
  const StatusTarget target_;
};
