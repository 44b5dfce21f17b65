// Fixed-width text for the tester: key/value listings, test-status lines, word wrap, the
// alignment of receipt lines in 25 columns, money sums, and the example receipt of a finished
// transaction in the default or the Moneris layout (merchant copy, then customer copy).
//
// Every length counts UTF-16 code units, as QString does. Lines of a result are joined with
// "\n", with none after the last. No function fails or keeps state.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QTimeZone>

#include "tester/tester_types.h"

// What a receipt reads of the clock: the time printed when the response carries none, and the
// zone a payment-server timestamp is shown in.
struct ReceiptClock {
  QDateTime now;
  QTimeZone zone;

  // The machine's clock and local time zone.
  static ReceiptClock system();
};

class Formatter {
public:
  Formatter() = delete;

  // A line function: one text in, its aligned form out.
  using LineFunction = QString (*)(const QString&);

  // One line per key in the map's order: the key padded to the longest key, " = ", the value.
  static QString formatKVS(const KVSMap& kvs);
  // The name, a run of "." and a 10-character tag, `width` characters long while the name
  // leaves room.
  static QString formatTestStatus(const QString& name, testplan_test_status_t status, int width);
  // Word wrap to `width` (indent included) with `indent` spaces before every non-empty line;
  // `lineFunction`, when given, is applied to each non-empty line before the indent. A width
  // of 0 or less counts as 10, an indent outside [0, width) as 0, and no line gets shorter
  // than 10. Carriage returns are dropped; each line feed starts a paragraph.
  static QString formatWrapLine(const QString& text, int indent, int width, LineFunction lineFunction);

  // Receipt lines in 25 columns: as written, right-aligned, centred, and a label with its value
  // on one line (or, when they do not fit, wrapped and right-aligned).
  static QString formatReceiptLeft(const QString& text);
  static QString formatReceiptRight(const QString& text);
  static QString formatReceiptCenter(const QString& text);
  static QString formatReceiptLeftRight(const QString& left, const QString& right);

  // The sum of dollar amounts ("12", "12.5", ".05" ...) as "$<dollars>.<cents>"; an entry that
  // is not such an amount adds nothing.
  static QString formatReceiptMoney(const QStringList& amounts);
  static QString formatReceiptMoney(const QString& amount);

  // The example receipt: the layout the response selects, merchant copy, a separator line of
  // six hyphens between empty lines, customer copy.
  static QString formatReceipt(const KVSMap& request, const KVSMap& response,
                               const ReceiptClock& clock = ReceiptClock::system());
  // One copy; `customerCopy` false makes the merchant copy.
  static QString formatReceiptDefault(const KVSMap& request, const KVSMap& response, bool customerCopy,
                                      const ReceiptClock& clock = ReceiptClock::system());
  static QString formatReceiptMoneris(const KVSMap& request, const KVSMap& response, bool customerCopy,
                                      const ReceiptClock& clock = ReceiptClock::system());
};
