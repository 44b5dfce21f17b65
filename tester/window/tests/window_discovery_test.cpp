// Device discovery through the window: the start-up query, the lists each connectivity makes
// and keeps, their failures; and the settlement preset.
#include <QRadioButton>

#include "tester/testing/whole_content.h"
#include "tester/window/tests/window_fixture.h"

namespace {

using namespace window_test;

const QStringList kHidPaths{"ID TECH - Spectrum Pro (SN1)=SN1", "Ingenico - iPP320=None", "None=None"};
const QStringList kHidTypes{"Augusta=idtech_augusta", "Spectrum Pro=idtech_spectrum", "None=None"};

class DiscoveryTest : public WindowTest {
protected:
  QStringList paths() const { return items(*box("deviceDevicePath")); }
  QStringList types() const { return items(*box("deviceDeviceType")); }
  void connectivity(Connectivity c) const { box("deviceDeviceConnectivity")->setCurrentIndex(c); }
};

TEST_F(DiscoveryTest, StartUpListsTheHidDevicesAndTheirTypes) {
  open(HID);
  EXPECT_EQ(page(), inputPage);
  EXPECT_EQ(paths(), kHidPaths);
  EXPECT_EQ(types(), kHidTypes);
  // Built by the constructor: the six ways to reach a terminal.
  EXPECT_EQ(items(*box("deviceDeviceConnectivity")),
            (QStringList{"HID=HID:", "Serial=SER:", "Bluetooth=BT:", "IP=IP:", "IP Client=IPCLIENT:", "None=None"}));
}

TEST_F(DiscoveryTest, StartUpWithNothingListening) {
  window_ = std::make_unique<VantrelTester>(QHash<QString, QString>(), nullptr, ui_);
  line("vantrelLocation")->setText(QStringLiteral("127.0.0.1:%1").arg(closedPort()));
  window_->show();
  ASSERT_TRUE(waitForPage(resultPage));
  EXPECT_TRUE(resultText().startsWith("Error: Connection failed: ")) << resultText().toStdString();
  EXPECT_TRUE(w<QWidget>("renameLogFiles")->isHidden());
  EXPECT_TRUE(w<QWidget>("printReceipt")->isHidden());
  EXPECT_EQ(box("deviceDevicePath")->count(), 0);
}

// At the window's default size: the terminals and types the service names, the default user
// name, and a plan's table down to its Comments column, each whole.
TEST_F(DiscoveryTest, TheDefaultSizeShowsNamesWhole) {
  rules(R"({"match": {"v_action": "hidlist"}, "rows": [["manufacturer", "product", "serialnum"],
               ["ID TECH", "ID TECH Augusta", "AUG0000001"], ["ID TECH", "ID TECH Spectrum Pro", "SPN0000001"]]},
           {"match": {"v_action": "devicetypes"}, "rows": [["model", "devicetype", "connectivity"],
               ["ID TECH Augusta", "idtech_augusta", "HID"], ["ID TECH Spectrum Pro", "idtech_spectrum", "HID|serial"],
               ["Ingenico RBA 14+", "ingenico_rba", "HID|SERIAL|IP"]]})");
  open(HID);
  ASSERT_EQ(paths().size(), 3);
  EXPECT_TRUE(showsEveryItem(*box("deviceDevicePath")));
  EXPECT_TRUE(showsEveryItem(*box("deviceDeviceType")));
  EXPECT_TRUE(showsEveryItem(*box("deviceDeviceConnectivity")));
  EXPECT_TRUE(showsWholeText(*line("trevalaUsername")));

  std::filesystem::create_directories(at("logs"));
  line("logDir")->setText(qat("logs"));
  put(at("plan.csv"),
      "name,v_action,action,amount,outcome,comments\n"
      "Sale swiped,txnrequest,sale,12.34,Approved,\n"
      "Return keyed,txnrequest,return,5.00,Approved with the receipt printed,\n"
      "Quick sale finish,txnfinish,,20.00,,\n");
  put(at("logs/Sale swiped.json"), R"({"status": "Pass", "comments": "Printed twice"})");
  ui_.fileAnswers.push_back(qat("plan.csv"));
  w<QAction>("actionLoad_Test_Plan")->trigger();
  ASSERT_EQ(w<QTableWidget>("testPlanTable")->rowCount(), 3);
  QCoreApplication::processEvents();
  // Outcome and Comments share what the other columns leave, their tooltips holding the whole text.
  EXPECT_TRUE(showsEveryColumn(*w<QTableWidget>("testPlanTable"), {5, 6}));
}

