// Example receipts: golden files for whole receipts (worked out by hand, one per decision the
// layouts make), then the layout choice, the receipt time and single lines.
#include "tester/receipts/formatter.h"

#include <gtest/gtest.h>

#include "tester/testing/qt_print.h"

#include <QFile>

#include <string>

namespace {

// Builds expected lines from UTF-8 literals. QStringList::contains compares whole QStrings, so the
// spacing in these must be exact.
QString q(const char* text) { return QString::fromUtf8(text); }
// A run of n spaces. For example, "Time:" (5 characters) plus sp(20) makes the full 25-column line
// the default layout prints when the time value is blank.
QString sp(int n) { return QString(n, QLatin1Char(' ')); }

// 2024-03-05 19:07:09 UTC, shown five hours behind.
ReceiptClock fixedClock() {
  // A fixed "now" and a fixed display offset of -18000 s, so that every receipt is reproducible.
  // Through this clock the "now" prints as 14:07:09 in TimeLine.
  return {QDateTime::fromSecsSinceEpoch(1709665629, QTimeZone::utc()), QTimeZone(-5 * 3600)};
}

// Reads TESTER_GOLDEN_DIR/<name>.txt as UTF-8. If the file cannot be opened it returns a marker
// text instead, so that case's EXPECT_EQ fails with the marker shown and the loop goes on to the
// other cases.
QString golden(const char* name) {
  QFile file(QStringLiteral(TESTER_GOLDEN_DIR "/%1.txt").arg(QLatin1String(name)));
  if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("<missing golden file %1>").arg(QLatin1String(name));
  QString text = QString::fromUtf8(file.readAll());
  // chop(1) removes whatever the last character is, so every golden file must end with exactly one
  // line feed.
  text.chop(1);  // the file's final line feed; a receipt ends without one
  return text;
}

// Both copies of a Moneris receipt, as formatReceipt joins them.
QString monerisReceipt(const KVSMap& request, const KVSMap& response) {
  // The copy with customerCopy false, then the customer copy, joined by a blank line, six dashes
  // and a blank line. LayoutChoiceReadsOnlyTheResponse expects formatReceipt to use this same
  // join.
  return Formatter::formatReceiptMoneris(request, response, false, fixedClock()) + "\n\n------\n\n" +
         Formatter::formatReceiptMoneris(request, response, true, fixedClock());
}

// The name is both the golden file's base name and the label printed on failure.
struct GoldenCase {
  const char* name;
  KVSMap request;
  KVSMap response;
  bool monerisDirect = false;  // the layout called directly (the maps select none)
};

// Each case pins one layout decision. Cases starting with default_ carry no merch_proc, so
// formatReceipt picks the default layout. moneris_ cases either set merch_proc to "spdh", or call
// the layout directly because their empty maps would select the default layout.
const GoldenCase kGolden[] = {
    {"default_swiped_sale_signature",
     {{"action", "sale"}, {"amount", "12.50"}, {"laneid", "3"}, {"ordernum", "12345"}},
     {{"code", "AUTH"}, {"auth", "123456"}, {"batch", "17"}, {"ttid", "987"}, {"cardtype", "VISA"},
      {"rcpt_entry_mode", "S"}, {"account", "XXXXXXXXXXXX1111"}, {"merch_name", "Quorvane Coffee"},
      {"merch_addr1", "12 Main Street"}, {"merch_addr2", "Springfield"}, {"merch_phone", "555-0100"},
      {"merch_id", "88"}, {"rcpt_host_ts", "030524140709"}, {"v_need_signature", "yes"},
      {"cardholdername", "JANE Q PUBLIC"}}},
    {"default_interac_flash",
     {{"action", "sale"}, {"amount", "4.00"}},
     {{"code", "AUTH"}, {"cardtype", "interac"}, {"rcpt_entry_mode", "t"}, {"rcpt_acct_type", "checking"},
      {"account", "****0007"}, {"timestamp", "1709665629"}, {"rcpt_issuer_resp_code", "00"},
      {"rcpt_resp_code", "001"}, {"auth", "A1B2C3"}, {"batch", "204"}}},
    {"default_partial_tip_cashback",
     {{"action", "sale"}, {"amount", "20.00"}, {"examount", "2.00"}, {"cashbackamount", "5.00"}},
     {{"merch_name", "Corner Market"}, {"code", "auth"}, {"authamount", "15.00"}, {"v_tip", "3.00"},
      {"v_cashback", "5.00"}, {"cardtype", "DEBIT"}, {"rcpt_entry_mode", "S"}, {"ttid", "5501"},
      {"auth", "0A11"}, {"batch", "3"}}},
    {"default_gift_balance",
     {{"action", "balanceinq"}},
     {{"merch_name", "Gift Shop"}, {"merch_addr1", "1 Mall Way"}, {"code", "AUTH"}, {"balance", "25.5"},
      {"v_cardclass", "GIFT"}, {"cardtype", "GIFT"}, {"account", "XXXXXXXXXXXX6789"}, {"ttid", "42"}}},
    {"default_chip_pin_emv",
     {{"action", "sale"}, {"amount", "7.25"}, {"ptrannum", "P-1"}},
     {{"merch_name", "Quorvane Coffee"}, {"merch_addr1", "12 Main Street"}, {"merch_phone", "555-0100"},
      {"merch_email", "coffee@example.com"}, {"merch_url", "www.example.com"}, {"merch_id", "88"},
      {"code", "AUTH"}, {"auth", "OK4472"}, {"cardtype", "VISA"}, {"rcpt_entry_mode", "C"},
      {"account", "XXXXXXXXXXXX0119"}, {"ttid", "990011"}, {"stan", "000123"}, {"rcpt_emv_cvm", "PIN"},
      {"rcpt_emv_name", "VISA CREDIT"}, {"rcpt_emv_aid", "A0000000031010"}, {"rcpt_emv_tvr", "0080008000"},
      {"rcpt_emv_tsi", "6800"}, {"rcpt_emv_actype", "TC"}, {"rcpt_emv_ac", "1A2B3C4D5E6F7081"},
      {"v_flowflags", "reversed|sigcaptured"}}},
    {"default_decline_call_issuer",
     {{"action", "sale"}, {"amount", "1.00"}},
     {{"merch_name", "Quorvane Coffee"}, {"code", "CALL"}, {"cardtype", "MC"}, {"rcpt_entry_mode", "S"},
      {"rcpt_resp_code", "01"}, {"batch", "17"}, {"auth", "999999"}}},
    {"default_custom_lines",
     {},
     {{"merch_name", "Quorvane Coffee"},
      {"rcpt_custom",
       "Store:42,,Terminal::T-9,Thank you for shopping,a:b:c,:::,Visit us again at our new store on Elm Street"},
      {"printdata", "Have a nice day"}}},
    {"moneris_empty", {}, {}, true},
    {"moneris_partial_purchase",
     {{"action", "sale"}, {"amount", "10.00"}, {"ordernum", "ord-77"}},
     {{"merch_proc", "spdh"}, {"merch_name", "Quorvane Coffee"}, {"merch_addr1", "12 Main Street"},
      {"merch_addr2", "Springfield"}, {"code", "AUTH"}, {"authamount", "7.55"}, {"auth", "654321"},
      {"cardtype", "mc"}, {"rcpt_entry_mode", "R"}, {"account", "************5454"},
      {"rcpt_host_ts", "123129235958"}, {"rcpt_custom", "REF:001:0042"}, {"rcpt_issuer_resp_code", "000"},
      {"rcpt_resp_code", "027"}, {"rcpt_emv_cvm", "pinsig"}, {"phard_code", "bad_pin"},
      {"rcpt_emv_name", "Mastercard"}, {"rcpt_emv_aid", "a0000000041010"}, {"rcpt_emv_tvr", "0000008000"},
      {"rcpt_emv_tsi", "E800"}, {"balance", "0.00"}, {"v_need_signature", "YES"}}},
    {"moneris_990",
     {{"action", "preauth"}, {"amount", "3.00"}},
     {{"merch_proc", "spdh"}, {"merch_name", "Quorvane Coffee"}, {"merch_addr1", "12 Main Street"}, {"code", "DENY"},
      {"cardtype", "visa"}, {"rcpt_entry_mode", "c"}, {"rcpt_resp_code", "990"}, {"rcpt_issuer_resp_code", "05"},
      {"rcpt_emv_aid", "A0000000031010"}, {"ttid", "777"}, {"v_errorcode", "EMV_CARD_DENY"}}},
};

// Comparing as std::string lets gtest print both whole receipts on a mismatch; the case name
// labels which one failed.
TEST(Receipt, GoldenReceipts) {
  for (const auto& c : kGolden) {
    // monerisDirect bypasses formatReceipt's layout choice and builds both copies with
    // formatReceiptMoneris.
    const QString made = c.monerisDirect ? monerisReceipt(c.request, c.response)
                                         : Formatter::formatReceipt(c.request, c.response, fixedClock());
    EXPECT_EQ(made.toStdString(), golden(c.name).toStdString()) << c.name;
  }
}

// Every line of both default copies is at most 25 QString units long, including the blank lines
// and the dashed separator that split('\n') also yields.
TEST(Receipt, DefaultCopiesNeverExceedTheWidth) {
  for (const auto& c : kGolden) {
    // The check is on the key alone, so a case whose response has merch_proc with any value is
    // left out, not only "spdh".
    if (c.monerisDirect || c.response.contains("merch_proc")) continue;
    for (const QString& line : Formatter::formatReceipt(c.request, c.response, fixedClock()).split('\n')) {
      EXPECT_LE(line.size(), 25) << c.name << ": " << line.toStdString();
    }
  }
}

// formatReceipt takes formatReceiptMoneris only when the response's merch_proc equals "spdh"
// without regard to case. A trailing blank, another processor, an empty value or the key only in
// the request all fall back to the default layout.
TEST(Receipt, LayoutChoiceReadsOnlyTheResponse) {
  const KVSMap request{{"action", "sale"}, {"amount", "1.00"}};
  struct Case {
    const char* name;
    KVSMap request;
    KVSMap response;
    bool moneris;
  } cases[] = {
      {"capitals", request, {{"merch_proc", "SPDH"}}, true},
      {"first letter capital", request, {{"merch_proc", "Spdh"}}, true},
      {"trailing blank", request, {{"merch_proc", "spdh "}}, false},
      {"another processor", request, {{"merch_proc", "tsys"}}, false},
      {"empty value", request, {{"merch_proc", ""}}, false},
      {"key in the request only", {{"merch_proc", "spdh"}}, {}, false},
  };
  for (const auto& c : cases) {
    // Both layouts take (request, response, customerCopy, clock), so one function pointer can hold
    // either. The expected text is then that layout's two copies, joined as formatReceipt joins
    // them.
    const auto layout = c.moneris ? &Formatter::formatReceiptMoneris : &Formatter::formatReceiptDefault;
    const QString expected = layout(c.request, c.response, false, fixedClock()) + "\n\n------\n\n" +
                             layout(c.request, c.response, true, fixedClock());
    EXPECT_EQ(Formatter::formatReceipt(c.request, c.response, fixedClock()), expected) << c.name;
  }
}

// Each case is checked in both layouts. rcpt_host_ts is read as MMDDYYhhmmss and printed as
// received, e.g. "070424235958" gives 07/04/24 23:59:58 with no zone shift. timestamp is seconds
// since 1970, shown in the clock's zone: 0 gives 12/31/69 19:00:00. Non-numbers and values beyond
// 32 bits print as 0. An invalid host time leaves the value empty even when a timestamp is
// present.
TEST(Receipt, TimeLine) {
  struct Case {
    const char* name;
    KVSMap response;
    const char* time;  // the Time: value, empty when the line has none
  } cases[] = {
      {"now in the clock's zone", {}, "03/05/24 14:07:09"},
      {"timestamp in seconds", {{"timestamp", "0"}}, "12/31/69 19:00:00"},
      {"timestamp not a number", {{"timestamp", "soon"}}, "12/31/69 19:00:00"},
      {"timestamp beyond 32 bits", {{"timestamp", "4294967296"}}, "12/31/69 19:00:00"},
      {"host time as received", {{"rcpt_host_ts", "070424235958"}}, "07/04/24 23:59:58"},
      {"host time wins over timestamp", {{"rcpt_host_ts", "010100000000"}, {"timestamp", "0"}}, "01/01/00 00:00:00"},
      {"29 February of year 00 is 2000", {{"rcpt_host_ts", "022900120000"}}, "02/29/00 12:00:00"},
      {"29 February of year 01 does not exist", {{"rcpt_host_ts", "022901120000"}, {"timestamp", "0"}}, ""},
      {"month 13", {{"rcpt_host_ts", "130124120000"}}, ""},
      {"hour 24", {{"rcpt_host_ts", "010124240000"}}, ""},
      {"too short", {{"rcpt_host_ts", "0101241200"}}, ""},
      {"not digits", {{"rcpt_host_ts", "01012412000x"}}, ""},
      {"signs are not digits", {{"rcpt_host_ts", "+10124120000"}}, ""},
      {"present but empty", {{"rcpt_host_ts", ""}}, ""},
  };
  for (const auto& c : cases) {
    // Default layout, copy with customerCopy false, empty request. Only the response feeds the
    // time.
    const QString receipt = Formatter::formatReceiptDefault({}, c.response, false, fixedClock());
    const QString time = QString::fromUtf8(c.time);
    // A blank time is "Time:" padded to 25 columns. Otherwise formatReceiptLeftRight places the
    // label at the left and the value at the right.
    const QString expected = time.isEmpty() ? q("Time:") + sp(20) : Formatter::formatReceiptLeftRight("Time:", time);
    EXPECT_TRUE(receipt.split('\n').contains(expected)) << c.name << "\n" << receipt.toStdString();
    const QString moneris = Formatter::formatReceiptMoneris({}, c.response, false, fixedClock());
    // The other layout pads "DATE/TIME:" (10 characters) with 8 spaces to an 18-column label, then
    // appends the value. An empty time therefore leaves those trailing spaces on the line.
    EXPECT_TRUE(moneris.split('\n').contains(q("DATE/TIME:        ") + time)) << c.name << "\n" << moneris.toStdString();
  }
}

// Single lines the golden receipts do not show: the line that must be there, and one that
// must not.
TEST(Receipt, SingleLines) {
  // Examples: "%2 %1" with action "%1" would become "%1 %1" if values were substituted one after
  // another as QString::arg does. "Auth: 123456" (12) plus "Batch: 123456" (13) fill all 25
  // columns with no gap, so they go on two lines. Amount due is 5 - 7.5 = -2.50, and 12 - 2 =
  // 10.00 in the other case.
  struct Case {
    const char* name;
    bool moneris;
    bool customerCopy;
    KVSMap request;
    KVSMap response;
    // A line that must appear whole in the receipt. Empty means this check is skipped.
    QString present;
    // A line that must not appear. Empty means this check is skipped.
    QString absent;
  } cases[] = {
      {"place markers stay as written", false, false, {{"action", "%1"}}, {{"merch_name", "%2 %1"}},
       Formatter::formatReceiptCenter("%2 %1"), Formatter::formatReceiptCenter("%1 %1")},
      {"place markers stay in the fixed columns", true, false, {{"action", "%2"}}, {{"cardtype", "%1"}},
       q("ACCT:   %1 "), q("TYPE:   %1")},
      {"present but empty name is centred, no fallback", false, false, {}, {{"merch_name", ""}}, sp(24),
       Formatter::formatReceiptCenter("UNKNOWN MERCHANT NAME")},
      {"checking with a capital is not translated", false, false, {},
       {{"cardtype", "Interac"}, {"rcpt_acct_type", "Checking"}}, Formatter::formatReceiptLeftRight("Acct Type:", "CHECKING"),
       q("")},
      {"no account type line for other cards", false, false, {}, {{"cardtype", "visa"}, {"rcpt_acct_type", "checking"}},
       q(""), Formatter::formatReceiptLeftRight("Acct Type:", "CHEQUING")},
      {"ordernum before ptrannum", false, false, {{"ordernum", "O1"}, {"ptrannum", "P1"}}, {},
       Formatter::formatReceiptLeftRight("Order #:", "O1"), Formatter::formatReceiptLeftRight("Order #:", "P1")},
      {"the response's ttid first", false, false, {{"ttid", "R1"}}, {{"ttid", "S1"}},
       Formatter::formatReceiptLeftRight("TTID:", "S1"), Formatter::formatReceiptLeftRight("TTID:", "R1")},
      {"the request's ttid when the response has none", false, false, {{"ttid", "R1"}}, {},
       Formatter::formatReceiptLeftRight("TTID:", "R1"), q("")},
      {"auth and batch on two lines at 25", false, false, {}, {{"code", "Auth"}, {"auth", "123456"}, {"batch", "123456"}},
       Formatter::formatReceiptLeftRight("Batch:", "123456"), Formatter::formatReceiptLeftRight("Auth: 123456", "Batch: 123456")},
      {"request tax present but empty", false, false, {{"tax", ""}}, {}, Formatter::formatReceiptLeftRight("TAX:", "$0.00"),
       q("")},
      {"balance needs a credit or gift class", false, true, {{"action", "sale"}}, {{"balance", "5"}, {"v_cardclass", "DEBIT"}},
       q(""), Formatter::formatReceiptLeftRight("BALANCE:", "$5.00")},
      {"balance on a credit card", false, true, {{"action", "sale"}}, {{"balance", "5"}, {"v_cardclass", "credit"}},
       Formatter::formatReceiptLeftRight("BALANCE:", "$5.00"), q("")},
      {"bad PIN: no verified line", false, false, {}, {{"rcpt_emv_cvm", "PIN"}, {"phard_code", "bad_pin"}}, q(""),
       Formatter::formatReceiptCenter("VERIFIED BY PIN")},
      {"card removed", false, false, {}, {{"v_errorcode", "EMV_CARD_REMOVED"}}, Formatter::formatReceiptCenter("CARD REMOVED"),
       q("")},
      {"chip card swiped", false, false, {}, {{"rcpt_entry_mode", "F"}}, Formatter::formatReceiptCenter("CHIP CARD SWIPED"),
       q("")},
      {"PIN bypassed", false, false, {}, {{"rcpt_emv_pinbypass", "TRUE"}}, Formatter::formatReceiptCenter("PIN BYPASSED"), q("")},
      {"partial without approval", false, false, {}, {{"code", "DENY"}, {"authamount", "1"}},
       Formatter::formatReceiptCenter("DECLINED"), Formatter::formatReceiptCenter("TRANSACTION PARTIALLY")},
      {"signature block wins over captured", false, false, {},
       {{"v_need_signature", "YES"}, {"v_flowflags", "SIGCAPTURED"}}, q("X________________________"),
       Formatter::formatReceiptCenter("SIGNATURE CAPTURED")},
      {"no signature on the customer copy", false, true, {}, {{"v_need_signature", "yes"}}, q(""), q("SIGNATURE")},
      {"cryptogram needs both keys", false, false, {}, {{"rcpt_emv_actype", "ARQC"}}, q(""), q("ARQC")},
      {"Moneris: CANCELED exactly", true, false, {}, {{"v_errorcode", "CANCELED"}},
       q("        TRANSACTION CANCELLED "), q("")},
      {"Moneris: canceled in lower case is not", true, false, {}, {{"v_errorcode", "canceled"}},
       q("        TRANSACTION NOT COMPLETED "), q("        TRANSACTION CANCELLED ")},
      {"Moneris: issuer decline in capitals", true, false, {}, {{"issuer_decline", "YES"}, {"rcpt_resp_code", "51"}},
       q("        TRANSACTION NOT APPROVED 51"), q("")},
      {"Moneris: card removed", true, false, {}, {{"rcpt_resp_code", "991"}, {"rcpt_issuer_resp_code", "X"}},
       q("CARD REMOVED - 991"), q("       X TRANSACTION NOT COMPLETED 991")},
      {"Moneris: amount due below zero", true, false, {{"amount", "5"}}, {{"authamount", "7.5"}},
       q("AMOUNT DUE         $    -2.50"), q("PARTIALLY APPROVED $    7.5")},
      {"Moneris: amount due of whole dollars", true, false, {{"amount", "12"}}, {{"authamount", "2"}},
       q("AMOUNT DUE         $    10.00"), q("")},
      {"Moneris: Interac checking, entry t", true, false, {}, {{"cardtype", "interac"}, {"rcpt_entry_mode", "t"},
       {"rcpt_acct_type", "checking"}}, q("ACCT:   INTERAC FLASH DEFAULT"), q("REFERENCE #:      N/A T")},
      {"Moneris: Interac checking", true, false, {}, {{"cardtype", "INTERAC"}, {"rcpt_acct_type", "Checking"}},
       q("ACCT:   INTERAC CHEQUING"), q("")},
      {"Moneris: reference ends with a colon", true, false, {}, {{"rcpt_custom", "a:b:"}}, q("REFERENCE #:      " " S"), q("")},
      {"Moneris: only the TSI", true, false, {}, {{"rcpt_emv_tsi", "e800"}}, q("e800"), q("")},
  };
  // customerCopy selects the copy, and the layout is called directly, so merch_proc plays no part
  // here.
  for (const auto& c : cases) {
    const QString receipt = c.moneris ? Formatter::formatReceiptMoneris(c.request, c.response, c.customerCopy, fixedClock())
                                      : Formatter::formatReceiptDefault(c.request, c.response, c.customerCopy, fixedClock());
    // Matching is by whole line, so a present or absent text must equal a line exactly, trailing
    // spaces included.
    const QStringList lines = receipt.split('\n');
    if (!c.present.isEmpty()) {
      EXPECT_TRUE(lines.contains(c.present)) << c.name << "\n" << receipt.toStdString();
    }
    if (!c.absent.isEmpty()) {
      EXPECT_FALSE(lines.contains(c.absent)) << c.name << "\n" << receipt.toStdString();
    }
  }
  // A present but empty second address line is a blank line of its own.
  const QStringList moneris =
      Formatter::formatReceiptMoneris({}, {{"merch_addr2", ""}}, false, fixedClock()).split('\n');
  // The first five lines pin both fallback texts: no merchant name and no first address line. They
  // also pin where the TYPE line falls after the blank lines.
  EXPECT_EQ(moneris.mid(0, 5), (QStringList{"UNKNOWN MERCHANT NAME", "UNKNOWN ADDRESS", "", "", "TYPE:   UNKNOWN"}));
}

}  // namespace
