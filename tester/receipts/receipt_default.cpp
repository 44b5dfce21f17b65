// The default receipt layout: one copy, 25 columns, built from the alignment, wrap and money
// primitives. The copy flag acts only on the balance, the signature section and the marker.
#include "tester/receipts/formatter.h"
#include "tester/receipts/receipt_common.h"

namespace {

using receipt::equals;
using receipt::has;
using receipt::Lines;
using receipt::value;

// The Acct Type line of an Interac card.
QString accountType(const KVSMap& response) {
  // Contactless entry ("t", any case) is checked first, so a tapped card prints FLASH DEFAULT even
  // when rcpt_acct_type is present.
  if (equals(response, "rcpt_entry_mode", "t")) return QStringLiteral("FLASH DEFAULT");
  // A missing account type becomes "UNKNOWN" after upper-casing. Only an exact lower-case
  // "checking" maps to CHEQUING, so "Checking" prints as "CHECKING".
  const QString type = value(response, "rcpt_acct_type", QStringLiteral("unknown"));
  return type == QLatin1String("checking") ? QStringLiteral("CHEQUING") : type.toUpper();
}

// Joins the issuer code and the processor code with a slash only when both keys are present. For
// example, "05" and "N7" give "05/N7", and either one alone prints by itself. A present but empty
// key still counts, so "" and "N7" give "/N7".
QString responseCodes(const KVSMap& response) {
  const bool both = has(response, "rcpt_issuer_resp_code") && has(response, "rcpt_resp_code");
  return value(response, "rcpt_issuer_resp_code") + (both ? QStringLiteral("/") : QString()) +
         value(response, "rcpt_resp_code");
}

void authAndBatch(const KVSMap& response, Lines& lines) {
  // The auth code is kept only when code equals "auth" in any case, so a declined response prints
  // no auth code even if it carries one.
  const QString auth = equals(response, "code", "auth") && has(response, "auth") ? value(response, "auth") : QString();
  const QString batch = value(response, "batch");
  if (!auth.isEmpty() && !batch.isEmpty()) {
    const QString left = QStringLiteral("Auth: ") + auth;
    const QString right = QStringLiteral("Batch: ") + batch;
    // The combined length must be under 25 columns for the pair to share one line. For example,
    // "Auth: 123456" (12) plus "Batch: 42" (9) makes 21, which fits; longer pairs fall through to
    // separate lines.
    if (left.size() + right.size() < Lines::kWidth) {
      lines.leftRight(left, right);
      return;
    }
  }
  // Reached when one value is empty or the pair is too long. An empty value prints no line at all.
  if (!auth.isEmpty()) lines.leftRight(QStringLiteral("Auth:"), auth);
  if (!batch.isEmpty()) lines.leftRight(QStringLiteral("Batch:"), batch);
}

// "label:value" pieces separated by commas; anything else in a piece is wrapped whole.
void customLines(const QString& custom, Lines& lines) {
  // SkipEmptyParts drops the empty pieces left by doubled commas, such as "a:1,,b:2".
  for (const QString& piece : custom.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
    // Empty parts are skipped here too, so "label::value" still splits into two parts and prints
    // as a pair. "a:b:c" has three parts and is wrapped whole.
    const QStringList parts = piece.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    if (parts.size() == 2) {
      lines.leftRight(parts[0] + QLatin1Char(':'), parts[1]);
    } else if (!parts.isEmpty()) {
      // A piece made only of colons splits into no parts and prints nothing.
      lines.wrap(piece);
    }
  }
}

// Rows come in a fixed order. Name, first address line and phone always print, with placeholders
// used only when the key is absent; a present empty value centres an empty line. The section ends
// with its own blank line.
void header(const KVSMap& request, const KVSMap& response, const ReceiptClock& clock, Lines& lines) {
  lines.center(value(response, "merch_name", QStringLiteral("UNKNOWN MERCHANT NAME")));
  lines.center(value(response, "merch_addr1", QStringLiteral("UNKNOWN ADDRESS")));
  if (has(response, "merch_addr2")) lines.center(value(response, "merch_addr2"));
  if (has(response, "merch_addr3")) lines.center(value(response, "merch_addr3"));
  lines.center(value(response, "merch_phone", QStringLiteral("UNKNOWN PHONE #")));
  if (has(response, "merch_email")) lines.center(value(response, "merch_email"));
  if (has(response, "merch_url")) lines.center(value(response, "merch_url"));
  lines.blank();
  // The request's action becomes a centred heading, followed by a blank line.
  if (has(request, "action")) {
    lines.center(value(request, "action").toUpper());
    lines.blank();
  }
  // MID and Lane always print, falling back to "0000" and "1".
  lines.leftRight(QStringLiteral("MID: ") + value(response, "merch_id", QStringLiteral("0000")),
                  QStringLiteral("Lane: ") + value(request, "laneid", QStringLiteral("1")));
  // Either key being present prints the pair; the missing side is left empty.
  if (has(response, "cardtype") || has(response, "rcpt_entry_mode")) {
    lines.leftRight(value(response, "cardtype"), value(response, "rcpt_entry_mode"));
  }
  // Only a card type of interac, in any case, gets an Acct Type line.
  if (equals(response, "cardtype", "interac")) lines.leftRight(QStringLiteral("Acct Type:"), accountType(response));
  if (has(response, "account")) lines.leftRight(QStringLiteral("Card:"), value(response, "account"));
  // The Time line always prints, but its value is empty when rcpt_host_ts is present and not a
  // valid MMddyyHHmmss.
  lines.leftRight(QStringLiteral("Time:"), receipt::receiptTime(response, clock));
  if (has(request, "ordernum") || has(request, "ptrannum")) {
    // ordernum wins when both it and ptrannum are present.
    lines.leftRight(QStringLiteral("Order #:"), value(request, "ordernum", value(request, "ptrannum")));
  }
  if (has(request, "custref")) lines.leftRight(QStringLiteral("PO #:"), value(request, "custref"));
  if (has(request, "ttid") || has(response, "ttid")) {
    // Here the response's ttid wins over the request's.
    lines.leftRight(QStringLiteral("TTID:"), value(response, "ttid", value(request, "ttid")));
  }
  if (has(response, "rcpt_issuer_resp_code") || has(response, "rcpt_resp_code")) {
    lines.leftRight(QStringLiteral("RespCode:"), responseCodes(response));
  }
  if (has(response, "batch") || has(response, "auth")) authAndBatch(response, lines);
  if (has(response, "stan")) lines.leftRight(QStringLiteral("STAN:"), value(response, "stan"));
  if (has(response, "rcpt_custom")) customLines(value(response, "rcpt_custom"), lines);
  lines.blank();
}

// Tip, tax and cash back come from the request first and the response second. The AMOUNT line sums
// the charged parts. The copy flag only gates BALANCE.
void amounts(const KVSMap& request, const KVSMap& response, bool customerCopy, Lines& lines) {
  if (has(request, "examount") || has(response, "v_tip")) {
    // examount in the request takes precedence over v_tip for the TIP line.
    lines.leftRight(QStringLiteral("TIP:"), Formatter::formatReceiptMoney(value(request, "examount", value(response, "v_tip"))));
  }
  if (has(request, "tax")) lines.leftRight(QStringLiteral("TAX:"), Formatter::formatReceiptMoney(value(request, "tax")));
  if (has(request, "cashbackamount") || has(response, "v_cashback")) {
    lines.leftRight(QStringLiteral("CASHBACK:"),
                    Formatter::formatReceiptMoney(value(request, "cashbackamount", value(response, "v_cashback"))));
  }
  if (has(response, "authamount") || has(request, "amount")) {
    // The request's own tip and cash back are printed above but never summed: only what the
    // response reports was charged.
    QStringList sum{value(response, "authamount", value(request, "amount"))};
    // For example, authamount "10.00", v_tip "2.00" and v_cashback "5" print AMOUNT: $17.00,
    // because formatReceiptMoney adds every accepted entry in cents.
    if (has(response, "v_tip")) sum.append(value(response, "v_tip"));
    if (has(response, "v_cashback")) sum.append(value(response, "v_cashback"));
    lines.leftRight(QStringLiteral("AMOUNT:"), Formatter::formatReceiptMoney(sum));
  }
  // BALANCE needs the customer copy, a balance value, and either a balance-inquiry action or a
  // credit or gift card class.
  const bool balance = customerCopy && has(response, "balance") &&
                       (equals(request, "action", "balanceinq") || equals(request, "action", "ebtcbbalance") ||
                        equals(request, "action", "ebtfsbalance") || equals(response, "v_cardclass", "credit") ||
                        equals(response, "v_cardclass", "gift"));
  if (balance) lines.leftRight(QStringLiteral("BALANCE:"), Formatter::formatReceiptMoney(value(response, "balance")));
  // The closing blank depends only on these amount keys. A BALANCE line printed without any of
  // them gets no blank after it.
  if (has(request, "examount") || has(request, "tax") || has(request, "cashbackamount") || has(request, "amount") ||
      has(response, "v_tip") || has(response, "v_cashback") || has(response, "authamount")) {
    lines.blank();
  }
}

void emvOutcome(const KVSMap& response, Lines& lines) {
  const bool removed = equals(response, "v_errorcode", "emv_card_removed");
  const bool denied = equals(response, "v_errorcode", "emv_card_deny");
  const bool pin = equals(response, "rcpt_emv_cvm", "pin") || equals(response, "rcpt_emv_cvm", "pinsig");
  const bool bypassed = equals(response, "rcpt_emv_pinbypass", "true");
  const bool swiped = equals(response, "rcpt_entry_mode", "f");
  if (removed) lines.center(QStringLiteral("CARD REMOVED"));
  if (denied) lines.center(QStringLiteral("DECLINED BY CARD"));
  // PIN and PIN-plus-signature print VERIFIED BY PIN unless phard_code reports bad_pin. In that
  // case pin is still true and still triggers the blank below.
  if (pin && !equals(response, "phard_code", "bad_pin")) lines.center(QStringLiteral("VERIFIED BY PIN"));
  if (bypassed) lines.center(QStringLiteral("PIN BYPASSED"));
  if (swiped) lines.center(QStringLiteral("CHIP CARD SWIPED"));
  // One blank separates any EMV notes from the verdict. It is skipped when no note applies.
  if (removed || denied || bypassed || swiped || pin) lines.blank();

  // Only code "auth" counts as approved. Any other code, or none, prints DECLINED.
  if (equals(response, "code", "auth")) {
    // A present authamount marks a partial approval, shown as two centred lines.
    if (has(response, "authamount")) lines.center(QStringLiteral("TRANSACTION PARTIALLY"));
    lines.center(QStringLiteral("APPROVED"));
  } else {
    lines.center(QStringLiteral("DECLINED"));
    // Either code or phard_code equal to "call" adds CALL ISSUER.
    if (equals(response, "code", "call") || equals(response, "phard_code", "call")) lines.center(QStringLiteral("CALL ISSUER"));
  }
  lines.blank();
  if (has(response, "printdata")) {
    lines.center(value(response, "printdata"));
    lines.blank();
  }
}

// The customer copy never gets a signature section.
void signature(const KVSMap& response, bool customerCopy, Lines& lines) {
  if (customerCopy) return;
  // An explicit signature request takes precedence over a captured signature, so the two blocks
  // never both print.
  if (equals(response, "v_need_signature", "yes")) {
    lines.add(QStringLiteral("SIGNATURE"));
    lines.blank();
    // The line is exactly 25 characters, the full receipt width.
    lines.add(QStringLiteral("X________________________"));
    if (has(response, "cardholdername")) lines.center(value(response, "cardholdername"));
    lines.blank();
    lines.center(QStringLiteral("CARDHOLDER WILL PAY CARD"));
    lines.center(QStringLiteral("ISSUER ABOVE AMOUNT"));
    lines.center(QStringLiteral("PURSUANT TO CARDHOLDER"));
    lines.center(QStringLiteral("AGREEMENT"));
    lines.blank();
  } else if (value(response, "v_flowflags").toUpper().contains(QLatin1String("SIGCAPTURED"))) {
    lines.blank();
    lines.center(QStringLiteral("SIGNATURE CAPTURED"));
    lines.center(QStringLiteral("ELECTRONICALLY"));
    lines.blank();
  }
}

void emvData(const KVSMap& response, Lines& lines) {
  // Label and value are joined with one space before wrapping, so a long AID or cryptogram wraps
  // at 25 columns along with its label.
  auto pair = [](const QString& left, const QString& right) { return left + QLatin1Char(' ') + right; };
  if (has(response, "rcpt_emv_name")) lines.wrap(value(response, "rcpt_emv_name"));
  if (has(response, "rcpt_emv_aid")) lines.wrap(pair(QStringLiteral("AID"), value(response, "rcpt_emv_aid")));
  if (has(response, "rcpt_emv_tvr")) lines.wrap(pair(QStringLiteral("TVR"), value(response, "rcpt_emv_tvr")));
  if (has(response, "rcpt_emv_tsi")) lines.wrap(pair(QStringLiteral("TSI"), value(response, "rcpt_emv_tsi")));
  // The cryptogram type and its value print only together; either one alone is omitted.
  if (has(response, "rcpt_emv_actype") && has(response, "rcpt_emv_ac")) {
    lines.wrap(pair(value(response, "rcpt_emv_actype"), value(response, "rcpt_emv_ac")));
  }
}

}  // namespace

// Each section appends to the same Lines and ends with its own blank lines, so the sections run
// strictly in this order. The copy flag reaches only amounts, signature and the closing marker.
QString Formatter::formatReceiptDefault(const KVSMap& request, const KVSMap& response, bool customerCopy,
                                        const ReceiptClock& clock) {
  Lines lines;
  header(request, response, clock, lines);
  amounts(request, response, customerCopy, lines);
  emvOutcome(response, lines);
  signature(response, customerCopy, lines);
  emvData(response, lines);
  lines.blank();
  lines.center(QStringLiteral("IMPORTANT - RETAIN THIS"));
  lines.center(QStringLiteral("COPY FOR YOUR RECORDS"));
  lines.blank();
  // The final line names the copy and has no trailing blank, since joined() adds no line feed
  // after the last entry.
  lines.center(customerCopy ? QStringLiteral("CUSTOMER COPY") : QStringLiteral("MERCHANT COPY"));
  return lines.joined();
}
