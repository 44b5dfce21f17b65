// The formatter's primitives: inputs and exact outputs.
#include "tester/receipts/formatter.h"

#include <gtest/gtest.h>

#include "tester/testing/qt_print.h"

namespace {

// Wraps a UTF-8 literal so expected texts can be built with plain + concatenation.
QString q(const char* text) { return QString::fromUtf8(text); }
QString sp(int n) { return QString(n, QLatin1Char(' ')); }
QString rep(char c, int n) { return QString(n, QLatin1Char(c)); }

// The expectations show keys sorted with upper case before lower case, padded to the longest key,
// and values copied unchanged, including %-markers.
TEST(FormatKVS, AlignsEqualsSignsAndKeepsValuesAsTheyAre) {
  struct Case {
    const char* name;
    KVSMap map;
    QString expected;
  } cases[] = {
      {"empty map", {}, q("")},
      {"keys padded to the longest", {{"a", "1"}, {"bcd", "2"}}, q("a   = 1\nbcd = 2")},
      {"upper case first, empty value keeps its blank", {{"a", ""}, {"B", "x"}}, q("B = x\na = ")},
      {"place markers in values stay", {{"k", "%1"}, {"n", "%2 %1"}, {"%1", "%3"}}, q("%1 = %3\nk  = %1\nn  = %2 %1")},
  };
  for (const auto& c : cases) EXPECT_EQ(Formatter::formatKVS(c.map), c.expected) << c.name;
}

// The expected layout is name, blank, dots, blank, then a 10-character status field. For name6 at
// width 72: 6+1+54+1+10 = 72. A 60-character name leaves no room for dots (60+2+10), and 61 simply
// runs over. Status 7 has no field, so the dots fill 64 columns.
TEST(FormatTestStatus, FillsToTheWidthWithFullStops) {
  const QString name6 = q("abcdef");
  const QString name60 = rep('n', 60);
  const QString name61 = rep('n', 61);
  struct Case {
    QString name;
    int status;
    int width;
    QString expected;
  } cases[] = {
      {name6, TESTPLAN_TEST_STATUS_PASS, 72, name6 + " " + rep('.', 54) + " " + "   Passed "},
      {name6, TESTPLAN_TEST_STATUS_NOTRUN, 72, name6 + " " + rep('.', 54) + " " + "  *Not Run"},
      {name6, TESTPLAN_TEST_STATUS_UNKNOWN, 72, name6 + " " + rep('.', 54) + " " + " **Unknown"},
      {name6, TESTPLAN_TEST_STATUS_FAIL, 72, name6 + " " + rep('.', 54) + " " + "***Failed "},
      {name60, TESTPLAN_TEST_STATUS_PASS, 72, name60 + "  " + "   Passed "},
      {name61, TESTPLAN_TEST_STATUS_FAIL, 72, name61 + "  " + "***Failed "},
      {name6, 7, 72, name6 + " " + rep('.', 64) + " "},
      {q("%2"), TESTPLAN_TEST_STATUS_UNKNOWN, 20, q("%2 ......  **Unknown")},
  };
  for (const auto& c : cases) {
    const QString line = Formatter::formatTestStatus(c.name, static_cast<testplan_test_status_t>(c.status), c.width);
    EXPECT_EQ(line, c.expected) << c.name.size() << " " << c.status;
  }
  // Exact width is asserted only for names that fit. The 61-character case gives 73 columns.
  EXPECT_EQ(Formatter::formatTestStatus(name6, TESTPLAN_TEST_STATUS_PASS, 72).size(), 72);
  EXPECT_EQ(Formatter::formatTestStatus(name60, TESTPLAN_TEST_STATUS_PASS, 72).size(), 72);
}

// Width 0 or below counts as 10. An indent at or above the width is dropped. Width minus indent is
// never below 10, so indent 10 at width 15 still gives 10-column lines. A line function is applied
// to each non-empty line before the indent.
TEST(FormatWrapLine, WrapsCutsAndIndents) {
  struct Case {
    const char* name;
    QString text;
    int indent;
    int width;
    Formatter::LineFunction fn;
    QString expected;
  } cases[] = {
      {"empty text", q(""), 0, 25, nullptr, q("")},
      {"width 0 counts as 10", q("aaaa bbbb cc"), 0, 0, nullptr, q("aaaa bbbb\ncc")},
      {"negative width counts as 10", q("aaaa bbbb cc"), 0, -5, nullptr, q("aaaa bbbb\ncc")},
      {"indent not below the width is ignored", q("abcdefghij klm"), 12, 10, nullptr, q("abcdefghij\nklm")},
      {"negative indent is ignored", q("abcdefghij klm"), -1, 10, nullptr, q("abcdefghij\nklm")},
      {"line length never below 10", q("abcdefghij klm"), 10, 15, nullptr, sp(10) + "abcdefghij\n" + sp(10) + "klm"},
      {"word filling a line exactly", q("aaaaa bbbb"), 0, 10, nullptr, q("aaaaa bbbb")},
      {"long word cut, rest joins the next word", q("abcdefghijklmn op"), 0, 10, nullptr, q("abcdefghij\nklmn op")},
      {"word cut twice", rep('a', 10) + rep('b', 10) + rep('c', 5), 0, 10, nullptr,
       rep('a', 10) + "\n" + rep('b', 10) + "\n" + rep('c', 5)},
      {"long word begins a new line", q("ab ") + rep('x', 12), 0, 10, nullptr, q("ab\n") + rep('x', 10) + "\nxx"},
      {"two blanks between full words leave an empty line", rep('a', 10) + "  " + rep('b', 10), 0, 10, nullptr,
       rep('a', 10) + "\n\n" + rep('b', 10)},
      {"runs of blanks inside a line stay", q(" a   b"), 0, 10, nullptr, q(" a   b")},
      {"trailing line feed gives an empty last line", q("ab\n"), 0, 10, nullptr, q("ab\n")},
      {"carriage returns vanish", q("a\rb c\r\n\rd"), 0, 10, nullptr, q("ab c\nd")},
      {"empty paragraph stays empty with an indent", q("ab\n\ncd"), 2, 12, nullptr, q("  ab\n\n  cd")},
      {"indent on the single line of a short text", q("hello"), 4, 60, nullptr, q("    hello")},
      {"line function before the indent", q("abc"), 2, 27, &Formatter::formatReceiptRight, sp(2) + sp(22) + "abc"},
      {"line function skips empty lines", q("a\n\nb"), 0, 25, &Formatter::formatReceiptRight,
       sp(24) + "a\n\n" + sp(24) + "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Formatter::formatWrapLine(c.text, c.indent, c.width, c.fn), c.expected) << c.name;
}

// Right pads the trimmed text to 25 columns by its whole length, so "ab\ncd" (5) gets 20 spaces.
// Centre puts floor((25-n)/2) spaces on each side: 23 gives 1+23+1, "abcd" gives 10+4+10, and
// empty gives 12+12.
TEST(ReceiptAlignment, LeftRightAndCentreIn25Columns) {
  const QString t30 = rep('a', 25) + rep('b', 5);
  struct Case {
    const char* name;
    QString (*fn)(const QString&);
    QString text;
    QString expected;
  } cases[] = {
      {"left keeps blanks at both ends", &Formatter::formatReceiptLeft, q(" ab "), q(" ab ")},
      {"left of the empty text", &Formatter::formatReceiptLeft, q(""), q("")},
      {"left cuts a long word", &Formatter::formatReceiptLeft, t30, rep('a', 25) + "\nbbbbb"},
      {"right of the empty text", &Formatter::formatReceiptRight, q(""), sp(25)},
      {"right trims first", &Formatter::formatReceiptRight, q("  abc \t"), sp(22) + "abc"},
      {"right at 25", &Formatter::formatReceiptRight, rep('r', 25), rep('r', 25)},
      {"right of a long word", &Formatter::formatReceiptRight, t30, rep('a', 25) + "\n" + sp(20) + "bbbbb"},
      {"right pads only the front of a short text with a line feed", &Formatter::formatReceiptRight, q("ab\ncd"),
       sp(20) + "ab\ncd"},
      {"centre of the empty text", &Formatter::formatReceiptCenter, q(""), sp(24)},
      {"centre at 24 is unpadded", &Formatter::formatReceiptCenter, rep('c', 24), rep('c', 24)},
      {"centre at 23", &Formatter::formatReceiptCenter, rep('c', 23), " " + rep('c', 23) + " "},
      {"centre drops the odd space", &Formatter::formatReceiptCenter, q("abcd"), sp(10) + "abcd" + sp(10)},
      {"centre at 25", &Formatter::formatReceiptCenter, rep('c', 25), rep('c', 25)},
      {"centre wraps and centres each line", &Formatter::formatReceiptCenter,
       rep('a', 10) + " " + rep('b', 10) + " " + rep('c', 8),
       sp(2) + rep('a', 10) + " " + rep('b', 10) + sp(2) + "\n" + sp(8) + rep('c', 8) + sp(8)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.text), c.expected) << c.name;
}

// A label ending in a colon may touch its value when they total 25. Without a colon the limit is
// 24. Past that, both go right-aligned on separate lines: 15 spaces plus the 10-character label,
// then 9 spaces plus the 16 v's.
TEST(ReceiptAlignment, LeftRightColonRule) {
  const QString colon10 = q("Label1234:");
  const QString plain10 = q("Label12345");
  struct Case {
    const char* name;
    QString left;
    QString right;
    QString expected;
  } cases[] = {
      {"colon, 25: touching", colon10, rep('v', 15), colon10 + rep('v', 15)},
      {"colon, 24: one space", colon10, rep('v', 14), colon10 + " " + rep('v', 14)},
      {"colon, 23: padded", colon10, rep('v', 13), colon10 + sp(2) + rep('v', 13)},
      {"colon, 26: wrapped right", colon10, rep('v', 16), sp(15) + colon10 + "\n" + sp(9) + rep('v', 16)},
      {"no colon, 24: one space", plain10, rep('v', 14), plain10 + " " + rep('v', 14)},
      {"no colon, 25: wrapped right", plain10, rep('v', 15), sp(15) + plain10 + "\n" + sp(10) + rep('v', 15)},
      {"no colon, 23: padded", plain10, rep('v', 13), plain10 + sp(2) + rep('v', 13)},
      {"both empty", q(""), q(""), sp(25)},
      {"both trimmed", q("  TIP:  "), q(" $1.00 "), q("TIP:") + sp(16) + "$1.00"},
      {"wrapped pair keeps words together", q("Auth:"), q("an authorisation of many words"),
       q("Auth: an authorisation of") + "\n" + sp(15) + "many words"},
  };
  for (const auto& c : cases) EXPECT_EQ(Formatter::formatReceiptLeftRight(c.left, c.right), c.expected) << c.name;
}

// Rejected entries count as 0 and the rest are summed in cents. "20000000" plus "20000000.99" is
// 4000000099 cents, beyond 32 bits, so the sum itself must be 64-bit even though each digit run is
// read as 32-bit.
TEST(ReceiptMoney, SumsAcceptedEntriesInCents) {
  struct Case {
    QStringList entries;
    const char* expected;
  } cases[] = {
      {{}, "$0.00"},
      {{"10.5", ".25", "3"}, "$13.75"},
      {{"12.345"}, "$0.00"},
      {{"-1"}, "$0.00"},
      {{"1,000"}, "$0.00"},
      {{"$5"}, "$0.00"},
      {{"abc"}, "$0.00"},
      {{"1 2"}, "$0.00"},
      {{"12.345", "-1", "1,000", "$5", "abc", "2"}, "$2.00"},
      {{"\t7"}, "$7.00"},
      {{" 7.5 "}, "$7.50"},
      {{""}, "$0.00"},
      {{"."}, "$0.00"},
      {{".5"}, "$0.50"},
      {{".05"}, "$0.05"},
      {{".50"}, "$0.50"},
      {{"12."}, "$12.00"},
      {{"12.05"}, "$12.05"},
      {{"0012.5"}, "$12.50"},
      {{"21474836.47"}, "$21474836.47"},
      // A run of digits too large for 32 bits reads as 0; sums go beyond 32 bits.
      {{"99999999999"}, "$0.00"},
      {{"20000000", "20000000.99"}, "$40000000.99"},
  };
  for (const auto& c : cases) EXPECT_EQ(Formatter::formatReceiptMoney(c.entries), q(c.expected)) << c.entries.join('|').toStdString();
  // The single-string overload formats one entry the same way.
  EXPECT_EQ(Formatter::formatReceiptMoney(q("1.5")), q("$1.50"));
}

// Parsing is an exact match ignoring case, with the empty text meaning Not Run. Texts with extra
// letters or blanks read as Unknown.
TEST(TesterTypes, StatusTexts) {
  struct Case {
    const char* text;
    testplan_test_status_t status;
  } cases[] = {
      {"", TESTPLAN_TEST_STATUS_NOTRUN},  {"Not Run", TESTPLAN_TEST_STATUS_NOTRUN}, {"NOT RUN", TESTPLAN_TEST_STATUS_NOTRUN},
      {"PASS", TESTPLAN_TEST_STATUS_PASS}, {"pass", TESTPLAN_TEST_STATUS_PASS},       {"Fail", TESTPLAN_TEST_STATUS_FAIL},
      {"Unknown", TESTPLAN_TEST_STATUS_UNKNOWN}, {"passed", TESTPLAN_TEST_STATUS_UNKNOWN},
      {" pass", TESTPLAN_TEST_STATUS_UNKNOWN},   {"ok", TESTPLAN_TEST_STATUS_UNKNOWN},
  };
  for (const auto& c : cases) EXPECT_EQ(testPlanStatusFromString(q(c.text)), c.status) << c.text;
  // Each of the values 0 to 3 must survive a round trip through text and back.
  for (int s = 0; s <= 3; ++s) {
    const auto status = static_cast<testplan_test_status_t>(s);
    EXPECT_EQ(testPlanStatusFromString(testPlanStatusToString(status)), status);
  }
  // An out-of-range status prints as Unknown.
  EXPECT_EQ(testPlanStatusToString(static_cast<testplan_test_status_t>(7)), q("Unknown"));
}

}  // namespace
