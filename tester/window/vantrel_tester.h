// VantrelTester, the tester's main window: the input form with its presets, key/value table and
// device discovery; the progress page of a query or a transaction; the result page with the
// request, the response, the example receipt, the log files and printing.
//
// Every modal question goes through the TesterUi given at construction. A transaction runs on
// the workers of worker_launcher.h and reports back through queued calls. The window's own
// queries (device lists, batch totals) wait on the main thread with its events flowing; while
// one waits, a further discovery, a Send or a preset is ignored, and the queued start-up
// discovery runs once the query is over.
//
// Quitting: the application's quit request (File > Quit, closing the window) raises the
// workers' stop, so a query waiting on the main thread ends at once; when the event loop has
// ended (aboutToQuit) every worker thread is waited for, so that none is left inside a client
// call when the engine and the window go.
#pragma once

#include <QHash>
#include <QList>
#include <QMainWindow>
#include <QPair>
#include <QString>

#include <initializer_list>

#include "tester/forms/tester_ui.h"
#include "tester/forms/vantrel_tester_form.h"
#include "tester/tester_types.h"
#include "tester/window/id_generator.h"
#include "tester/window/log_files.h"
#include "tester/window/request_building.h"
#include "tester/window/service_query.h"
#include "tester/window/settings.h"
#include "tester/window/test_plan.h"
#include "tester/window/worker_launcher.h"

class QAbstractButton;
class QLabel;
class QPoint;
class QTableWidgetItem;

class VantrelTester : public QMainWindow {
  Q_OBJECT

public:
  // `cmdParams` holds the command line's options by long name. `testerUi` answers every modal
  // question, `ids` gives the numbers behind generated ids, `queryLimitMs` bounds a query's
  // wait for its reply.
  explicit VantrelTester(QHash<QString, QString> cmdParams, QWidget* parent = nullptr,
                         TesterUi& testerUi = TesterUi::qt(), IdSource ids = systemIdSource(),
                         int queryLimitMs = kQueryLimitMs);
  ~VantrelTester() override;

  // The payment server's default log levels, what clearTadmin puts back.
  static const QString defaultTadminLogLevel;

private slots:
  void CardclassEdit();
  void FlagsEdit();
  void KVSSetEditable();
  void KVSAdd();
  void KVSEdit();
  void KVSRemove();
  void KVSClear();
  void testPlanClear();
  void doSend();
  void renameLogFiles();
  void printReceipt();
  void restart();
  void setResultError(const QString& result, const QString& tvllog);
  void setResult(const KVSMap& request, const KVSMap& result, const QString& tvllog, const QString& lnvlog);
  void updateStatus(const QString& status, bool cancelable);
  void doCancel(QAbstractButton* b);
  void populateInfo();
  void populateInfo(int index);
  void populateInfo(int index, bool keep_path);
  void clearGlobals();
  void badTadmin(const QString& error);
  void fillSale();
  void fillPreauth();
  void fillPreauthcomplete();
  void fillReturn();
  void fillReversal();
  void fillVoid();
  void fillSettle();
  void fillQuickSaleStart();
  void fillQuickSaleFinish();
  void fillUploadFile();
  void commitDevicePathData();
  void commitDeviceTypeData();
  void selectLogDir();
  void setLogDir();
  void updateLogDirCnt();
  void openTvlLog(const QString& name = QString());
  void openLNVLog(const QString& name = QString());
  void setTrevalaLogging();
  void testPlanSelectAll();
  void testPlanSelectPassed();
  void testPlanSelectFailed();
  void testPlanSelectUnknown();
  void testPlanSelectNotRun();
  void testPlanDeselectAll();
  void testPlanDeleteData();
  void testPlanGenerateReport();
  void loadTestPlan();
  void openTestPlan(const QString& fname = QString());
  void closeTestPlan();
  void testPlanStop();
  void testPlanRetry();
  void testPlanNext();
  void testPlanContextMenu(const QPoint& pos);
  void testPlanSetSelectedCount(QTableWidgetItem* item = nullptr);
  void saveProfile();
  void rememberProfile(bool checked);
  void populateProfiles();
  void deleteProfile(const QString& name);
  void loadProfile(const QString& profileName);

protected:
  // Watches the application for its quit request.
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  // A row of a preset: its key, and its value as written or taken from the window.
  struct PresetRow {
    enum From { literal, amount, number, ttid };  // as written, lastAmount, the press's number, lastTtid
    const char* key;
    From from;
    const char* value = "";
  };

