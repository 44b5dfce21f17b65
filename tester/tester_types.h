// Types the tester's parts share: the key/value map of one request or response, a test of a
// loaded test plan, and the operator's verdict on it.
#pragma once

#include <QMap>
#include <QString>
#include <QtGlobal>

// One request or response of the service protocol, a test's request, the key/value table's
// rows. Keys sort by UTF-16 code unit, so upper-case letters come first.
using KVSMap = QMap<QString, QString>;

// Stored as a plain integer (result files, the report): any value may arrive, hence the fixed
// underlying type.
enum testplan_test_status_t : int {
  TESTPLAN_TEST_STATUS_NOTRUN = 0,
  TESTPLAN_TEST_STATUS_UNKNOWN = 1,
  TESTPLAN_TEST_STATUS_PASS = 2,
  TESTPLAN_TEST_STATUS_FAIL = 3,
};

// One test of the loaded plan. A plain value: the window keeps copies by table row and in
// the run queue.
struct testplan_test_t {
  KVSMap request;    // built when the test is run; empty after loading
  QString name;      // also the base name of the test's log and result files
  QString v_action;  // the service action
  QString action;    // the payment-server action
  QString amount;
  QString notes;
  QString outcome;   // the expected outcome shown to the operator
  QString comments;  // the operator's comments
  testplan_test_status_t status = TESTPLAN_TEST_STATUS_NOTRUN;
  qint64 timestamp = 0;  // seconds since 1970 (UTC) of the last verdict; 0: never run
  int row = 0;           // row in the test-plan table, counted over the valid tests
};

// "Not Run", "Pass", "Fail"; every other value "Unknown".
QString testPlanStatusToString(testplan_test_status_t status);
// The inverse, without regard to case; empty text: not run; an unknown text: unknown.
testplan_test_status_t testPlanStatusFromString(const QString& text);

// Queued signals between the workers' threads and the window carry KVSMap under this name.
void registerTesterMetaTypes();
