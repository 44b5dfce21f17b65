#include "tester/receipts/receipt_common.h"

#include <QDate>
#include <QRegularExpression>
#include <QTime>

namespace receipt {

namespace {

constexpr const char* kDatePattern = "MM/dd/yy";
constexpr const char* kTimePattern = "hh:mm:ss";

// A run of digits as a 32-bit number; too large, or no digits at all, reads as 0.
qint64 digitRun(const QString& digits) {
  bool ok = false;
  const int n = digits.toInt(&ok, 10);
  return ok ? n : 0;
}

int twoDigits(const QString& text, int at) { return (text[at].unicode() - '0') * 10 + (text[at + 1].unicode() - '0'); }

}  // namespace

std::optional<qint64> amountCents(const QString& text) {
  static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral(R"([ ]*\d*\.{0,1}\d{0,2}[ ]*)")));
  const QString entry = text.trimmed();
  if (entry.isEmpty() || !pattern.match(entry).hasMatch()) return std::nullopt;
  const qsizetype point = entry.indexOf(QLatin1Char('.'));
  const QString whole = point < 0 ? entry : entry.left(point);
  const QString fraction = point < 0 ? QString() : entry.mid(point + 1);
  return digitRun(whole) * 100 + digitRun(fraction) * (fraction.size() == 1 ? 10 : 1);
}

QString receiptTime(const KVSMap& response, const ReceiptClock& clock) {
  if (has(response, "rcpt_host_ts")) {
    // Read digit by digit: a two-digit year means 20yy here, and the date and time print as
    // received, in no time zone.
    const QString ts = value(response, "rcpt_host_ts");
    if (ts.size() != 12) return {};
    for (const QChar c : ts) {
      if (c < QLatin1Char('0') || c > QLatin1Char('9')) return {};
    }
    const QDate date(2000 + twoDigits(ts, 4), twoDigits(ts, 0), twoDigits(ts, 2));
    const QTime time(twoDigits(ts, 6), twoDigits(ts, 8), twoDigits(ts, 10));
    if (!date.isValid() || !time.isValid()) return {};
    return date.toString(QLatin1String(kDatePattern)) + QLatin1Char(' ') + time.toString(QLatin1String(kTimePattern));
  }
  QDateTime at = clock.now;
  if (has(response, "timestamp")) {
    bool ok = false;
    const uint seconds = value(response, "timestamp").toUInt(&ok, 10);
    at = QDateTime::fromSecsSinceEpoch(ok ? seconds : 0, QTimeZone::utc());
  }
  at = clock.zone.isValid() ? at.toTimeZone(clock.zone) : at.toLocalTime();
  return at.toString(QLatin1String(kDatePattern) + QLatin1Char(' ') + QLatin1String(kTimePattern));
}

}  // namespace receipt
