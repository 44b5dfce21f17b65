// The Moneris receipt layout: no alignment primitives; labels padded to fixed columns and
// values printed as the maps carry them, so a long value makes its line longer.
#include "tester/receipts/formatter.h"
#include "tester/receipts/receipt_common.h"

namespace {

using receipt::equals;
using receipt::has;
using receipt::iequals;
using receipt::value;

// Values derived once from both maps and shared across the layout. approved drives the status text
// and several lines that print only for approvals; issuerCode and responseCode stay empty for the
// 990 and 991 outcomes.
struct Working {
  QString actionLabel;
  QString cardLabel;
  QString accountType;
  QString mappedEntryMode;
  QString reference;
  QString statusText;
  QString issuerCode;
  QString responseCode;
  bool approved = false;
};

// The action is upper-cased first, and a missing one reads UNKNOWN. Sale and preauth both print
// PURCHASE and return prints REFUND; anything else prints as upper-cased.
QString actionLabel(const KVSMap& request) {
  const QString action = value(request, "action", QStringLiteral("UNKNOWN")).toUpper();
  if (iequals(action, "sale") || iequals(action, "preauth")) return QStringLiteral("PURCHASE");
  if (iequals(action, "return")) return QStringLiteral("REFUND");
  return action;
}

// Only three short card types are renamed. Every other type, interac included, passes through
// upper-cased, which is what the Interac check in workingValues relies on.
QString cardLabel(const KVSMap& response) {
  struct Name {
    const char* type;
    const char* label;
  };
  static constexpr Name kNames[] = {{"mc", "MASTERCARD"}, {"disc", "DISCOVER"}, {"amex", "AMERICAN EXPRESS"}};
  const QString card = value(response, "cardtype", QStringLiteral("UNKNOWN")).toUpper();
  for (const auto& name : kNames) {
    if (iequals(card, name.type)) return QString::fromLatin1(name.label);
  }
  return card;
}

// The request amount less the authorised amount, both read in cents (an unreadable one as 0).
QString amountDue(const KVSMap& request, const KVSMap& response) {
  // For example, amount "10.00" and authamount "7.50" give 1000 - 750 = 250 cents. An authamount
  // above the amount gives a negative result.
  const qint64 due = receipt::amountCents(value(request, "amount")).value_or(0) -
                     receipt::amountCents(value(response, "authamount")).value_or(0);
  // Splitting off the magnitude keeps the sign in front of the dollars. -250 prints "-2.50", and
  // -5 prints "-0.05" instead of a negative remainder.
  const qint64 magnitude = due < 0 ? -due : due;
  return (due < 0 ? QStringLiteral("-") : QString()) + QString::number(magnitude / 100) + QLatin1Char('.') +
         QString::number(magnitude % 100).rightJustified(2, QLatin1Char('0'));
}

Working workingValues(const KVSMap& request, const KVSMap& response) {
  Working w;
  w.approved = equals(response, "code", "auth");
  w.actionLabel = actionLabel(request);
  w.cardLabel = cardLabel(response);
  // A missing entry mode reads as "S".
  const QString entryMode = value(response, "rcpt_entry_mode", QStringLiteral("S")).toUpper();
  // The account type is filled only for Interac. Otherwise it stays empty, and the ACCT line ends
  // with a trailing blank.
  if (iequals(w.cardLabel, "interac")) {
    w.accountType = value(response, "rcpt_acct_type").toUpper();
    if (iequals(w.accountType, "checking")) w.accountType = QStringLiteral("CHEQUING");
    // Tapped entry is applied last, so it overrides both the stored type and the CHEQUING mapping.
    if (iequals(entryMode, "T")) w.accountType = QStringLiteral("FLASH DEFAULT");
  }
  // T becomes H and R becomes T; every other mode is kept upper-cased. For example, "r" prints "T"
  // and "f" prints "F".
  w.mappedEntryMode = iequals(entryMode, "T") ? QStringLiteral("H") : iequals(entryMode, "R") ? QStringLiteral("T") : entryMode;
  // The reference is the text after the last colon, for example "Ref:Seq:123" gives "123". A value
  // without a colon is used whole, and an absent one reads "N/A".
  w.reference = value(response, "rcpt_custom", QStringLiteral("N/A")).split(QLatin1Char(':')).constLast();
  if (w.approved) {
    w.statusText = QStringLiteral("APPROVED - THANK YOU");
  } else if (value(response, "v_errorcode") == QLatin1String("CANCELED")) {
    w.statusText = QStringLiteral("TRANSACTION CANCELLED");
  } else if (equals(response, "issuer_decline", "yes")) {
    w.statusText = QStringLiteral("TRANSACTION NOT APPROVED");
  } else {
    w.statusText = QStringLiteral("TRANSACTION NOT COMPLETED");
  }
  // For card outcomes 990 and 991, both codes are left empty. Those outcomes print their own
  // labelled lines further down.
  const bool cardOutcome = equals(response, "rcpt_resp_code", "990") || equals(response, "rcpt_resp_code", "991");
  if (!cardOutcome) {
    w.issuerCode = value(response, "rcpt_issuer_resp_code");
    w.responseCode = value(response, "rcpt_resp_code");
  }
  return w;
}

}  // namespace

