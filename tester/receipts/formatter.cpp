/*
 * Implements the fixed-width formatting. formatWrapLine splits text into paragraphs, and
 * wrapParagraph fills lines word by word. Each closed non-empty line is passed through an optional
 * line function and then indented. The right and centre alignments pass themselves as that
 * function, so an over-long text is wrapped and each piece aligned again, within the width.
 * formatReceipt picks one layout function from the response and calls it twice, merchant copy
 * first.
 */
#include "tester/receipts/formatter.h"

#include <QRegularExpression>

#include <algorithm>
#include <array>

#include "tester/receipts/receipt_common.h"

namespace {

constexpr int kReceiptWidth = receipt::Lines::kWidth;

// A negative count gives an empty string, so an over-wide text simply gets no padding.
QString spaces(qsizetype n) { return QString(std::max<qsizetype>(n, 0), QLatin1Char(' ')); }

struct StatusTag {
  testplan_test_status_t status;
  const char* tag;  // 10 characters each
};

constexpr std::array<StatusTag, 4> kStatusTags{{
    {TESTPLAN_TEST_STATUS_NOTRUN, "  *Not Run"},
    {TESTPLAN_TEST_STATUS_UNKNOWN, " **Unknown"},
    {TESTPLAN_TEST_STATUS_PASS, "   Passed "},
    {TESTPLAN_TEST_STATUS_FAIL, "***Failed "},
}};

// An unknown status gets an empty tag, which then counts as zero characters in the width.
QString statusTag(testplan_test_status_t status) {
  for (const auto& row : kStatusTags) {
    if (row.status == status) return QString::fromLatin1(row.tag);
  }
  return {};
}

// One paragraph (no line feed in it) into `out`, as lines of at most `length` characters.
void wrapParagraph(const QString& paragraph, int length, int indent, Formatter::LineFunction lineFunction,
                   QStringList& out) {
  const QStringList words = paragraph.split(QLatin1Char(' '));
  QString line;
  int wordsInLine = 0;
  auto close = [&] {
    if (line.isEmpty()) {
      out.append(QString());
    } else {
      out.append(spaces(indent) + (lineFunction ? lineFunction(line) : line));
    }
    line.clear();
    wordsInLine = 0;
  };
  for (qsizetype i = 0; i < words.size(); ++i) {
    QString rest = words[i];
    for (;;) {
      // A word longer than a line is cut; the rest counts as the very next word.
      const bool cut = rest.size() > length;
      const QString piece = cut ? rest.left(length) : rest;
      rest = cut ? rest.mid(length) : QString();
      if (wordsInLine++ > 0) line += QLatin1Char(' ');
      line += piece;
      const bool last = !cut && i + 1 == words.size();
      const qsizetype next = cut ? rest.size() : (last ? 0 : words[i + 1].size());
      // A line closes when the next word and its space would overflow. With length 10, "aa bbbb"
      // (7) plus " ccc" gives 11 > 10, so it closes; a word longer than the line always closes the
      // current one first. An empty paragraph closes at once as one empty line.
      if (last || line.size() + 1 + next > length) close();
      if (!cut) break;
    }
  }
}

// Right or centre alignment in the receipt width: texts longer than it are wrapped first and
// each line aligned again.
QString alignReceipt(const QString& text, bool centre, Formatter::LineFunction self) {
  const QString trimmed = text.trimmed();
  const qsizetype n = trimmed.size();
  if (n == kReceiptWidth) return trimmed;
  // Wrapped lines are at most 25 long, so aligning each again ends at one of the shorter cases.
  if (n > kReceiptWidth) return Formatter::formatWrapLine(trimmed, 0, kReceiptWidth, self);
  if (!centre) return spaces(kReceiptWidth - n) + trimmed;
  // The odd remainder is dropped: for 20 characters, (25-20)/2 = 2 spaces each side gives 24
  // columns.
  const QString pad = spaces((kReceiptWidth - n) / 2);
  return pad + trimmed + pad;
}

}  // namespace

ReceiptClock ReceiptClock::system() { return {QDateTime::currentDateTimeUtc(), QTimeZone::systemTimeZone()}; }

