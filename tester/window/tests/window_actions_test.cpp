// The actions beyond the form: a file uploaded to the terminal, and the example receipt printed
// on a printer (a PDF file here, read back with poppler's tools) or on the terminal.
#include <QProcess>
#include <QRegularExpression>
#include <QTextDocumentFragment>

#include <algorithm>
#include <cmath>

#include "tester/window/tests/window_fixture.h"

namespace {

using namespace window_test;

class ActionsTest : public WindowTest {};

TEST_F(ActionsTest, UploadFile) {
  put(at("files/a.bin"), "A");
  put(at("other/empty.bin"), "");
  open();
  setRows({{"keep", "me"}});

  // Cancelling the name sends nothing, but the folder is remembered.
  ui_.fileAnswers.push_back(qat("other/empty.bin"));
  ui_.textAnswers.push_back(std::nullopt);
  click("uploadFileBtn");
  ASSERT_EQ(ui_.asked.size(), 2u);
  EXPECT_EQ(ui_.asked[0].kind, ScriptedTesterUi::Kind::OpenFile);
  EXPECT_EQ(ui_.asked[0].title, "Upload File");
  EXPECT_EQ(ui_.asked[0].text, QString::fromStdString(home_.string())) << "the home folder at first";
  EXPECT_EQ(ui_.asked[0].detail,
            "All files (*.*);;Images (*.png *.jpg);;Text files (*.txt);;XML files (*.xml);;Ingenico files(*.K3Z *.OGZ)");
  EXPECT_EQ(ui_.asked[1], (ScriptedTesterUi::Asked{ScriptedTesterUi::Kind::Text, "Enter Upload Location",
                                                   "Filename on device", "empty.bin"}));
  // An empty file sends nothing either.
  ui_.fileAnswers.push_back(qat("other/empty.bin"));
  ui_.textAnswers.push_back(QString("empty.bin"));
  click("uploadFileBtn");
  EXPECT_EQ(ui_.asked[2].text, qat("other"));
  EXPECT_EQ(rows(), (QList<QPair<QString, QString>>{{"keep", "me"}}));
  EXPECT_TRUE(logged().empty());
  EXPECT_EQ(page(), inputPage);

  // Any typed name goes out as typed; the credential and device checks do not apply.
  line("trevalaUsername")->clear();
  ui_.fileAnswers.push_back(qat("files/a.bin"));
  ui_.textAnswers.push_back(QString("FLASH/a b.bin"));
  click("uploadFileBtn");
  ASSERT_TRUE(waitForPage(resultPage));
  EXPECT_TRUE(rows().isEmpty());
  EXPECT_EQ(box("vantrelAction")->currentText(), "deviceupload");
  const auto uploads = loggedWith("v_action", "deviceupload");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads.front().request.get_or("v_b64data"), "QQ==");
  EXPECT_EQ(uploads.front().request.get_or("v_filename"), "FLASH/a b.bin");
  EXPECT_EQ(uploads.front().request.get_or("username"), "");
  EXPECT_TRUE(resultText().contains(QRegularExpression("\nv_b64data += <REMOVED>\n"))) << resultText().toStdString();
  EXPECT_FALSE(resultText().contains("QQ=="));
}

// One word of `pdftotext -bbox`: its text and left edge, with the width of its characters.
struct PdfWord {
  QString text;
  double xMin = 0;
  double charWidth = 0;
};

std::vector<PdfWord> pdfWords(const QString& pdf) {
  QProcess process;
  process.start("pdftotext", {"-bbox", pdf, "-"});
  EXPECT_TRUE(process.waitForFinished(60000));
  const QString html = QString::fromUtf8(process.readAllStandardOutput());
  static const QRegularExpression word(R"re(<word xMin="([\d.]+)" yMin="[\d.]+" xMax="([\d.]+)" yMax="[\d.]+">([^<]*)</word>)re");
  std::vector<PdfWord> words;
  for (auto it = word.globalMatch(html); it.hasNext();) {
    const auto m = it.next();
    const QString text = QTextDocumentFragment::fromHtml(m.captured(3)).toPlainText();
    const double xMin = m.captured(1).toDouble();
    words.push_back({text, xMin, (m.captured(2).toDouble() - xMin) / text.size()});
  }
  return words;
}

