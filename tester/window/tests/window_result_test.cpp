// A transaction from the window: the progress page with the service's status and Cancel, the
// result page with the request, the response and the example receipt, the log files of each
// set, the approval that later presets take, and the payment server's log settings.
#include <QListWidget>
#include <QMenu>

#include <cstdlib>
#include <functional>

#include "base/certificate.h"
#include "tester/receipts/formatter.h"
#include "tester/window/tests/window_fixture.h"
#include "widget_helpers.h"

namespace {

using namespace window_test;

// Helpers for driving a transaction from the input page to the result page.
class ResultTest : public WindowTest {
protected:
  // A sale of the presets, sent with no device flags (no device is set up).
  void sendSale() {
    // The sale button fills the preset request; the flags are cleared because no device is set up.
    // An ASSERT failure inside this void helper returns only from the helper, and the test goes
    // on.
    click("saleBtn");
    line("vantrelFlags")->clear();
    ASSERT_TRUE(sendAndWait());
  }
  // Restarts to the input page and loads the void preset. Row 1's value is the ttid that the
  // preset took from the last approval; with fewer than two rows, value() gives an empty pair.
  QString voidTtid() {
    click("restart");
    click("voidBtn");
    return rows().value(1).second;
  }
  bool hidden(const char* name) const { return w<QWidget>(name)->isHidden(); }
};

TEST_F(ResultTest, ProgressStatusAndCancel) {
  // The txnrequest gets no answer, so the transaction stays open while status polls return PROMPT
  // that cannot be cancelled.
  rules(R"({"match": {"v_action": "txnrequest"}, "no_answer": true},
           {"match": {"v_action": "status"}, "reply": {"v_errorcode": "SUCCESS", "v_status": "PROMPT", "verbiage": "Insert card", "v_cancelable": "no"}})");
  open();
  click("saleBtn");
  line("vantrelFlags")->clear();
  click("send");
  // The progress page shows the preset's action and amount, hides the plan's test and notes, and
  // disables the menu actions that would change settings or the plan.
  ASSERT_EQ(page(), progressPage);
  EXPECT_EQ(w<QLabel>("statusAction")->text(), "sale");
  EXPECT_EQ(w<QLabel>("statusAmount")->text(), "1.00");
  EXPECT_FALSE(hidden("statusAction") || hidden("statusAmount"));
  EXPECT_TRUE(hidden("statusTest") && hidden("statusNotes"));
  EXPECT_FALSE(w<QAction>("actionTrevala_Logging")->isEnabled());
  EXPECT_FALSE(w<QAction>("actionLoad_Test_Plan")->isEnabled());

  // The status line joins v_status and the verbiage with " - ".
  ASSERT_TRUE(spinUntil([this] { return w<QLabel>("status")->text() == "PROMPT - Insert card"; }));
  EXPECT_TRUE(hidden("cancel"));
  // An empty status that may be cancelled shows the box and keeps the text.
  service_->set_rules(R"({"rules": [{"match": {"v_action": "txnrequest"}, "no_answer": true},
      {"match": {"v_action": "status"}, "reply": {"v_errorcode": "SUCCESS", "v_status": "", "v_cancelable": "YES"}}]})");
  ASSERT_TRUE(spinUntil([this] { return !hidden("cancel"); }));
  EXPECT_EQ(w<QLabel>("status")->text(), "PROMPT - Insert card");

  // The Cancel click sends a cancel request but does not end the transaction itself.
  QTest::mouseClick(w<QDialogButtonBox>("cancel")->button(QDialogButtonBox::Cancel), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([this] { return !loggedWith("v_action", "cancel").empty(); }));
  // The page stays until the transaction's own result; ended here by the tester's stop.
  EXPECT_EQ(page(), progressPage);
  // Stopping the workers ends the held request; its error becomes the result.
  tester_link::stopWorkers();
  ASSERT_TRUE(waitForPage(resultPage));
  EXPECT_EQ(resultText(), "Error: Unexpected disconnect: Tester is closing");
  settle();
  const auto cancels = loggedWith("v_action", "cancel");
  ASSERT_EQ(cancels.size(), 1u);
  // The single cancel carries v_id 1000 and the form's user name.
  EXPECT_EQ(cancels.front().request.get_or("v_id"), "1000");
  EXPECT_EQ(cancels.front().request.get_or("username"), "demo_retail:public");
  // After restart the logging action is enabled again.
  click("restart");
  EXPECT_EQ(page(), inputPage);
  EXPECT_TRUE(w<QAction>("actionTrevala_Logging")->isEnabled());
}