QString Formatter::formatKVS(const KVSMap& kvs) {
  qsizetype width = 0;
  for (auto it = kvs.cbegin(); it != kvs.cend(); ++it) width = std::max(width, it.key().size());
  QStringList lines;
  for (auto it = kvs.cbegin(); it != kvs.cend(); ++it) {
    lines.append(it.key() + spaces(width - it.key().size()) + QLatin1String(" = ") + it.value());
  }
  return lines.join(QLatin1Char('\n'));
}

QString Formatter::formatTestStatus(const QString& name, testplan_test_status_t status, int width) {
  const QString tag = statusTag(status);
  // Two spaces are counted. Name "Sale" (4), tag 10, width 30: 30-16 = 14 dots, and 4+1+14+1+10 =
  // 30. When the name leaves no room there are no dots and the line runs over.
  const qsizetype dots = width - (name.size() + tag.size() + 2);
  return name + QLatin1Char(' ') + QString(std::max<qsizetype>(dots, 0), QLatin1Char('.')) + QLatin1Char(' ') + tag;
}

QString Formatter::formatWrapLine(const QString& text, int indent, int width, LineFunction lineFunction) {
  const int w = width > 0 ? width : 10;
  // Example: width 0 becomes 10; indent 12 with width 20 becomes 0. Width 15 with indent 8 gives a
  // line length of max(7, 10) = 10, so indented lines reach 18.
  const int i = indent >= 0 && indent < w ? indent : 0;
  const int length = std::max(w - i, 10);
  QString plain = text;
  // Dropping "\r" makes CRLF text split on "\n" alone.
  plain.remove(QLatin1Char('\r'));
  QStringList out;
  for (const QString& paragraph : plain.split(QLatin1Char('\n'))) wrapParagraph(paragraph, length, i, lineFunction, out);
  return out.join(QLatin1Char('\n'));
}

QString Formatter::formatReceiptLeft(const QString& text) { return formatWrapLine(text, 0, kReceiptWidth, nullptr); }

QString Formatter::formatReceiptRight(const QString& text) { return alignReceipt(text, false, &formatReceiptRight); }

QString Formatter::formatReceiptCenter(const QString& text) { return alignReceipt(text, true, &formatReceiptCenter); }

QString Formatter::formatReceiptLeftRight(const QString& left, const QString& right) {
  const QString l = left.trimmed();
  const QString r = right.trimmed();
  const qsizetype n = l.size() + r.size();
  // A label ending in a colon may touch its value; any other pair keeps a space between.
  const bool colon = l.endsWith(QLatin1Char(':'));
  const qsizetype touching = colon ? kReceiptWidth : kReceiptWidth - 1;
  // Example: "Amount:" (7) and a value of 18 characters touch exactly at 25. Without a colon, 24
  // characters get one space.
  if (n == touching) return colon ? l + r : l + QLatin1Char(' ') + r;
  if (n > touching) return formatWrapLine(l + QLatin1Char(' ') + r, 0, kReceiptWidth, &formatReceiptRight);
  // Example: "Amount:" (7) and "$12.50" (6) get 12 spaces between them.
  return l + spaces(kReceiptWidth - n) + r;
}

QString Formatter::formatReceiptMoney(const QStringList& amounts) {
  qint64 total = 0;
  // An entry amountCents rejects adds 0. A total of 1250 cents prints as "$12.50", the cents
  // zero-padded to two digits.
  for (const QString& amount : amounts) total += receipt::amountCents(amount).value_or(0);
  return QLatin1Char('$') + QString::number(total / 100) + QLatin1Char('.') +
         QString::number(total % 100).rightJustified(2, QLatin1Char('0'));
}

QString Formatter::formatReceiptMoney(const QString& amount) { return formatReceiptMoney(QStringList{amount}); }

QString Formatter::formatReceipt(const KVSMap& request, const KVSMap& response, const ReceiptClock& clock) {
  // Only the response decides, on its value as sent (no trimming).
  const bool moneris = receipt::equals(response, "merch_proc", "spdh");
  const auto layout = moneris ? &formatReceiptMoneris : &formatReceiptDefault;
  // false selects the merchant copy, so it comes first.
  return layout(request, response, false, clock) + QLatin1String("\n\n------\n\n") + layout(request, response, true, clock);
}
