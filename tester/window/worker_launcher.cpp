#include "tester/window/worker_launcher.h"

#include <QDeadlineTimer>
#include <QList>
#include <QPointer>
#include <QThread>

#include "tester/window/status_runner.h"
#include "tester/window/trans_runner.h"

namespace {

// Threads still alive, for the wait at quit; a deleted thread reads as null.
QList<QPointer<QThread>>& liveThreads() {
  static QList<QPointer<QThread>> threads;
  return threads;
}

// Moves `worker` to a new thread that runs its doWork when started; the worker's finished
// ends the thread (directly, so no event loop is needed for it), and both delete themselves.
template <typename Worker>
QThread* threadFor(Worker* worker) {
  auto* thread = new QThread;
  worker->moveToThread(thread);
  QObject::connect(thread, &QThread::started, worker, &Worker::doWork);
  QObject::connect(worker, qOverload<>(&Worker::finished), thread, &QThread::quit, Qt::DirectConnection);
  QObject::connect(worker, qOverload<>(&Worker::finished), worker, &QObject::deleteLater);
  QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
  liveThreads().removeAll(nullptr);
  liveThreads().append(thread);
  return thread;
}

}  // namespace

void launchTrans(QObject* context, const KVSMap& request, const RequestGlobals& globals, const TadminSettings& tadmin,
                 const TransHandlers& handlers) {
  auto* runner = new TransRunner(request, globals.globalHost, globals.globalPort, tadmin.tadminUsername,
                                 tadmin.tadminPassword, tadmin.tadminHost, tadmin.tadminPort, tadmin.tadminLogLevel);
  QThread* transThread = threadFor(runner);
  if (handlers.setResult) {
    QObject::connect(runner, qOverload<const KVSMap&, const KVSMap&, const QString&, const QString&>(&TransRunner::finished),
                     context, handlers.setResult);
  }
  if (handlers.setResultError) {
    QObject::connect(runner, qOverload<const QString&, const QString&>(&TransRunner::finished), context,
                     handlers.setResultError);
  }
  if (handlers.badTadmin) QObject::connect(runner, &TransRunner::badTadmin, context, handlers.badTadmin);
  if (handlers.transFinished) QObject::connect(transThread, &QThread::finished, context, handlers.transFinished);

  auto* status = new StatusRunner(globals.globalUsername, globals.globalPassword, globals.globalId, globals.globalHost,
                                  globals.globalPort, globals.globalSharedSecret);
  QThread* statusThread = threadFor(status);
  if (handlers.updateStatus) QObject::connect(status, &StatusRunner::updateStatus, context, handlers.updateStatus);
  QObject::connect(runner, qOverload<>(&TransRunner::finished), status, &StatusRunner::stopStatus);

  statusThread->start();
  transThread->start();
}

void launchCancel(const RequestGlobals& globals) {
  auto* runner = new CancelRunner(globals.globalUsername, globals.globalPassword, globals.globalId, globals.globalHost,
                                  globals.globalPort, globals.globalSharedSecret);
  threadFor(runner)->start();
}

bool waitForWorkers(int msecs) {
  QDeadlineTimer deadline = msecs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(msecs);
  bool ended = true;
  for (const QPointer<QThread>& thread : liveThreads()) {
    if (thread && !thread->wait(deadline)) ended = false;
  }
  // An ended thread goes here: its own deferred deletion needs an event loop, and at quit the
  // loop has stopped.
  for (const QPointer<QThread>& thread : liveThreads()) {
    if (thread && thread->isFinished()) delete thread.data();
  }
  liveThreads().removeAll(nullptr);
  return ended;
}