// Lines are plain text with fixed label widths and no alignment helpers. Amounts are printed as
// the maps carry them, so only AMOUNT DUE is computed.
QString Formatter::formatReceiptMoneris(const KVSMap& request, const KVSMap& response, bool customerCopy,
                                        const ReceiptClock& clock) {
  const Working w = workingValues(request, response);
  QStringList lines;
  auto blank = [&] { lines.append(QString()); };

  // Merchant lines are upper-cased but not centred, and no phone line is printed.
  lines.append(value(response, "merch_name", QStringLiteral("UNKNOWN MERCHANT NAME")).toUpper());
  lines.append(value(response, "merch_addr1", QStringLiteral("UNKNOWN ADDRESS")).toUpper());
  if (has(response, "merch_addr2")) lines.append(value(response, "merch_addr2").toUpper());
  if (has(response, "merch_addr3")) lines.append(value(response, "merch_addr3").toUpper());
  blank();
  lines.append(QStringLiteral("TYPE:   ") + w.actionLabel);
  blank();
  lines.append(QStringLiteral("ACCT:   ") + w.cardLabel + QLatin1Char(' ') + w.accountType);
  if (has(request, "amount")) lines.append(QStringLiteral("AMOUNT             $    ") + value(request, "amount"));
  // The partial line needs an approval, while AMOUNT DUE below needs only both amounts.
  if (w.approved && has(response, "authamount")) {
    lines.append(QStringLiteral("PARTIALLY APPROVED $    ") + value(response, "authamount"));
  }
  if (has(request, "amount") && has(response, "authamount")) {
    lines.append(QStringLiteral("AMOUNT DUE         $    ") + amountDue(request, response));
  }
  // TOTAL repeats the request amount, not the authorised one.
  if (has(request, "amount")) lines.append(QStringLiteral("TOTAL              $    ") + value(request, "amount"));
  if (customerCopy && has(response, "balance")) {
    lines.append(QStringLiteral("ACCT BALANCE       $    ") + value(response, "balance"));
  }
  blank();
  if (has(response, "account")) lines.append(QStringLiteral("CARD NUMBER:      ") + value(response, "account"));
  lines.append(QStringLiteral("DATE/TIME:        ") + receipt::receiptTime(response, clock));
  lines.append(QStringLiteral("REFERENCE #:      ") + w.reference + QLatin1Char(' ') + w.mappedEntryMode);
  if (w.approved && has(response, "auth")) lines.append(QStringLiteral("AUTH #:           ") + value(response, "auth"));
  if (has(response, "rcpt_emv_name")) lines.append(value(response, "rcpt_emv_name"));
  if (has(response, "rcpt_emv_aid")) lines.append(value(response, "rcpt_emv_aid").toUpper());
  if (has(response, "rcpt_emv_tvr") || has(response, "rcpt_emv_tsi")) {
    // TVR and TSI are concatenated with no separator, and only TVR is upper-cased.
    lines.append(value(response, "rcpt_emv_tvr").toUpper() + value(response, "rcpt_emv_tsi"));
  }
  blank();
  // The blank follows any present rcpt_resp_code, even one that is neither 990 nor 991.
  if (has(response, "rcpt_resp_code")) {
    if (equals(response, "rcpt_resp_code", "990")) lines.append(QStringLiteral("DECLINED BY CARD - 990"));
    if (equals(response, "rcpt_resp_code", "991")) lines.append(QStringLiteral("CARD REMOVED - 991"));
    blank();
  }
  const bool pin = equals(response, "rcpt_emv_cvm", "pin") || equals(response, "rcpt_emv_cvm", "pinsig");
  if (w.approved && pin && !equals(response, "phard_code", "bad_pin")) lines.append(QStringLiteral("VERIFIED BY PIN"));
  if (equals(response, "rcpt_emv_pinbypass", "true")) lines.append(QStringLiteral("PIN BYPASSED"));
  // This checks the mapped entry mode; "F" passes through the mapping unchanged.
  if (w.approved && iequals(w.mappedEntryMode, "F")) lines.append(QStringLiteral("CHIP CARD SWIPED"));
  // Unlike the PARTIALLY APPROVED amount line, this line prints whether or not the response was
  // approved.
  if (has(response, "authamount")) lines.append(QStringLiteral("TRANSACTION PARTIALLY APPROVED"));
  blank();
  if (has(request, "ordernum") || has(request, "ptrannum") || has(response, "ttid")) {
    // Priority is ordernum, then ptrannum, then the response's ttid.
    const QString invoice = has(request, "ordernum")   ? value(request, "ordernum")
                            : has(request, "ptrannum") ? value(request, "ptrannum")
                                                       : value(response, "ttid");
    lines.append(QStringLiteral("INVOICE NUMBER      ") + invoice.toUpper());
    blank();
  }
  // For 990 and 991 both codes are empty, so the status text is surrounded by extra blanks.
  lines.append(QStringLiteral("       ") + w.issuerCode + QLatin1Char(' ') + w.statusText + QLatin1Char(' ') + w.responseCode);
  blank();
  if (!customerCopy && equals(response, "v_need_signature", "yes")) {
    lines.append(QStringLiteral("SIGNATURE"));
    blank();
    blank();
    blank();
    // The signature rule is 39 underscores wide, matching the longest disclaimer line below.
    lines.append(QString(39, QLatin1Char('_')));
    lines.append(QStringLiteral("CARDHOLDER WILL PAY CARD ISSUER ABOVE"));
    lines.append(QStringLiteral("AMOUNT PURSUANT TO CARDHOLDER AGREEMENT"));
    blank();
  }
  lines.append(QStringLiteral("*IMPORTANT - RETAIN THIS COPY FOR YOUR RECORDS"));
  lines.append(customerCopy ? QStringLiteral("             CUSTOMER COPY") : QStringLiteral("             MERCHANT COPY"));
  return lines.join(QLatin1Char('\n'));
}
