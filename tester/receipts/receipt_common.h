// What both receipt layouts read the same way: keys of the maps, amounts in cents and the
// receipt's date and time.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

#include "tester/receipts/formatter.h"

namespace receipt {

// A key is present whatever its value, an empty one included.
inline bool has(const KVSMap& map, const char* key) { return map.contains(QLatin1String(key)); }
// The value, or `fallback` when the key is absent (a present empty value stays empty).
inline QString value(const KVSMap& map, const char* key, const QString& fallback = {}) {
  return map.value(QLatin1String(key), fallback);
}
// The whole value (empty when absent) equals the literal, without regard to case.
inline bool equals(const KVSMap& map, const char* key, const char* literal) {
  return map.value(QLatin1String(key)).compare(QLatin1String(literal), Qt::CaseInsensitive) == 0;
}
inline bool iequals(const QString& text, const char* literal) {
  return text.compare(QLatin1String(literal), Qt::CaseInsensitive) == 0;
}

// A dollar amount in cents: digits, at most one point, at most two digits after it, blanks
// around; nullopt for anything else. A run of digits too large for 32 bits reads as 0.
std::optional<qint64> amountCents(const QString& text);

// "MM/dd/yy hh:mm:ss": the response's "rcpt_host_ts" as received (empty when it is not a valid
// MMddyyHHmmss), else its "timestamp" (seconds since 1970, 0 when unreadable) or the clock's
// now, in the clock's zone.
QString receiptTime(const KVSMap& response, const ReceiptClock& clock);

// Collects the entries of one copy; an entry may hold several lines.
class Lines {
public:
  void add(const QString& line) { lines_.append(line); }
  void blank() { lines_.append(QString()); }
  void center(const QString& text) { lines_.append(Formatter::formatReceiptCenter(text)); }
  void leftRight(const QString& left, const QString& right) {
    lines_.append(Formatter::formatReceiptLeftRight(left, right));
  }
  void wrap(const QString& text) { lines_.append(Formatter::formatWrapLine(text, 0, kWidth, nullptr)); }
  QString joined() const { return lines_.join(QLatin1Char('\n')); }

  static constexpr int kWidth = 25;

private:
  QStringList lines_;
};

}  // namespace receipt