// The result page of an approved sale, word for word, and the files of its log set.
TEST_F(ResultTest, SaleResultAndLogFiles) {
  // An approved sale with a receipt timestamp; setTadmin below makes the payment server's log part
  // of the set.
  rules(R"({"match": {"action": "sale"}, "reply": {"code": "AUTH", "ttid": "77", "auth": "A00077", "account": "XXXXXXXXXXXX1111", "cardtype": "VISA", "amount": "1.00", "rcpt_host_ts": "011524103000"}})");
  open();
  useLogDir();
  setTadmin();
  sendSale();
  // Keys are sorted and padded to the longest key in their block, plus one space. In the request
  // the longest is v_deviceidlemessage (19), so "action" gets 14 spaces. In the response it is
  // rcpt_host_ts (12), so "account" gets 6. The password shows as ****.
  const QString requestText = QStringLiteral(
      "--- REQUEST ---\n"
      "action              = sale\n"
      "amount              = 1.00\n"
      "laneid              = 1\n"
      "nsf                 = yes\n"
      "ordernum            = 1000\n"
      "password            = ****\n"
      "username            = demo_retail:public\n"
      "v_action            = txnrequest\n"
      "v_deviceidlemessage = WELCOME\n"
      "v_id                = 1000\n"
      "\n"
      "--- RESPONSE ---\n"
      "account      = XXXXXXXXXXXX1111\n"
      "amount       = 1.00\n"
      "auth         = A00077\n"
      "cardtype     = VISA\n"
      "code         = AUTH\n"
      "rcpt_host_ts = 011524103000\n"
      "ttid         = 77\n"
      "\n"
      "--- Example Receipt ---\n");
  // Holds the real password; the receipt is built from the same request and response and must
  // follow the header text exactly.
  const KVSMap request{{"action", "sale"}, {"amount", "1.00"}, {"laneid", "1"}, {"nsf", "yes"}, {"ordernum", "1000"},
                       {"password", "demo2pass9"}, {"username", "demo_retail:public"}, {"v_action", "txnrequest"},
                       {"v_deviceidlemessage", "WELCOME"}, {"v_id", "1000"}};
  const KVSMap response{{"account", "XXXXXXXXXXXX1111"}, {"amount", "1.00"}, {"auth", "A00077"}, {"cardtype", "VISA"},
                        {"code", "AUTH"}, {"rcpt_host_ts", "011524103000"}, {"ttid", "77"}};
  const QString receipt = Formatter::formatReceipt(request, response);
  EXPECT_TRUE(receipt.contains("SALE"));
  EXPECT_EQ(resultText(), requestText + receipt);

  // No lnv text came with this sale, so only the lnv file is missing from the set.
  for (const char* file : {"1_req.txt", "1_rsp.txt", "1_rct.txt", "1_tvl.txt"}) EXPECT_TRUE(logExists(file)) << file;
  EXPECT_FALSE(logExists("1_lnv.txt"));
  const std::string requestLog = get(at("logs/1_req.txt"));
  EXPECT_NE(requestLog.find("password            = ****\n"), std::string::npos) << requestLog;
  EXPECT_EQ(requestLog.find("demo2pass9"), std::string::npos);
  // The receipt file is the receipt followed by one newline.
  EXPECT_EQ(get(at("logs/1_rct.txt")), (receipt + "\n").toStdString());
  // The payment server's log, pulled through the tadmin account, names the sale it saw.
  EXPECT_NE(get(at("logs/1_tvl.txt")).find("action sale"), std::string::npos);
  EXPECT_FALSE(hidden("paramsOpenTvlLog"));
  EXPECT_TRUE(hidden("paramsOpenLNVLog"));
  EXPECT_FALSE(hidden("printReceipt"));
  EXPECT_FALSE(hidden("renameLogFiles"));

  // The buttons open the set just written, then the renamed one.
  click("paramsOpenTvlLog");
  // Opening goes through the scripted UI, which records the path instead of opening anything.
  ASSERT_EQ(ui_.openedFiles.size(), 1u);
  EXPECT_EQ(ui_.openedFiles.back(), qat("logs/1_tvl.txt"));
  // The rename changes every file of set 1 to the given prefix, and the open button then follows
  // the new name.
  line("logFilename")->setText("visa");
  click("renameLogFiles");
  EXPECT_EQ(ui_.asked.back(),
            (ScriptedTesterUi::Asked{ScriptedTesterUi::Kind::Information, "Complete", "Log files renamed", {}}));
  EXPECT_TRUE(logExists("visa_req.txt") && logExists("visa_tvl.txt") && !logExists("1_req.txt"));
  click("paramsOpenTvlLog");
  EXPECT_EQ(ui_.openedFiles.back(), qat("logs/visa_tvl.txt"));
  line("logFilename")->clear();
  click("renameLogFiles");
  // An empty prefix raises an error box.
  EXPECT_EQ(ui_.asked.back(), (ScriptedTesterUi::Asked{ScriptedTesterUi::Kind::Critical, "Error", "Prefix cannot be empty", {}}));

  // Restart forgets the prefix: the next set is numbered 2.
  click("restart");
  EXPECT_TRUE(resultText().isEmpty());
  sendSale();
  EXPECT_TRUE(logExists("2_req.txt"));
}

