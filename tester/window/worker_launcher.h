// Starting the workers of a request: the transaction runner and the status poller each on a
// new thread (the poller's started first), or a cancel runner on its own. Threads and workers
// delete themselves when done. The window's reactions run on the thread of `context` (the
// window), in the order the workers reported.
#pragma once

#include <QObject>
#include <QString>

#include <functional>

#include "tester/tester_types.h"
#include "tester/window/request_building.h"

// The payment server's administrative account, for its log buffer around each request.
struct TadminSettings {
  QString tadminUsername;
  QString tadminPassword;
  QString tadminHost;
  quint16 tadminPort = 0;
  QString tadminLogLevel;
};

struct TransHandlers {
  std::function<void(const KVSMap& request, const KVSMap& response, const QString& tvllog, const QString& lnvlog)>
      setResult;
  std::function<void(const QString& result, const QString& tvllog)> setResultError;
  std::function<void(const QString& error)> badTadmin;
  std::function<void(const QString& status, bool cancelable)> updateStatus;
  // The transaction's thread has ended; the window clears its request globals here.
  std::function<void()> transFinished;
};

// Runs `request` against globals' host and port, polled with globals' credentials and v_id.
void launchTrans(QObject* context, const KVSMap& request, const RequestGlobals& globals, const TadminSettings& tadmin,
                 const TransHandlers& handlers);
// Sends one cancel for globals' v_id.
void launchCancel(const RequestGlobals& globals);

// Waits until every worker thread started here has ended, at most `msecs` (-1: no limit), and
// deletes the threads that have. With stopWorkers raised first, each ends within one wait pass
// (a connect in progress within its own bound). Call from the thread that launched them.
bool waitForWorkers(int msecs);
