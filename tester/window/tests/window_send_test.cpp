// The input form to a request, as the service receives it: the form's fields, the key/value
// table, the presets and their chaining, and the table's and fields' dialogs.
#include <QListWidget>
#include <QRadioButton>

#include "tester/window/tests/window_fixture.h"

namespace {

using namespace window_test;

// Adds nothing to WindowTest: these tests use its helpers (open, selectAction, line, box, rows,
// setRows, sendAndWait, logged, sent) and its scripted dialog answers in ui_.
class SendTest : public WindowTest {};

// What one Send makes of the form and the table. Requests go to the fake and are compared as
// it logged them (keys in order, the password masked).
TEST_F(SendTest, FormToRequest) {
  // One Case is one open, fill, Send and close of a fresh window, so nothing set for one case
  // reaches the next.
  struct Case {
    const char* name;
    Connectivity connectivity;
    const char* path;  // typed into the box and committed; "" leaves the list as it is
    const char* type;
    const char* action;
    const char* flags;
    QList<QPair<QString, QString>> rows;
    const char* expected;  // the request as logged; empty: nothing is sent
    const char* error;     // the result page's text when nothing is sent
  } cases[] = {
      {"an empty table: the common keys and a generated id", None, "", "", "status", "DEVICEONLY", {},
       "password=********;username=demo_retail:public;v_action=status;v_deviceidlemessage=WELCOME;v_flags=DEVICEONLY;"
       "v_id=1000;",
       ""},
      {"V_ID from the table, lower-cased", None, "", "", "ping", "", {{"V_ID", "42"}},
       "password=********;username=demo_retail:public;v_action=ping;v_deviceidlemessage=WELCOME;v_id=42;", ""},
      {"an empty v_id row gets a generated one; the upper of two amounts wins", None, "", "", "ping", "",
       {{"v_id", ""}, {"Amount", "1.00"}, {"amount", "2.00"}},
       "amount=1.00;password=********;username=demo_retail:public;v_action=ping;v_deviceidlemessage=WELCOME;"
       "v_id=1000;",
       ""},
      {"a v_action row replaces the form's action after its checks", None, "", "", "txnrequest", "KEY",
       {{"v_action", "status"}},
       "password=********;username=demo_retail:public;v_action=status;v_deviceidlemessage=WELCOME;v_flags=KEY;"
       "v_id=1000;",
       ""},
      {"connectivity None: the type without a device", None, "COM7", "ingenico_rba", "ping", "", {},
       "password=********;username=demo_retail:public;v_action=ping;v_deviceidlemessage=WELCOME;"
       "v_devicetype=ingenico_rba;v_id=1000;",
       ""},
      {"IP with a type and no path: the bare prefix", IP, "", "Lane 3000", "ping", "", {},
       "password=********;username=demo_retail:public;v_action=ping;v_device=IP:;v_deviceidlemessage=WELCOME;"
       "v_devicetype=ingenico_rba;v_id=1000;",
       ""},
      {"HID with a path and no type: neither device key", HID, "ID TECH - Spectrum Pro (SN1)", "None", "ping", "", {},
       "password=********;username=demo_retail:public;v_action=ping;v_deviceidlemessage=WELCOME;v_id=1000;", ""},
      {"HID with both: the serial number after the prefix", HID, "ID TECH - Spectrum Pro (SN1)", "Augusta", "ping", "",
       {},
       "password=********;username=demo_retail:public;v_action=ping;v_device=HID:SN1;v_deviceidlemessage=WELCOME;"
       "v_devicetype=idtech_augusta;v_id=1000;",
       ""},
      {"DEVICEONLY without a type refuses a sale", None, "", "", "txnrequest", "DEVICEONLY|KEY", {}, "",
       "Error: Device and device type cannot be empty"},
      {"a blank before DEVICEONLY does not count", None, "", "", "txnrequest", "KEY| DEVICEONLY", {},
       "password=********;username=demo_retail:public;v_action=txnrequest;v_deviceidlemessage=WELCOME;"
       "v_flags=KEY| DEVICEONLY;v_id=1000;",
       ""},
  };
  // Every case starts from open(), so a box left empty in a case keeps whatever open() gave it for
  // that connectivity.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open(c.connectivity);
    selectAction(c.action);
    line("vantrelFlags")->setText(QLatin1String(c.flags));
    for (const auto& [boxName, text] : {std::pair{"deviceDevicePath", c.path}, std::pair{"deviceDeviceType", c.type}}) {
      // An empty path or type means the box is left untouched rather than set to empty text.
      if (*text == '\0') continue;
      // Typed, then committed as the operator's Return does.
      QComboBox* typed = box(boxName);
      typed->lineEdit()->setText(QLatin1String(text));
      QTest::keyClick(typed->lineEdit(), Qt::Key_Return);
    }
    setRows(c.rows);
    // This holds even when the form refuses to send; the refusal shows only on the result page,
    // which the empty-expected branch checks.
    ASSERT_TRUE(sendAndWait());
    if (*c.expected == '\0') {
      EXPECT_TRUE(logged().empty());
      EXPECT_EQ(resultText(), QLatin1String(c.error));
    } else {
      // On a failed count the result page's text is printed, so a refused send shows its reason.
      ASSERT_EQ(sent().size(), 1u) << resultText().toStdString();
      EXPECT_EQ(showRequest(sent().front()), c.expected);
    }
    closeWindow();
    // The id counter goes back to 1000 so every case can expect v_id=1000; otherwise each
    // generated id would carry on from the last case's.
    nextId_ = 1000;
  }
}

