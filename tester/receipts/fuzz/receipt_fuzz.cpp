// Arbitrary receipt maps through both layouts, and arbitrary text, indent and width through
// the word wrap. A default-layout copy never has a line wider than the receipt; a wrapped
// line is never longer than its line length plus the indent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tester/receipts/formatter.h"

namespace {

// Every key either layout reads, and one it does not.
const char* const kKeys[] = {
    "action", "amount", "laneid", "ordernum", "ptrannum", "custref", "ttid", "examount", "tax", "cashbackamount",
    "merch_name", "merch_addr1", "merch_addr2", "merch_addr3", "merch_phone", "merch_email", "merch_url", "merch_id",
    "merch_proc", "cardtype", "rcpt_entry_mode", "rcpt_acct_type", "account", "rcpt_host_ts", "timestamp",
    "rcpt_issuer_resp_code", "rcpt_resp_code", "code", "auth", "batch", "stan", "rcpt_custom", "v_tip", "v_cashback",
    "authamount", "balance", "v_cardclass", "v_errorcode", "rcpt_emv_cvm", "phard_code", "rcpt_emv_pinbypass",
    "printdata", "v_need_signature", "cardholdername", "v_flowflags", "rcpt_emv_name", "rcpt_emv_aid", "rcpt_emv_tvr",
    "rcpt_emv_tsi", "rcpt_emv_actype", "rcpt_emv_ac", "issuer_decline", "other",
};
// The number of keys in kKeys; the selector index is reduced modulo this count.
constexpr std::size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

// Aborting makes the fuzzer record the input as a crash.
void check(bool ok) {
  if (!ok) std::abort();
}

void maps(const std::uint8_t* data, std::size_t size) {
  KVSMap request;
  KVSMap response;
  std::size_t i = 0;
  // Each record is a selector byte, a length byte and the value. The high bit picks request or
  // response, and the low 7 bits index kKeys. The length is capped at the bytes left, so 0x81 0x03
  // "abc" sets request "amount" to "abc". A repeated key keeps the last value.
  while (i + 2 <= size) {
    const std::uint8_t which = data[i];
    const std::size_t length = std::min<std::size_t>(data[i + 1], size - i - 2);
    const QString value = QString::fromLatin1(reinterpret_cast<const char*>(data + i + 2), static_cast<qsizetype>(length));
    (which & 0x80 ? request : response).insert(QLatin1String(kKeys[(which & 0x7F) % kKeyCount]), value);
    i += 2 + length;
  }
  // A fixed time and a fixed +1 h zone keep each input's output independent of the machine.
  const ReceiptClock clock{QDateTime::fromSecsSinceEpoch(1709665629, QTimeZone::utc()), QTimeZone(3600)};
  for (const bool customer : {false, true}) {
    // Only default-layout lines are bounded; the combined and Moneris calls below are only checked
    // for not crashing.
    for (const QString& line : Formatter::formatReceiptDefault(request, response, customer, clock).split(QLatin1Char('\n'))) {
      check(line.size() <= 25);
    }
  }
  Formatter::formatReceipt(request, response, clock);
  Formatter::formatReceiptMoneris(request, response, true, clock);
}

void wrap(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return;
  // Bytes are read as signed, so indent and width range over -128..127, reaching the clamping
  // rules.
  const int indent = static_cast<std::int8_t>(data[0]);
  const int width = static_cast<std::int8_t>(data[1]);
  const QString text = QString::fromLatin1(reinterpret_cast<const char*>(data + 2), static_cast<qsizetype>(size - 2));
  // These lines repeat formatWrapLine's clamping to get the bound each line must meet.
  const int w = width > 0 ? width : 10;
  const int in = indent >= 0 && indent < w ? indent : 0;
  const int length = std::max(w - in, 10);
  for (const QString& line : Formatter::formatWrapLine(text, indent, width, nullptr).split(QLatin1Char('\n'))) {
    check(line.size() <= length + in);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The low bit of the first byte picks the target; the remaining bytes are its input.
  if (data[0] & 1) {
    wrap(data + 1, size - 1);
  } else {
    maps(data + 1, size - 1);
  }
  return 0;
}
