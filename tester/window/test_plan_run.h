// What a test-plan run stores and shows between tests: the operator's verdict on the current
// test, and the information on the next one.
#pragma once

#include <QList>
#include <QString>

#include "tester/tester_types.h"
#include "tester/window/log_files.h"

// The verdict of the radio buttons: fail wins over pass; neither is unknown.
testplan_test_status_t testPlanVerdict(bool failChecked, bool passChecked);

// Stores status, comments (as typed) and time (seconds since 1970) of the first queued test in
// its result file. False when the queue is empty or nothing was written.
bool writeLogTestPlan(const LogFiles& logs, const QList<testplan_test_t>& testPlanQueue,
                      testplan_test_status_t status, const QString& comments, qint64 now);

// The rich text of the next-test box: "<pre>None</pre>" when no test follows the current one,
// else the lines of the second queued test, HTML-escaped, in "<pre>...</pre>". Comments and
// outcome show their first 30 characters on their line and the rest wrapped below (indent 10,
// width 40); the last run shows in local time as "MM/dd/yy HH:mm:ss ap".
QString testPlanNextInfo(const QList<testplan_test_t>& testPlanQueue);