// The username is cleared once, and each action below is tried against the same form.
TEST_F(SendTest, EmptyCredentialsRefuseOnlyTheActionsThatNeedThem) {
  open();
  line("trevalaUsername")->clear();
  for (const char* action : {"passthrough", "txnrequest", "deviceload"}) {
    selectAction(action);
    ASSERT_TRUE(sendAndWait()) << action;
    EXPECT_EQ(resultText(), "Error: Trevala username and password cannot be empty") << action;
    // Goes back from the error page to the form before the next action is chosen.
    click("restart");
  }
  selectAction("status");
  ASSERT_TRUE(sendAndWait());
  ASSERT_EQ(sent().size(), 1u);
  // A status request is sent even with the empty username; the field reaches the request as an
  // empty value.
  EXPECT_EQ(sent().front().request.get_or("username"), "");
  EXPECT_EQ(sent().front().request.get_or("v_action"), "status");
}

// Preset buttons each set the action and replace the table, and some take the next id for both
// v_id and ordernum.
TEST_F(SendTest, Presets) {
  open();
  // A default QString, to compare the flags field's final text against.
  const QString none;

  click("saleBtn");
  EXPECT_EQ(box("vantrelAction")->currentText(), "txnrequest");
  EXPECT_EQ(rows(), (QList<QPair<QString, QString>>{{"action", "sale"}, {"amount", "1.00"}, {"v_id", "1000"},
                                                     {"ordernum", "1000"}, {"laneid", "1"}, {"nsf", "yes"}}));
  // A second Sale takes a new id: 1000, then 1001, with Return and Preauth taking 1002 and 1003.
  click("saleBtn");
  EXPECT_EQ(rows()[2], (QPair<QString, QString>{"v_id", "1001"}));
  EXPECT_EQ(rows()[3], (QPair<QString, QString>{"ordernum", "1001"}));

  click("returnBtn");
  EXPECT_EQ(rows(), (QList<QPair<QString, QString>>{{"action", "return"}, {"amount", "1.00"}, {"v_id", "1002"},
                                                     {"ordernum", "1002"}}));
  click("preauthBtn");
  EXPECT_EQ(rows()[0], (QPair<QString, QString>{"action", "preauth"}));
  // Preauth fills the same six rows as Sale, only its action differs.
  EXPECT_EQ(rows().size(), 6);

  // Before any approval Void, Reversal and Preauth Complete carry an empty ttid, and Void sends it.
  for (const auto& [button, action] : {std::pair{"voidBtn", "void"}, std::pair{"reversalBtn", "reversal"},
                                       std::pair{"preauthcompleteBtn", "force"}}) {
    click(button);
    EXPECT_EQ(box("vantrelAction")->currentText(), "passthrough");
    EXPECT_EQ(rows(), (QList<QPair<QString, QString>>{{"action", action}, {"ttid", ""}})) << button;
  }
  // Void is chosen again to send it, with its empty ttid row.
  click("voidBtn");
  ASSERT_TRUE(sendAndWait());
  // The fake's log is searched by the action key because the passthrough itself carries
  // v_action=passthrough.
  ASSERT_EQ(loggedWith("action", "void").size(), 1u);
  EXPECT_TRUE(loggedWith("action", "void").front().request.contains("ttid"));
  EXPECT_EQ(loggedWith("action", "void").front().request.get_or("ttid"), "");
  click("restart");

  // Quick Sale Start, no amount; its Finish takes the amount typed and the start's v_id.
  click("quickSaleStartBtn");
  // Expected id is 1005: the presets used 1000 to 1003, and the Void just sent had no v_id row, as
  // a table without one gets a generated id.
  EXPECT_EQ(box("vantrelAction")->currentText(), "txnstart");
  EXPECT_EQ(rows(), (QList<QPair<QString, QString>>{{"action", "sale"}, {"v_id", "1005"}, {"ordernum", "1005"},
                                                     {"laneid", "1"}, {"nsf", "yes"}}));
  // Cleared before the send, and the last check shows no later preset writes text back into it.
  line("vantrelFlags")->clear();
  ASSERT_TRUE(sendAndWait());
  click("restart");
  // A nullopt answer stands for a prompt the operator cancelled.
  ui_.textAnswers.push_back(std::nullopt);
  click("quickSaleFinishBtn");
  EXPECT_EQ(box("vantrelAction")->currentText(), "txnstart") << "a cancelled prompt changes nothing";
  EXPECT_EQ(rows().size(), 5);
  ui_.textAnswers.push_back(QString("4.56"));
  click("quickSaleFinishBtn");
  // The prompt is a text one titled "Enter Amount" with label "Amount" and no default.
  EXPECT_EQ(ui_.asked.back(), (ScriptedTesterUi::Asked{ScriptedTesterUi::Kind::Text, "Enter Amount", "Amount", ""}));
  EXPECT_EQ(box("vantrelAction")->currentText(), "txnfinish");
  // The finish keeps only the typed amount and the v_id of the txnstart sent earlier.
  EXPECT_EQ(rows(), (QList<QPair<QString, QString>>{{"amount", "4.56"}, {"v_id", "1005"}}));

  // A request with an amount sets the next sale's.
  setRows({{"amount", "12.34"}});
  selectAction("ping");
  ASSERT_TRUE(sendAndWait());
  click("restart");
  click("saleBtn");
  EXPECT_EQ(rows()[1], (QPair<QString, QString>{"amount", "12.34"}));
  // The presets leave the rest of the form alone.
  EXPECT_EQ(line("vantrelFlags")->text(), none);
}