  void connectSignalsSlots();
  // Widths that follow the contents: the device lists, the plan's columns, the window.
  void sizeToContents();
  void widenToContents();
  // The plan's Name column as wide as its names, within its bound.
  void fitPlanNameColumn();
  void clearTadmin();
  void populateNone();
  void setInputPage();
  void setTPAction();
  void setKVSAction();

  // Sending (window_send.cpp).
  ConnectionFields connectionFields() const;
  KVSMap sendParamCommon(QString& error);
  void doSendTableKVS();
  void doSendKVS(const KVSMap& kvs);
  void setProgressPage(const KVSMap& request, const testplan_test_t& test);
  void runTrans(const KVSMap& request);

  // Results and logs (window_result.cpp).
  void setResultPage(bool showRename);
  void showResultText(const QString& text);
  void fillTestPlanNextInfo();
  // Writes the result's log set (suffix and text each) whole or not at all; shows the buttons
  // of the payment server's and the device library's logs it holds. False when nothing was
  // written.
  bool writeLogSet(const QList<QPair<QString, QString>>& files);
  void openLog(const QString& name, const QString& suffix);

  // Presets and the key/value table (window_presets.cpp).
  void KVSInsert(const QString& key, const QString& value);
  // Selects the action and replaces the table's rows with the preset's.
  void fillPreset(const char* action, std::initializer_list<PresetRow> rows);
  void fillKVSTable(const QList<QPair<QString, QString>>& rows);
  void selectAction(const QString& action);

  // Test plans in the window (window_test_plan.cpp) and their runs (window_plan_run.cpp).
  // Sets the check mark of every row whose test passes `wanted`; rows without a test are left.
  template <typename Wanted>
  void testPlanCheckRows(Wanted wanted);
  // The tests of the checked rows, in row order.
  QList<testplan_test_t> testPlanCheckedTests() const;
  void doSendTestPlan();
  void runTestPlan();
  void writeLogTestPlan();

  // Profiles and the command line (window_profiles.cpp).
  void setupCmdParams(QHash<QString, QString> cmdParams);
  void setupRememberedProfile(const QHash<QString, QString>& cmdParams);

  // Discovery and settlement (window_discovery.cpp).
  KVSMap populateGetData(const QString& action, const QString& keyColumn, const QString& valueColumn,
                         const QString& extraColumn, bool& error);
  // The HID devices, and the type each names into `deviceTypes`.
  KVSMap populateGetHIDData(bool& error, KVSMap& deviceTypes);
  void populateHID();
  void populateSerial();
  void populateBluetooth();
  void populateIP();
  void populateIPClient();
  // The path list from the action's reply (hidlist through its own row rule), then the types.
  void populateDeviceList(const QString& action, const QString& keyColumn, const QString& valueColumn,
                          const QString& extraColumn, const QString& typeName);
  // A connectivity that lists no devices: the types, and "None" for the path.
  void populateTypesOnly(const QString& typeName);
  void populateDeviceTypes(const QString& connectivity, bool& error);
  void showQueryError(const QString& error);
  // Runs `body` as the one query of the moment; false (and nothing run) while another is.
  template <typename Body>
  bool asQuery(Body body);
  void runQueuedPopulateInfo();

  // Quitting: raises the workers' stop and waits for every worker thread.
  void stopWorkers();

  QLabel* statusBarLabel = nullptr;

  // The open test plan and its run.
  int testPlanSelected = 0;
  bool testPlanLoaded = false;
  QString testPlanName;
  QString testPlanFile;
  TestPlanFile testPlanCsv;
  QHash<int, testplan_test_t> testPlanTests;
  QList<testplan_test_t> testPlanQueue;
  int testPlanTotal = 0;

  // globalUsername, globalPassword, globalId, globalHost, globalPort, globalSharedSecret.
  RequestGlobals globals;
  // tadminUsername, tadminPassword, tadminHost, tadminPort, tadminLogLevel.
  TadminSettings tadmin;
  // lastAmount, startId, startAction.
  SendState sendState;
  QString lastTtid;
  QString receiptText;
  // currentLogDir, logCounter, logPrefix.
  LogFiles logs;
  QString lastUploadDir;
  QString currentProfile;
  Settings settings;
  Ui_VantrelTester ui;

  TesterUi& testerUi;
  const IdSource ids;
  const int queryLimitMs;
  bool queryRunning = false;
  bool populatePending = false;
};
