// The main window on a real X server (Xvfb, no window manager), against the fake service: what
// the window shows at its default size once its contents change, measured on the window as the
// server maps it. Screenshots go to the build folder (tester_x11_*.png) for a look by eye.
#include <QGuiApplication>
#include <QHeaderView>
#include <QScreen>
#include <QWindow>

#include "tester/testing/whole_content.h"
#include "tester/window/tests/window_fixture.h"

namespace {

using namespace window_test;

// The service's lists as VantrelHeadless gives them: an Augusta on HID whose reader reports no
// product name, and the device types with their connectivity.
const char* kServiceLists = R"(
  {"match": {"v_action": "hidlist"}, "rows": [["devicetype", "manufacturer", "model", "product", "serialnum"],
      ["idtech_augusta", "ID TECH", "ID TECH Augusta", "", "AUG0000001"]]},
  {"match": {"v_action": "devicetypes"}, "rows": [["model", "devicetype", "connectivity"],
      ["ID TECH Augusta", "idtech_augusta", "HID"], ["ID TECH Spectrum Pro", "idtech_spectrum", "HID|SERIAL"],
      ["Ingenico RBA 14+", "ingenico_rba", "HID|SERIAL|BLUETOOTH|IP|IPCLIENT"]]})";

class WindowX11Test : public WindowTest {
protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs the xcb platform on an X server";
    WindowTest::SetUp();
  }

  // Shown and mapped by the X server, its pending events handled.
  void exposed() {
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    QTest::qWait(200);
  }
  // The window as the X server has it; its picture saved for a look.
  QRect onScreen(const char* name) const {
    const QRect geometry = window_->windowHandle()->geometry();
    const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).copy(geometry).toImage();
    shot.save(QStringLiteral(SCREENSHOT_DIR "/tester_x11_%1.png").arg(QLatin1String(name)));
    return geometry;
  }
};

// A plan with a 76-character test name at the window's default size: the Name column stops at its
// bound and elides the name (whole in its tooltip), Outcome and Comments show their cells whole
// and every header whole.
TEST_F(WindowX11Test, ALongTestNameLeavesOutcomeAndCommentsReadable) {
  open();
  exposed();
  const QString longName = QStringLiteral("Sale keyed with AVS and CVV on the second terminal, then voided by t");
  const QString name76 = longName + QStringLiteral("he clerk");
  ASSERT_EQ(name76.size(), 76);
  std::filesystem::create_directories(at("logs"));
  line("logDir")->setText(qat("logs"));
  put(at("plan.csv"), "name,v_action,action,amount,outcome,comments\n\"" + name76.toStdString() +
                          "\",txnrequest,sale,12.34,Approved,\nReturn,txnrequest,return,5.00,Approved,\n");
  put(at("logs/Return.json"), R"({"status": "Pass", "comments": "Printed twice"})");
  ui_.fileAnswers.push_back(qat("plan.csv"));
  w<QAction>("actionLoad_Test_Plan")->trigger();
  QTableWidget* table = w<QTableWidget>("testPlanTable");
  ASSERT_EQ(table->rowCount(), 2);
  QTest::qWait(200);
  const QRect window = onScreen("plan_long_name");

  EXPECT_EQ(window.width(), window_->width());
  EXPECT_LE(table->columnWidth(1), table->fontMetrics().averageCharWidth() * 30);
  EXPECT_LT(table->columnWidth(1), table->fontMetrics().horizontalAdvance(name76)) << "the name is elided";
  EXPECT_EQ(table->item(0, 1)->toolTip(), "<p>" + name76 + "</p>");
  // The Name column elides; the others, Outcome and Comments too, show their cells and headers.
  EXPECT_TRUE(showsEveryColumn(*table, {1}));
  const QHeaderView& header = *table->horizontalHeader();
  for (int column : {5, 6}) {
    EXPECT_GE(table->columnWidth(column), header.sectionSizeHint(column)) << column;
    EXPECT_GE(table->columnWidth(column), table->fontMetrics().horizontalAdvance(QStringLiteral("Approved with receipt")))
        << column;
  }
}

// Switching to HID while the window runs: the window takes the width the new lists want at once,
// so the Augusta's path, the user name and the log folder show whole; the path names the reader
// without the empty product, and the type follows the device rather than the one chosen for IP.
TEST_F(WindowX11Test, SwitchingToHidAtRunTime) {
  rules(kServiceLists);
  open(IP);
  exposed();
  ASSERT_EQ(items(*box("deviceDeviceType")), (QStringList{"Ingenico RBA 14+=ingenico_rba", "None=None"}));
  box("deviceDeviceType")->setCurrentIndex(0);
  // The RBA terminal's address, as the tester's command line names it.
  box("deviceDevicePath")->lineEdit()->setText("127.0.0.1:12000");
  QTest::keyClick(box("deviceDevicePath")->lineEdit(), Qt::Key_Return);
  std::filesystem::create_directories(at("logs/terminal logs of the second lane"));
  line("logDir")->setText(qat("logs/terminal logs of the second lane"));
  const int before = window_->width();

  box("deviceDeviceConnectivity")->setCurrentIndex(HID);
  ASSERT_TRUE(waitForPage(inputPage));
  QTest::qWait(300);
  const QRect window = onScreen("switched_to_hid");

  EXPECT_EQ(box("deviceDevicePath")->currentText(), "ID TECH (AUG0000001)");
  EXPECT_EQ(box("deviceDevicePath")->currentData().toString(), "AUG0000001");
  EXPECT_EQ(box("deviceDeviceType")->currentText(), "ID TECH Augusta");
  EXPECT_GE(window_->width(), before);
  EXPECT_EQ(window.width(), window_->width());
  EXPECT_TRUE(showsEveryItem(*box("deviceDevicePath")));
  EXPECT_TRUE(showsEveryItem(*box("deviceDeviceType")));
  EXPECT_TRUE(showsWholeText(*line("trevalaUsername")));
  // The log folder's field keeps the room it asks for.
  EXPECT_GE(line("logDir")->width(), line("logDir")->sizeHint().width());
  EXPECT_GE(window_->width(), window_->sizeHint().width());
}

}  // namespace