// Files and texts go out, but never into the result page or the request log.
// The log folder from the chooser: it counts the sets already there, and the next run's
// chooser starts in it.
TEST_F(ResultTest, LogFolderChooser) {
  // The highest number among these files is 12, whatever their suffix, so the next set must be 13.
  put(at("chosen/3_req.txt"), "x");
  put(at("chosen/12_lnv.txt"), "x");
  put(at("chosen/7_notes.txt"), "x");
  open();
  const QString home = QString::fromStdString(home_.string());
  // No answer is queued, so the chooser, opened on the home folder, returns nothing and the field
  // stays empty.
  click("logDirSelect");
  EXPECT_EQ(ui_.asked.back(),
            (ScriptedTesterUi::Asked{ScriptedTesterUi::Kind::Directory, "Select Log Directory", home, {}}));
  EXPECT_EQ(line("logDir")->text(), "") << "cancelled";
  ui_.fileAnswers.push_back(qat("chosen"));
  click("logDirSelect");
  EXPECT_EQ(line("logDir")->text(), qat("chosen"));
  sendSale();
  EXPECT_TRUE(std::filesystem::exists(at("chosen/13_req.txt")));

  // The next window's chooser starts in the folder chosen here, so the choice outlives the window.
  closeWindow();
  open();
  click("logDirSelect");
  EXPECT_EQ(ui_.asked.back().text, qat("chosen"));
}

TEST_F(ResultTest, FileAndPrintTextAreRemovedWhateverTheKeysCase) {
  open();
  useLogDir();
  const KVSMap request{{"V_B64DATA", "QUFB"}, {"v_Text", "Total 1.00"}, {"v_action", "deviceupload"}};
  // setResult is called directly through the meta-object with a request, a response, an empty
  // string and the lnv text. This needs it invokable by name and KVSMap usable with Q_ARG.
  ASSERT_TRUE(QMetaObject::invokeMethod(window_.get(), "setResult", Q_ARG(KVSMap, request),
                                        Q_ARG(KVSMap, (KVSMap{{"v_errorcode", "SUCCESS"}})), Q_ARG(QString, ""),
                                        Q_ARG(QString, "lnv line")));
  // Both keys are removed although one is upper case and the other mixed. With no receipt the text
  // ends right after the response, with no trailing newline.
  const QString expected = QStringLiteral(
      "--- REQUEST ---\n"
      "V_B64DATA = <REMOVED>\n"
      "v_Text    = <REMOVED>\n"
      "v_action  = deviceupload\n"
      "\n"
      "--- RESPONSE ---\n"
      "v_errorcode = SUCCESS");
  EXPECT_EQ(resultText(), expected);
  // The request log holds the aligned lines without the section header.
  EXPECT_EQ(get(at("logs/1_req.txt")), "V_B64DATA = <REMOVED>\nv_Text    = <REMOVED>\nv_action  = deviceupload\n");
  EXPECT_EQ(get(at("logs/1_lnv.txt")), "lnv line\n");
  EXPECT_FALSE(hidden("paramsOpenLNVLog"));
  // No receipt for this action: nothing to print.
  EXPECT_TRUE(hidden("printReceipt"));
}