// The words of a text with their columns, line by line.
std::vector<std::pair<QString, int>> textWords(const QString& text) {
  std::vector<std::pair<QString, int>> words;
  static const QRegularExpression word(R"(\S+)");
  for (const QString& line : text.split("\r\n")) {
    for (auto it = word.globalMatch(line); it.hasNext();) {
      const auto m = it.next();
      words.push_back({m.captured(), static_cast<int>(m.capturedStart())});
    }
  }
  return words;
}

TEST_F(ActionsTest, PrintReceipt) {
  rules(R"({"match": {"action": "refund <&> x"}, "reply": {"code": "AUTH", "ttid": "5", "amount": "3.10", "rcpt_host_ts": "011524103000"}})");
  open();
  useLogDir();
  setRows({{"action", "refund <&> x"}, {"amount", "3.10"}});
  line("vantrelFlags")->clear();
  selectAction("txnrequest");
  ASSERT_TRUE(sendAndWait());
  ASSERT_FALSE(w<QWidget>("printReceipt")->isHidden());
  const QString receipt = QString::fromStdString(get(at("logs/1_rct.txt"))).chopped(1);
  ASSERT_TRUE(receipt.contains("REFUND <&> X")) << receipt.toStdString();
  const QString printed = QString(receipt + "\n\n\n\n").replace("\n", "\r\n");

  // Cancelled destination, then a cancelled print dialog: nothing printed, nothing sent.
  mark();
  ui_.itemAnswers.push_back(std::nullopt);
  click("printReceipt");
  EXPECT_EQ(ui_.asked.back(),
            (ScriptedTesterUi::Asked{ScriptedTesterUi::Kind::Item, "Print to...", "Location:", "Printer\nDevice"}));
  ui_.itemAnswers.push_back(QString("Printer"));
  click("printReceipt");
  EXPECT_EQ(ui_.asked.back(), (ScriptedTesterUi::Asked{ScriptedTesterUi::Kind::Print, "Print Receipt", {}, {}}));

  // The printer: a fixed-pitch font, each word at its column, the markup characters as such.
  ui_.pdfPath = qat("receipt.pdf");
  ui_.itemAnswers.push_back(QString("printer"));
  click("printReceipt");
  ASSERT_TRUE(std::filesystem::exists(at("receipt.pdf")));
  QProcess fonts;
  fonts.start("pdffonts", {ui_.pdfPath});
  ASSERT_TRUE(fonts.waitForFinished(60000));
  const QStringList fontLines = QString::fromUtf8(fonts.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(fontLines.size(), 3) << "one font: " << fontLines.join('\n').toStdString();
  EXPECT_TRUE(fontLines[2].contains("Mono") || fontLines[2].contains("Courier")) << fontLines[2].toStdString();

  std::vector<PdfWord> words = pdfWords(ui_.pdfPath);
  const std::vector<std::pair<QString, int>> expected = textWords(printed);
  // The page number the printout adds under the text.
  ASSERT_EQ(words.size(), expected.size() + 1);
  EXPECT_EQ(words.back().text, "1");
  words.pop_back();
  std::vector<double> widths;
  for (const PdfWord& word : words) widths.push_back(word.charWidth);
  std::sort(widths.begin(), widths.end());
  const double width = widths[widths.size() / 2];
  double left = 1e9;
  for (std::size_t i = 0; i < words.size(); ++i) left = std::min(left, words[i].xMin - expected[i].second * width);
  for (std::size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(words[i].text, expected[i].first);
    EXPECT_NEAR((words[i].xMin - left) / width, expected[i].second, 0.25) << words[i].text.toStdString();
  }
  EXPECT_TRUE(logged().empty());

  // The terminal: a deviceprint request with the text as stored, CR LF line ends and all.
  ui_.itemAnswers.push_back(QString("Device"));
  click("printReceipt");
  ASSERT_TRUE(waitForPage(resultPage));
  const auto prints = loggedWith("v_action", "deviceprint");
  ASSERT_EQ(prints.size(), 1u);
  EXPECT_EQ(QString::fromStdString(std::string(prints.front().request.get_or("v_text"))), printed);
  EXPECT_TRUE(resultText().contains(QRegularExpression("\nv_text += <REMOVED>\n"))) << resultText().toStdString();
}

}  // namespace