// The HID list as the service gives it (the device's type beside its names): a reader without
// a product name is shown without the empty part, and each device takes the type it names; the
// type chosen for IP is not kept beside a device of another type.
TEST_F(DiscoveryTest, AHidDeviceNamesItsType) {
  rules(R"({"match": {"v_action": "hidlist"}, "rows": [["devicetype", "manufacturer", "model", "product", "serialnum"],
               ["idtech_augusta", "ID TECH", "ID TECH Augusta", "", "AUG0000001"],
               ["idtech_spectrum", "ID TECH", "ID TECH Spectrum Pro", "Spectrum Pro", "SPN1"],
               ["", "", "", "Reader", ""], ["", "", "", "", ""]]},
           {"match": {"v_action": "devicetypes"}, "rows": [["model", "devicetype", "connectivity"],
               ["ID TECH Augusta", "idtech_augusta", "HID"], ["ID TECH Spectrum Pro", "idtech_spectrum", "HID|SERIAL"],
               ["Ingenico RBA 14+", "ingenico_rba", "HID|SERIAL|IP"]]})");
  struct Case {
    const char* path;  // typed for IP before the switch
    const char* pathAfter;
    const char* typeAfter;
  } cases[] = {
      {"127.0.0.1:12000", "ID TECH (AUG0000001)", "ID TECH Augusta"},
      {"id tech - spectrum pro (spn1)", "ID TECH - Spectrum Pro (SPN1)", "ID TECH Spectrum Pro"},
      // A device that names no type keeps the type chosen before.
      {"Reader", "Reader", "Ingenico RBA 14+"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    open(IP);
    box("deviceDeviceType")->setCurrentIndex(box("deviceDeviceType")->findText("Ingenico RBA 14+"));
    box("deviceDevicePath")->lineEdit()->setText(QLatin1String(c.path));
    QTest::keyClick(box("deviceDevicePath")->lineEdit(), Qt::Key_Return);
    connectivity(HID);
    ASSERT_TRUE(waitForPage(inputPage));
    EXPECT_EQ(paths(), (QStringList{"ID TECH (AUG0000001)=AUG0000001", "ID TECH - Spectrum Pro (SPN1)=SPN1",
                                    "Reader=None", "None=None"}));
    EXPECT_EQ(box("deviceDevicePath")->currentText(), QLatin1String(c.pathAfter));
    EXPECT_EQ(box("deviceDeviceType")->currentText(), QLatin1String(c.typeAfter));
    closeWindow();
  }
}