TEST_F(ResultTest, ReceiptsByAction) {
  // The finish reply carries the amount and timestamp; the void's reply carries neither.
  rules(R"({"match": {"v_action": "txnfinish"}, "reply": {"code": "AUTH", "ttid": "90", "amount": "2.00", "rcpt_host_ts": "011524103000"}},
           {"match": {"action": "void"}, "reply": {"code": "AUTH", "ttid": "91"}})");
  open();
  line("vantrelFlags")->clear();
  click("quickSaleStartBtn");
  ASSERT_TRUE(sendAndWait());
  click("restart");
  // The finish asks for the amount, so the answer is queued before the click.
  ui_.textAnswers.push_back(QString("2.00"));
  click("quickSaleFinishBtn");
  ASSERT_TRUE(sendAndWait());
  // The txnfinish carries no action: its receipt is the start's sale.
  EXPECT_TRUE(resultText().contains("--- Example Receipt ---"));
  EXPECT_TRUE(resultText().contains("SALE")) << resultText().toStdString();
  EXPECT_FALSE(hidden("printReceipt"));

  click("restart");
  click("voidBtn");
  ASSERT_TRUE(sendAndWait());
  EXPECT_FALSE(resultText().contains("--- Example Receipt ---"));
  EXPECT_TRUE(hidden("printReceipt"));
}

