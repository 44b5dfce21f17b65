// The worker that carries one request to the service on a thread of its own and brings the
// outcome back through queued signals; around it, the payment server's log is buffered before
// and pulled after through the tadmin account, when that account is fully set.
#pragma once

#include <QObject>
#include <QString>

#include "tester/tester_types.h"

class TransRunner : public QObject {
  Q_OBJECT

public:
  TransRunner(const KVSMap& request, const QString& host, quint16 port, const QString& tadminUser,
              const QString& tadminPassword, const QString& tadminHost, quint16 tadminPort,
              const QString& tadminLogLevel);

public slots:
  // Runs the request once: log start, transaction, log pull, then the signals.
  void doWork();

signals:
  // A payment-server log step failed; the text says why. At most one per step.
  void badTadmin(const QString& error);
  // The service answered with key/value data: the request as sent, the response with keys in
  // lower case and without "v_lnvlog", the payment server's log and the device-library log.
  void finished(const QMap<QString, QString>& request, const QMap<QString, QString>& response, const QString& tvllog,
                const QString& lnvlog);
  // The outcome is a text: an error message, or the raw comma-separated reply.
  void finished(const QString& response, const QString& tvllog);
  // Always last.
  void finished();

private:
  void startTrevalaLogBuffer();
  QString pullTrevalaLogBuffer();
  void clearTadmin();

  const KVSMap request_;
  const QString host_;
  const quint16 port_;
  // The runner's own copies: a failed log start clears them, which skips this run's pull.
  QString tadminUser_;
  QString tadminPassword_;
  QString tadminHost_;
  quint16 tadminPort_;
  const QString tadminLogLevel_;
};
