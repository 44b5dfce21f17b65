// Terminal-supplied text through the sale's prompt rules: chip data ("icc") through the cashback
// CVM rule, tip "percent" and "amount" results through the tip arithmetic, and an answer's
// "printdata" / "verbiage" with a RETRY word through the retry prompt. Checks: nothing crashes or
// reads past its input, a tip is never a wrapped product, and the retry prompt never exceeds 23
// bytes.
//
// Input: fields separated by 0x00: icc, percent, amount, printdata, retry word; byte 0 of the
// input also chooses contactless and the sale amount.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "service/flows/sale_prompts.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string_view> fields;
  std::size_t from = 0;
  while (fields.size() < 5) {
    const std::size_t end = rest.find('\0', from);
    fields.push_back(rest.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
    if (end == std::string_view::npos) break;
    from = end + 1;
  }
  fields.resize(5);

  v_cashback_cvm_allows(fields[0], (mode & 1) != 0);

  // Sale amounts from a cent to beyond what a terminal ever sees.
  const std::uint64_t amount = (mode & 2) != 0 ? UINT64_MAX / ((mode >> 2) + 1) : mode;
  if (const auto tip = v_tip_from_percent(amount, fields[1])) {
    const auto rate = v_prompt_cents(fields[1]);
    check(rate.has_value());
    check(*rate == 0 || *tip <= amount / 100 * *rate + *rate);  // no wrapped product
    check(!v_prompt_money(*tip).empty());
  }
  if (const auto cents = v_prompt_cents(fields[2])) check(v_prompt_money(*cents).size() >= 4);

  const std::string prompt = v_retry_prompt(fields[3], fields[4]);
  check(prompt.size() <= V_RETRY_PROMPT_MAX);
  return 0;
}