// An error page after a receipt: discovery, settlement, or the receipt's own print on the
// terminal failing. Print Receipt prints the receipt of the page shown, and these have none.
TEST_F(ResultTest, ErrorPagesOfferNoEarlierReceipt) {
  // Each rule breaks a different follow-up: discovery over serial and the terminal print are
  // dropped, and settlement gets a reply that is not CSV.
  rules(R"({"match": {"action": "sale"}, "reply": {"code": "AUTH", "ttid": "5", "amount": "1.00"}},
           {"match": {"v_action": "seriallist"}, "drop": true},
           {"match": {"admin": "bt"}, "reply": {"verbiage": "Bad login"}},
           {"match": {"v_action": "deviceprint"}, "drop": true})");
  struct Case {
    const char* name;
    std::function<void()> provoke;  // from the sale's result page
    const char* error;
  } cases[] = {
      {"device discovery",
       [this] {
         click("restart");
         box("deviceDeviceConnectivity")->setCurrentIndex(Serial);
       },
       "Error: Unexpected disconnect: "},
      {"settlement",
       [this] {
         click("restart");
         click("settleBtn");
       },
       "Error: Batch totals was not returned as CSV"},
      {"the receipt printed on the terminal",
       [this] {
         // Picks the terminal as the printer from the item prompt the print button raises.
         ui_.itemAnswers.push_back(QString("Device"));
         click("printReceipt");
       },
       "Error: Unexpected disconnect: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    sendSale();
    ASSERT_TRUE(resultText().contains("--- Example Receipt ---"));
    ASSERT_FALSE(hidden("printReceipt"));
    c.provoke();
    // Waits for the error page, since discovery and printing finish later.
    ASSERT_TRUE(spinUntil([this] { return page() == resultPage && resultText().startsWith("Error"); }));
    EXPECT_TRUE(resultText().startsWith(QLatin1String(c.error))) << resultText().toStdString();
    EXPECT_TRUE(hidden("printReceipt"));
    // The earlier sale's receipt must not be printable: the button is hidden and disabled.
    EXPECT_FALSE(w<QWidget>("printReceipt")->isEnabled());
    closeWindow();
  }
}

TEST_F(ResultTest, TheLastApprovalFeedsTheTakeBackPresets) {
  // The first sale's code is lower-case "auth" and it applies once; later sales are declined with
  // ttid 88.
  rules(R"({"match": {"action": "sale"}, "reply": {"code": "auth", "ttid": "77"}, "times": 1},
           {"match": {"action": "sale"}, "reply": {"code": "DENY", "ttid": "88"}})");
  open();
  sendSale();
  EXPECT_EQ(voidTtid(), "77");
  sendSale();
  // After the decline, the void preset still takes 77.
  EXPECT_EQ(voidTtid(), "77") << "a decline leaves the approval";
}

// A failed transaction's set is counted, and may be renamed, only when its payment-server log
// was written.
TEST_F(ResultTest, ErrorResultsAndTheLogCounter) {
  // Only the 9.99 sale gets a raw CSV body with CRLF line ends; the result shows it with plain
  // newlines.
  rules(R"({"match": {"action": "sale", "amount": "9.99"}, "raw": "a,b\r\n1,2\r\n"})");
  open();
  useLogDir();
  auto sendAmount = [this](const char* amount) {
    click("saleBtn");
    kvs()->item(1, 1)->setText(QLatin1String(amount));
    line("vantrelFlags")->clear();
    ASSERT_TRUE(sendAndWait());
  };

  sendAmount("9.99");
  EXPECT_EQ(resultText(), "a,b\n1,2") << "the raw reply, as the view shows it";
  // Without a payment-server log, a failed set is not numbered and cannot be renamed.
  EXPECT_TRUE(hidden("renameLogFiles") && hidden("logFilename") && hidden("logFilenamePrefixLabel"));
  click("restart");
  sendAmount("1.00");
  // The next successful sale still takes number 1.
  EXPECT_TRUE(logExists("1_req.txt")) << "the error took no number";
  EXPECT_FALSE(hidden("renameLogFiles"));

  click("restart");
  // With the tadmin account set, the failed sale writes its payment-server log as set 2, though no
  // request log, and it can be renamed.
  setTadmin();
  sendAmount("9.99");
  EXPECT_TRUE(logExists("2_tvl.txt"));
  EXPECT_FALSE(logExists("2_req.txt"));
  EXPECT_FALSE(hidden("renameLogFiles"));
  click("restart");
  sendAmount("1.00");
  // The counter moved past 2, so the next sale is 3.
  EXPECT_TRUE(logExists("3_req.txt"));
}

TEST_F(ResultTest, BadTadminFromTheWorker) {
  // The payment server refuses to start log buffering, so the worker reports the error and drops
  // the account.
  rules(R"({"match": {"setlogging": "buffer"}, "reply": {"code": "DENY", "verbiage": "Not allowed"}})");
  open();
  setTadmin();
  sendSale();
  ASSERT_FALSE(ui_.asked.empty());
  EXPECT_EQ(ui_.asked.back(),
            (ScriptedTesterUi::Asked{ScriptedTesterUi::Kind::Critical, "Error",
                                     "Trevala logging error:\nTrevala log buffering could not be started\n\n"
                                     "Clearing TADMIN credentials",
                                     {}}));
  // Cleared: the next transaction asks the payment server nothing.
  click("restart");
  mark();
  sendSale();
  // No setlogging request follows, since the credentials were cleared.
  EXPECT_TRUE(loggedWith("action", "setlogging").empty());
}

// A payment server with a certificate of its own making, as a demo's: the log account reaches it
// once SSL_CERT_FILE names that certificate; until then the box says how to trust it.
TEST_F(ResultTest, PaymentServerTrustedThroughSslCertFile) {
  using Kind = base::SubjectAltName::Kind;
  base::CertificateRequest request;
  request.common_name = "localhost";
  request.organisation = "Demo";
  request.alt_names = {{Kind::dns, "localhost"}, {Kind::ip, "127.0.0.1"}};
  base::GeneratedCertificate pair;
  std::string why;
  ASSERT_TRUE(base::generate_self_signed(request, pair, why)) << why;
  put(at("own/server.pem"), pair.certificate_pem);
  put(at("own/server.key"), pair.key_pem);
  // A second fake server serves this certificate, apart from the suite's own.
  fake_trevala::FakeTrevala own({"--cert", at("own/server.pem"), "--key", at("own/server.key")});
  ASSERT_TRUE(own.running()) << own.error();

  // The suite's trust (its test CA) comes back whatever happens here.
  struct Trust {
    // The saved value is put back by the destructor, even when an ASSERT leaves the test early.
    std::string saved = std::getenv("SSL_CERT_FILE");
    ~Trust() { ::setenv("SSL_CERT_FILE", saved.c_str(), 1); }
  } trust;
  const struct {
    const char* name;
    std::string file;
    bool trusted;
  } cases[] = {
      {"the system's and the suite's test CA", trust.saved, false},
      {"its certificate in SSL_CERT_FILE", at("own/server.pem"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("SSL_CERT_FILE", c.file.c_str(), 1);
    open();
    // The accepting script fills the account and points the location at the second fake's port.
    ui_.dialogScripts.push_back(ScriptedTesterUi::accepting([&own](QDialog& dialog) {
      dialog.findChild<QLineEdit*>("tadmin_username")->setText("tadmin");
      dialog.findChild<QLineEdit*>("tadmin_password")->setText("t-pass");
      dialog.findChild<QLineEdit*>("tadmin_location")->setText(QStringLiteral("127.0.0.1:%1").arg(own.port()));
    }));
    w<QAction>("actionTrevala_Logging")->trigger();
    // The box and request counts are taken before the sale, so only what this sale raised is read.
    const std::size_t before = ui_.asked.size();
    const std::size_t ownBefore = own.requests().size();
    sendSale();
    QStringList boxes;
    for (std::size_t i = before; i < ui_.asked.size(); ++i) {
      if (ui_.asked[i].kind == ScriptedTesterUi::Kind::Critical) boxes << ui_.asked[i].text;
    }
    std::vector<std::string> asked;
    for (const auto& r : requestsSince(own, ownBefore)) asked.emplace_back(r.request.get_or("setlogging"));
    if (c.trusted) {
      EXPECT_TRUE(boxes.isEmpty()) << boxes.join("|").toStdString();
      // When trusted, the log account starts buffering and then fetches the buffer, in that order.
      EXPECT_EQ(asked, (std::vector<std::string>{"buffer", "getbuffer"}));
    } else {
      ASSERT_EQ(boxes.size(), 1);
      const QString box = boxes.front();
      // When not trusted, the single box joins the connection error, a hint naming SSL_CERT_FILE,
      // and the notice that the credentials are cleared.
      EXPECT_TRUE(box.startsWith("Trevala logging error:\nError: Connection failed: ")) << box.toStdString();
      EXPECT_TRUE(box.contains("certificate verify failed")) << box.toStdString();
      EXPECT_TRUE(box.endsWith("\nTo trust the server's certificate, start VantrelTester with the environment variable "
                               "SSL_CERT_FILE naming its CA certificate (PEM).\n\nClearing TADMIN credentials"))
          << box.toStdString();
      EXPECT_TRUE(asked.empty());
    }
    closeWindow();
  }
}

// The log settings dialog: what it is prefilled with, and what an acceptance leaves.
TEST_F(ResultTest, TrevalaLoggingSettings) {
  open();
  struct Prefill {
    QString username;
    QString location;
    QStringList levels;
    QString password;
  };
  // Opens the dialog, records its prefill, types into it (null leaves a field) and ticks the
  // given levels only when `levels` is set.
  auto run = [this](const char* user, const char* password, const char* where, const char* levels, bool accept) {
    // The script runs inside trigger(), so `seen` is filled before run returns it.
    Prefill seen;
    ui_.dialogScripts.push_back([&seen, user, password, where, levels, accept](QDialog& dialog) {
      auto* list = dialog.findChild<QListWidget*>("logLevel");
      seen = {dialog.findChild<QLineEdit*>("tadmin_username")->text(), dialog.findChild<QLineEdit*>("tadmin_location")->text(),
              checkedTexts(*list), dialog.findChild<QLineEdit*>("tadmin_password")->text()};
      if (user) dialog.findChild<QLineEdit*>("tadmin_username")->setText(QLatin1String(user));
      if (password) dialog.findChild<QLineEdit*>("tadmin_password")->setText(QLatin1String(password));
      if (where) dialog.findChild<QLineEdit*>("tadmin_location")->setText(QLatin1String(where));
      if (levels) {
        // Each row is ticked only if its text is one of the '|'-separated levels; an empty string
        // unticks all of them.
        for (int row = 0; row < list->count(); ++row) {
          list->item(row)->setCheckState(QString(levels).split('|').contains(list->item(row)->text()) ? Qt::Checked
                                                                                                     : Qt::Unchecked);
        }
      }
      if (accept) dialog.accept();
      // The return value tells the scripted UI whether the dialog was accepted.
      return accept ? static_cast<int>(QDialog::Accepted) : static_cast<int>(QDialog::Rejected);
    });
    const std::size_t before = ui_.asked.size();
    w<QAction>("actionTrevala_Logging")->trigger();
    QString box;
    // Keeps the last critical box raised during this run, or an empty string if none was raised.
    for (std::size_t i = before; i < ui_.asked.size(); ++i) {
      if (ui_.asked[i].kind == ScriptedTesterUi::Kind::Critical) box = ui_.asked[i].text;
    }
    return std::pair{seen, box};
  };
  // In the dialog's list order.
  auto sorted = [](QStringList list) {
    list.sort();
    return list;
  };
  // Both the defaults and what the dialog shows are sorted before comparing, so order does not
  // matter.
  const QStringList defaults = sorted(VantrelTester::defaultTadminLogLevel.split('|'));
  auto error = [](const char* reason) {
    return QStringLiteral("Trevala logging error:\n%1\n\nClearing TADMIN credentials").arg(reason);
  };

  // At start: no account, the default levels, the password field empty.
  auto [start, none] = run(nullptr, nullptr, nullptr, nullptr, false);
  EXPECT_EQ(start.username, "");
  EXPECT_EQ(start.location, "");
  EXPECT_EQ(sorted(start.levels), defaults);
  EXPECT_EQ(none, "");

  struct Case {
    const char* name;
    const char* user;
    const char* password;
    const char* where;
    const char* levels;
    QString box;           // the error box, empty for none
    const char* location;  // the next prefill's location ("" after a reset)
    const char* username;
  } cases[] = {
      {"complete", "tadmin", "t-pass", "127.0.0.1:65535", "WARN|ERROR", "", "127.0.0.1:65535", "tadmin"},
      {"the held password stays when the field is left empty", "other", nullptr, "host:8443", nullptr, "", "host:8443",
       "other"},
      {"no level ticked resets everything", nullptr, nullptr, nullptr, "", error("Some logging parameters invalid"), "",
       ""},
      {"no password held", "tadmin", nullptr, "127.0.0.1:1", "WARN", error("Some logging parameters invalid"), "", ""},
      {"an empty user name wins over a bad location", "", "pw", "nowhere", "WARN",
       error("Some logging parameters invalid"), "", ""},
      {"no colon", "tadmin", "pw", "nowhere", nullptr, error("Location invalid"), "", ""},
      {"port 0", "tadmin", "pw", "host:0", nullptr, error("Location invalid"), "", ""},
      {"port not a number", "tadmin", "pw", "host:https", nullptr, error("Location invalid"), "", ""},
      {"empty host", "tadmin", "pw", ":8443", nullptr, error("Location invalid"), "", ""},
      {"empty location", "tadmin", "pw", "", nullptr, error("Location invalid"), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is accepted; a second, rejected run then reads what was kept.
    auto [before, box] = run(c.user, c.password, c.where, c.levels, true);
    // Even after a password was held, the dialog's password field starts empty.
    EXPECT_EQ(before.password, "") << "the password is never shown";
    EXPECT_EQ(box, c.box);
    auto [after, unused] = run(nullptr, nullptr, nullptr, nullptr, false);
    EXPECT_EQ(after.location, QLatin1String(c.location));
    EXPECT_EQ(after.username, QLatin1String(c.username));
    // Any error clears the account, and the levels go back to the defaults.
    if (!c.box.isEmpty()) {
      EXPECT_EQ(sorted(after.levels), defaults) << "a reset puts the default levels back";
    }
  }
}

}  // namespace
