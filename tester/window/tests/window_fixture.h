// The main window for tests: a temporary HOME, the fake payment server standing in for the
// service, the scripted TesterUi, ids from a counter, and helpers to reach the form's widgets
// by name, click them and wait for the window's pages.
#pragma once

#include <QAbstractButton>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPrinter>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTest>
#include <QTextEdit>

#include <QAction>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "scripted_tester_ui.h"
#include "tester/window/tests/tester_home.h"
#include "tester/window/tests/worker_harness.h"
#include "tester/window/trevala_link.h"
#include "tester/window/vantrel_tester.h"

namespace window_test {

using namespace worker_test;

// The pages of the window's stacked widget.
enum Page { inputPage = 0, progressPage = 1, resultPage = 2, testPlanResultPage = 3 };

// Indexes of the connectivity box.
enum Connectivity { HID = 0, Serial = 1, Bluetooth = 2, IP = 3, IPClient = 4, None = 5 };

// A scripted TesterUi whose print dialog hands out a printer writing a PDF file.
class PrintingTesterUi : public ScriptedTesterUi {
public:
  QString pdfPath;  // empty: the print dialog is cancelled
  std::unique_ptr<QPrinter> choosePrinter(QWidget*, const QString& title) override {
    asked.push_back({Kind::Print, title, {}, {}});
    if (pdfPath.isEmpty()) return nullptr;
    auto printer = std::make_unique<QPrinter>(QPrinter::ScreenResolution);
    printer->setOutputFormat(QPrinter::PdfFormat);
    printer->setOutputFileName(pdfPath);
    return printer;
  }
};

// Rules for the start-up discovery: two HID devices and three models.
inline const char* kDiscoveryRules = R"(
  {"match": {"v_action": "hidlist"}, "rows": [["manufacturer", "product", "serialnum"],
      ["ID TECH", "Spectrum Pro", "SN1"], ["Ingenico", "iPP320", ""]]},
  {"match": {"v_action": "devicetypes"}, "rows": [["model", "devicetype", "connectivity"],
      ["Lane 3000", "ingenico_rba", "SERIAL|IP"], ["Spectrum Pro", "idtech_spectrum", "HID|serial"],
      ["Augusta", "idtech_augusta", "HID"]]})";

// A request as the fake logged it: "key=value;" in its key order (the password masked).
inline std::string showRequest(const fake_trevala::LoggedRequest& logged) {
  std::string out;
  for (const auto& [key, value] : logged.request) out += key + "=" + value + ";";
  return out;
}

class WindowTest : public TesterHome {
protected:
  // The fake serves as the service and as the payment server's tadmin account at once; the
  // latter's certificate is checked in full, against a test CA the process trusts.
  static void SetUpTestSuite() {
    pki_ = std::filesystem::temp_directory_path() / ("tester_window_pki_" + std::to_string(::getpid()));
    std::filesystem::create_directories(pki_);
    ::setenv("SSL_CERT_FILE", (pki_ / "ca.pem").c_str(), 1);
    service_ = std::make_unique<fake_trevala::FakeTrevala>(std::vector<std::string>{"--test-pki", pki_.string()});
    ASSERT_TRUE(service_->running()) << service_->error();
  }
  static void TearDownTestSuite() {
    service_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(pki_, ignored);
  }

  void SetUp() override {
    TesterHome::SetUp();
    tester_link::resumeWorkers();
    rules("");
    base_ = service_->requests().size();
  }
  void TearDown() override {
    closeWindow();
    TesterHome::TearDown();
  }

  // Closing a window whose workers still run stops them (the process-wide stop): lowered again
  // for the next window.
  void closeWindow() {
    window_.reset();
    settle();
    tester_link::resumeWorkers();
  }

  // The service's rules: `more` (JSON rule objects, comma-separated) before the discovery's.
  static void rules(const std::string& more) {
    service_->set_rules("{\"rules\": [" + (more.empty() ? std::string() : more + ",") + kDiscoveryRules + "]}");
  }
  static QString location() { return QStringLiteral("127.0.0.1:%1").arg(service_->port()); }

  // A window on the fake, shown, its start-up discovery done for `connectivity` (None asks the
  // service nothing); `cmd` holds command-line options.
  VantrelTester& open(Connectivity connectivity = None, int queryLimitMs = kQueryLimitMs,
                      const QHash<QString, QString>& cmd = {}) {
    window_ = std::make_unique<VantrelTester>(cmd, nullptr, ui_,
                                              [this] { return nextId_++; }, queryLimitMs);
    line("vantrelLocation")->setText(location());
    if (connectivity != HID) box("deviceDeviceConnectivity")->setCurrentIndex(connectivity);
    window_->show();
    // The queued start-up discovery runs on the first pass of the event loop.
    QCoreApplication::processEvents();
    EXPECT_TRUE(spinUntil([this] { return page() != progressPage; }));
    base_ = service_->requests().size();
    return *window_;
  }

