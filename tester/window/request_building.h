// Building the service requests of the tester's window from plain values: the connection
// fields and the rest of the input form, the key/value table's rows, the rows of a test plan.
// The window reads its widgets into these values and shows what comes back; nothing here
// touches a widget or sends anything.
#pragma once

#include <QList>
#include <QPair>
#include <QString>

#include <optional>

#include "tester/tester_types.h"
#include "tester/window/id_generator.h"

// The request globals: what a request, query or worker needs of the connection, copied from
// the form before each use.
struct RequestGlobals {
  QString globalUsername;
  QString globalPassword;
  QString globalId;  // the v_id of the running transaction
  QString globalHost;
  quint16 globalPort = 0;  // 0: none
  QString globalSharedSecret;

  void clear() { *this = RequestGlobals(); }
};

// The connection fields of the input form, as typed.
struct ConnectionFields {
  QString trevalaUsername;
  QString trevalaPassword;
  QString vantrelLocation;
  QString vantrelSharedSecret;
};

// What the common request reads of the input form. For the device path and type, the data of
// the current item and the box's current text.
struct CommonForm {
  ConnectionFields connection;
  QString vantrelAction;     // the current action's text
  QString vantrelFlags;      // "|"-separated, as typed
  QString vantrelCardclass;
  QString connectivityData;  // data of the current connectivity item ("HID:" ... "None")
  QString devicePathData;
  QString devicePathText;
  QString deviceTypeData;
  QString deviceTypeText;
  QString deviceIdleMessage;
};

// What the window remembers of the requests it sent, for the presets, the pairing of a
// txnfinish with its txnstart and the receipt of a txnfinish.
struct SendState {
  QString startId;      // v_id of the last request sent from the form, or of the last txnstart of a plan
  QString startAction;  // "action" of that request
  QString lastAmount = QStringLiteral("1.00");
};

// Splits "host:port" at the last ':'. False when there is no ':', the port is not a number
// from 1 to 65535, or the host is empty; `host` and `port` are written in any case once there
// is a ':'. With several ':' the host loses surrounding brackets, so "[::1]:8123" gives ::1.
bool splitLocation(const QString& location, QString& host, quint16& port);

// Fills the globals' user name, password, shared secret, host and port from the form; on
// failure the globals are all cleared and `error` holds the message.
bool populateGlobals(const ConnectionFields& form, RequestGlobals& globals, QString& error);

// The common request of the form, after populateGlobals; an empty map on failure, with the
// message in `error` (left as it was on success).
KVSMap sendParamCommon(const CommonForm& form, RequestGlobals& globals, QString& error);

// Lays `kvs` over the common request (rows win), gives it a v_id when it has none, and records
// it in the globals and the state; the result is what goes to the workers.
KVSMap mergeSendKVS(const KVSMap& common, const KVSMap& kvs, RequestGlobals& globals, SendState& state,
                    const IdSource& ids = systemIdSource());

// The key/value table's rows, top first, as a request: keys lower-cased; among rows whose keys
// are then equal the topmost wins.
KVSMap tableRowsToKVS(const QList<QPair<QString, QString>>& rows);

// One row of the test-plan table: its check box, and the test of the plan behind it if any.
struct PlanRow {
  bool checked = false;
  std::optional<testplan_test_t> test;
};

struct PlanQueue {
  QList<testplan_test_t> tests;  // front first, each with its complete request
  QString error;                 // "No tests selected" when nothing was queued
};

// Every checked row with a test, in table order, becomes a complete request built on the
// common request; txnstart and txnfinish rows are paired through the state.
PlanQueue buildPlanQueue(const KVSMap& common, const QList<PlanRow>& rows, SendState& state,
                         const IdSource& ids = systemIdSource());