// Each connectivity's lists, then the selection kept across a refresh.
TEST_F(DiscoveryTest, ListsPerConnectivity) {
  rules(R"({"match": {"v_action": "seriallist"}, "rows": [["desc", "port"], ["COM one", "/dev/ttyS0"], ["USB", "/dev/ttyUSB0"], ["USB", "/dev/ttyUSB1"]]},
           {"match": {"v_action": "bluetoothlist"}, "rows": [["name", "mac", "uuid"], ["Pad", "00:11", "u-1"], ["Pen", "00:22", ""]]})");
  open(HID);
  struct Case {
    Connectivity connectivity;
    QStringList paths;
    QStringList types;
    std::vector<const char*> asked;
  } cases[] = {
      {Serial, {"COM one=/dev/ttyS0", "USB=/dev/ttyUSB1", "None=None"},
       {"Lane 3000=ingenico_rba", "Spectrum Pro=idtech_spectrum", "None=None"}, {"seriallist", "devicetypes"}},
      {Bluetooth, {"Pad=00:11,u-1", "Pen=00:22", "None=None"}, {"None=None"}, {"bluetoothlist", "devicetypes"}},
      {IP, {"None=None"}, {"Lane 3000=ingenico_rba", "None=None"}, {"devicetypes"}},
      {IPClient, {"None=None"}, {"None=None"}, {"devicetypes"}},
      {None, {"None=None"}, {"None=None"}, {}},
      {HID, kHidPaths, kHidTypes, {"hidlist", "devicetypes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connectivity);
    mark();
    connectivity(c.connectivity);
    EXPECT_EQ(page(), inputPage);
    EXPECT_EQ(paths(), c.paths);
    EXPECT_EQ(types(), c.types);
    std::vector<std::string> asked;
    for (const auto& r : logged()) asked.push_back(std::string(r.request.get_or("v_action")));
    EXPECT_EQ(asked, std::vector<std::string>(c.asked.begin(), c.asked.end()));
  }
}

TEST_F(DiscoveryTest, SelectionsSurviveARefresh) {
  rules(R"json({"match": {"v_action": "seriallist"}, "rows": [["desc", "port"], ["ID TECH - SPECTRUM PRO (sn1)", "/dev/ttyS0"]]})json");
  open(HID);
  box("deviceDevicePath")->setCurrentIndex(0);
  box("deviceDeviceType")->setCurrentIndex(1);
  // A connectivity change keeps the path whose text matches without regard to case, and the type.
  connectivity(Serial);
  EXPECT_EQ(box("deviceDevicePath")->currentText(), "ID TECH - SPECTRUM PRO (sn1)");
  EXPECT_EQ(box("deviceDevicePath")->currentData().toString(), "/dev/ttyS0");
  EXPECT_EQ(box("deviceDeviceType")->currentText(), "Spectrum Pro");
  // No such path on IP: the rebuilt list's selection stands; no such type either.
  connectivity(IP);
  EXPECT_EQ(box("deviceDevicePath")->currentText(), "None");
  EXPECT_EQ(box("deviceDeviceType")->currentText(), "Lane 3000");

  // Editing the location keeps the typed path text, which becomes an item of its own.
  connectivity(HID);
  box("deviceDevicePath")->lineEdit()->setText("typed by hand");
  line("vantrelLocation")->setFocus();
  QTest::keyClick(line("vantrelLocation"), Qt::Key_Return);
  EXPECT_EQ(page(), inputPage);
  EXPECT_EQ(box("deviceDevicePath")->currentText(), "typed by hand");
  EXPECT_EQ(box("deviceDevicePath")->currentData().toString(), "");
  EXPECT_EQ(paths(), kHidPaths + QStringList{"typed by hand="});
}

// A failing list leaves the window on the result page; what each list holds then.
TEST_F(DiscoveryTest, Failures) {
  const QStringList ipTypes{"Lane 3000=ingenico_rba", "None=None"};
  struct Case {
    const char* name;
    Connectivity from;  // the lists before
    Connectivity connectivity;
    const char* rule;
    const char* error;
    QStringList paths;
    QStringList types;
  } cases[] = {
      {"the HID list", IP, HID, R"({"match": {"v_action": "hidlist"}, "reply": {"verbiage": "No HID support"}})",
       "Error: hidlist was not returned as CSV:\n\nNo HID support", {}, ipTypes},
      {"the serial list", HID, Serial, R"({"match": {"v_action": "seriallist"}, "drop": true})",
       "Error: Unexpected disconnect: ", {}, kHidTypes},
      {"the Bluetooth list", HID, Bluetooth, R"({"match": {"v_action": "bluetoothlist"}, "raw": "name,\"open\r\n"})",
       "Error: Could not parse bluetoothlist CSV", {}, kHidTypes},
      {"the types after a device list", HID, Serial,
       R"({"match": {"v_action": "seriallist"}, "rows": [["desc", "port"]]}, {"match": {"v_action": "devicetypes"}, "reply": {"verbiage": "later"}})",
       "Error: devicetypes was not returned as CSV:\n\nlater", {"None=None"}, {}},
      {"the types of IP", HID, IP, R"({"match": {"v_action": "devicetypes"}, "reply": {"verbiage": "later"}})",
       "Error: devicetypes was not returned as CSV:\n\nlater", {"None=None"}, {}},
      {"the types of IP Client", HID, IPClient, R"({"match": {"v_action": "devicetypes"}, "drop": true})",
       "Error: Unexpected disconnect: ", {"None=None"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rules("");
    open(c.from);
    rules(c.rule);
    box("deviceDeviceConnectivity")->setCurrentIndex(c.connectivity);
    EXPECT_EQ(page(), resultPage);
    EXPECT_TRUE(resultText().startsWith(QLatin1String(c.error))) << resultText().toStdString();
    EXPECT_EQ(items(*box("deviceDevicePath")), c.paths);
    EXPECT_EQ(items(*box("deviceDeviceType")), c.types);
    EXPECT_TRUE(w<QWidget>("renameLogFiles")->isHidden());
    closeWindow();
  }
}

// The settlement preset: the batch query, the dialog, and the rows it leaves in the table.
TEST_F(DiscoveryTest, Settlement) {
  const char* kBatches = R"({"match": {"v_action": "passthrough", "admin": "bt"}, "rows": [["batchnum", "sub", "status", "totaltransnum", "totaltransamount"], ["12", "1", "open", "3", "30.00"], ["13", "2", "open", "1", "5.00"]]})";
  auto pick = [](int row, bool force) {
    return ScriptedTesterUi::accepting([row, force](QDialog& dialog) {
      auto* table = dialog.findChild<QTableWidget*>("settleTable");
      // -1: the operator took the selection away.
      if (row >= 0) {
        table->selectRow(row);
      } else {
        table->clearSelection();
      }
      if (force) dialog.findChild<QRadioButton*>("forceSettle")->setChecked(true);
    });
  };
  struct Case {
    const char* name;
    const char* rule;
    ScriptedTesterUi::DialogScript script;  // null: no dialog is expected
    QList<QPair<QString, QString>> rows;    // the table afterwards
    const char* action;                     // the action afterwards
    const char* error;                      // the result page's text; empty: the input page
  } cases[] = {
      {"upload", kBatches, pick(1, false), {{"action", "settle"}, {"batch", "13"}, {"sub", "2"}}, "passthrough", ""},
      {"force", kBatches, pick(0, true),
       {{"action", "admin"}, {"admin", "forcesettle"}, {"batch", "12"}, {"sub", "1"}}, "passthrough", ""},
      {"OK at once: the first batch", kBatches, ScriptedTesterUi::accepting([](QDialog&) {}),
       {{"action", "settle"}, {"batch", "12"}, {"sub", "1"}}, "passthrough", ""},
      {"cancelled", kBatches, ScriptedTesterUi::rejecting(), {{"keep", "me"}}, "ping", ""},
      {"no batch selected", kBatches, pick(-1, false), {{"keep", "me"}}, "ping", "No batch selected"},
      {"no open batches", R"({"match": {"admin": "bt"}, "rows": [["batchnum", "sub"]]})", nullptr, {{"keep", "me"}},
       "ping", "No open batches"},
      {"not a list", R"({"match": {"admin": "bt"}, "reply": {"verbiage": "Bad login"}})", nullptr, {{"keep", "me"}},
       "ping", "Error: Batch totals was not returned as CSV:\n\nBad login"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rules(c.rule);
    open();
    line("vantrelSharedSecret")->clear();
    selectAction("ping");
    setRows({{"keep", "me"}});
    const std::size_t dialogs = ui_.asked.size();
    if (c.script) ui_.dialogScripts.push_back(c.script);
    click("settleBtn");
    EXPECT_EQ(ui_.asked.size(), dialogs + (c.script ? 1 : 0));
    EXPECT_EQ(rows(), c.rows);
    EXPECT_EQ(box("vantrelAction")->currentText(), QLatin1String(c.action));
    if (*c.error == '\0') {
      EXPECT_EQ(page(), inputPage);
    } else {
      EXPECT_EQ(page(), resultPage);
      EXPECT_EQ(resultText(), QLatin1String(c.error));
    }
    closeWindow();
  }

  // The six keys in the order they were added (the fake's raw log keeps a frame's order), the
  // empty shared secret among them.
  EXPECT_TRUE(inOrderInLastLine(*service_, "\"admin\": \"bt\"",
                                {"\"v_action\": \"passthrough\"", "\"v_sharedsecret\": \"\"", "\"action\": \"admin\"",
                                 "\"admin\": \"bt\"", "\"username\": \"demo_retail:public\"", "\"password\": \"********\""}));
}

}  // namespace