  template <typename T = QWidget>
  T* w(const char* name) const {
    T* found = window_->findChild<T*>(QLatin1StringView(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  QLineEdit* line(const char* name) const { return w<QLineEdit>(name); }
  QComboBox* box(const char* name) const { return w<QComboBox>(name); }
  QTableWidget* kvs() const { return w<QTableWidget>("kvsTable"); }
  void click(const char* name) const { QTest::mouseClick(w<QAbstractButton>(name), Qt::LeftButton); }

  int page() const { return w<QStackedWidget>("screens")->currentIndex(); }
  QString resultText() const { return w<QTextEdit>("resultEdit")->toPlainText(); }
  bool waitForPage(int wanted, int limitMs = 60000) const {
    return spinUntil([&] { return page() == wanted; }, limitMs);
  }
  // Sends what the form holds and waits for the result page.
  bool sendAndWait() {
    click("send");
    return waitForPage(resultPage);
  }

  // The key/value table's rows, top first.
  QList<QPair<QString, QString>> rows() const {
    QList<QPair<QString, QString>> out;
    for (int row = 0; row < kvs()->rowCount(); ++row) out.append({kvs()->item(row, 0)->text(), kvs()->item(row, 1)->text()});
    return out;
  }
  void setRows(const QList<QPair<QString, QString>>& rows) const {
    kvs()->setRowCount(0);
    for (const auto& [key, value] : rows) {
      const int row = kvs()->rowCount();
      kvs()->insertRow(row);
      kvs()->setItem(row, 0, new QTableWidgetItem(key));
      kvs()->setItem(row, 1, new QTableWidgetItem(value));
    }
  }
  void selectAction(const char* action) const { box("vantrelAction")->setCurrentText(QLatin1String(action)); }

  // Items of a combo box as "text=data".
  static QStringList items(const QComboBox& box) {
    QStringList out;
    for (int i = 0; i < box.count(); ++i) out << box.itemText(i) + "=" + box.itemData(i).toString();
    return out;
  }

  // The requests the service received since the window opened (or since the last mark).
  std::vector<fake_trevala::LoggedRequest> logged() const { return requestsSince(*service_, base_); }
  std::vector<fake_trevala::LoggedRequest> loggedWith(const char* key, const char* value) const {
    return withValue(logged(), key, value);
  }
  // The same without the status poller's requests (which carry no idle message).
  std::vector<fake_trevala::LoggedRequest> sent() const {
    std::vector<fake_trevala::LoggedRequest> out;
    for (auto& r : logged()) {
      if (r.request.get_or("v_action") != "status" || r.request.contains("v_deviceidlemessage")) out.push_back(r);
    }
    return out;
  }
  void mark() { base_ = service_->requests().size(); }

  // Sets the tadmin account to the fake through its dialog, as the operator does.
  void setTadmin(const char* user = "tadmin", const char* password = "t-pass") {
    ui_.dialogScripts.push_back(ScriptedTesterUi::accepting([user, password](QDialog& dialog) {
      dialog.findChild<QLineEdit*>("tadmin_username")->setText(QLatin1String(user));
      dialog.findChild<QLineEdit*>("tadmin_password")->setText(QLatin1String(password));
      dialog.findChild<QLineEdit*>("tadmin_location")->setText(location());
    }));
    w<QAction>("actionTrevala_Logging")->trigger();
  }
  // Commits a log folder inside the temporary home, as typing it and pressing Return does.
  QString useLogDir(const char* name = "logs") {
    const QString dir = qat(name);
    std::filesystem::create_directories(at(name));
    line("logDir")->setText(dir);
    QTest::keyClick(line("logDir"), Qt::Key_Return);
    return dir;
  }
  bool logExists(const char* file) const { return std::filesystem::exists(at(std::string("logs/") + file)); }

  static inline std::filesystem::path pki_;
  static inline std::unique_ptr<fake_trevala::FakeTrevala> service_;
  PrintingTesterUi ui_;
  std::unique_ptr<VantrelTester> window_;
  quint32 nextId_ = 1000;
  std::size_t base_ = 0;
};

}  // namespace window_test