// No Quick Sale Start was sent in this window, so the finish has no v_id to carry and leaves it
// empty.
TEST_F(SendTest, QuickSaleFinishBeforeAnySend) {
  open();
  ui_.textAnswers.push_back(QString("1.00"));
  click("quickSaleFinishBtn");
  EXPECT_EQ(rows(), (QList<QPair<QString, QString>>{{"amount", "1.00"}, {"v_id", ""}}));
  // An empty answer is a cancelled one.
  setRows({{"keep", "me"}});
  // An empty string is answered like the nullopt cancel: the table keeps its one row.
  ui_.textAnswers.push_back(QString(""));
  click("quickSaleFinishBtn");
  EXPECT_EQ(rows(), (QList<QPair<QString, QString>>{{"keep", "me"}}));
}

// The table's Add, Edit and Remove, and the flags and card-class fields with their dialogs.
TEST_F(SendTest, TableFlagsAndCardClass) {
  open();
  // Builds an accepting dialog script that types the key and the value into the key/value dialog.
  auto fillKv = [](const char* key, const char* value) {
    return ScriptedTesterUi::accepting([key, value](QDialog& dialog) {
      dialog.findChild<QLineEdit*>("kvKey")->setText(QLatin1String(key));
      dialog.findChild<QLineEdit*>("kvValue")->setText(QLatin1String(value));
    });
  };
  // With no row selected Edit starts disabled.
  EXPECT_FALSE(w<QAbstractButton>("kvsEdit")->isEnabled());
  // An accepted dialog left untouched adds an empty key and value row.
  ui_.dialogScripts.push_back(ScriptedTesterUi::accepting());
  click("kvsAdd");
  ui_.dialogScripts.push_back(fillKv("amount", "1.00"));
  click("kvsAdd");
  // A second amount is added as its own row, not merged with the first.
  ui_.dialogScripts.push_back(fillKv("amount", "2.00"));
  click("kvsAdd");
  EXPECT_EQ(rows(), (QList<QPair<QString, QString>>{{"", ""}, {"amount", "1.00"}, {"amount", "2.00"}}));

  // Without a selection Edit and Remove do nothing.
  click("kvsRemove");
  EXPECT_EQ(rows().size(), 3);
  const std::size_t asked = ui_.asked.size();
  // Invoked as a method, because the button is disabled; the unchanged asked count shows no dialog
  // was opened.
  QMetaObject::invokeMethod(w<QAbstractButton>("kvsEdit"), "click");
  EXPECT_EQ(ui_.asked.size(), asked);

  kvs()->selectRow(1);
  EXPECT_TRUE(w<QAbstractButton>("kvsEdit")->isEnabled());
  // A rejected edit leaves the selected row as it was.
  ui_.dialogScripts.push_back(ScriptedTesterUi::rejecting());
  click("kvsEdit");
  EXPECT_EQ(rows()[1], (QPair<QString, QString>{"amount", "1.00"}));
  // The edit may change the key and leave the value empty.
  ui_.dialogScripts.push_back(fillKv("tip", ""));
  click("kvsEdit");
  EXPECT_EQ(rows()[1], (QPair<QString, QString>{"tip", ""}));
  // Remove takes the selected row, the one just edited.
  click("kvsRemove");
  EXPECT_EQ(rows(), (QList<QPair<QString, QString>>{{"", ""}, {"amount", "2.00"}}));
  kvs()->clearSelection();
  EXPECT_FALSE(w<QAbstractButton>("kvsEdit")->isEnabled());
  click("kvsClear");
  EXPECT_TRUE(rows().isEmpty());

  // Each FieldCase sets the field's text, answers its select dialog with the script, and checks
  // the text left in the field.
  struct FieldCase {
    const char* name;
    const char* field;
    const char* button;
    const char* before;
    ScriptedTesterUi::DialogScript script;
    const char* after;
  } fields[] = {
      {"unknown flags dropped, known ones in the list's form", "vantrelFlags", "vantrelFlagsSelect",
       "DEVICEONLY|MYFLAG|nocashback", ScriptedTesterUi::accepting(), "DEVICEONLY|NOCASHBACK"},
      {"a cancelled flags dialog keeps the text", "vantrelFlags", "vantrelFlagsSelect", "MYFLAG",
       ScriptedTesterUi::rejecting(), "MYFLAG"},
      {"card class in upper case", "vantrelCardclass", "vantrelCardclassSelect", "credit", ScriptedTesterUi::accepting(),
       "CREDIT"},
      {"NONE empties the field", "vantrelCardclass", "vantrelCardclassSelect", "debit",
       ScriptedTesterUi::accepting([](QDialog& dialog) {
         // Row 0 of the card-class list is the one the case's name gives as NONE.
         auto* list = dialog.findChild<QListWidget*>("cardclassList");
         list->setCurrentRow(0);
       }),
       ""},
      {"a cancelled card-class dialog keeps the text", "vantrelCardclass", "vantrelCardclassSelect", "plastic",
       ScriptedTesterUi::rejecting(), "plastic"},
  };
  for (const FieldCase& c : fields) {
    SCOPED_TRACE(c.name);
    // The field is set before the dialog opens, so each dialog starts from that text.
    line(c.field)->setText(QLatin1String(c.before));
    ui_.dialogScripts.push_back(c.script);
    click(c.button);
    // A rejected dialog must leave even text it does not know, such as MYFLAG or plastic, in the
    // field.
    EXPECT_EQ(line(c.field)->text(), QLatin1String(c.after));
  }
}

}  // namespace
