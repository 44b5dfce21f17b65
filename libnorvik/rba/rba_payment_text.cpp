/*
 * Builds the texts a payment shows on an RBA terminal: the pole display line, the "13." amount
 * message and the card request's prompt, each from a transaction type, an amount in cents and,
 * where text is shown, a language. The builders without a device take these as arguments.
 * KD_dev_rba_gen_pole_message and KD_dev_rba_format_amount_message read type and amount from store
 * keys 5 and 7. The first writes keys 39 and 19; the second appends to a caller's buffer. The pole
 * and prompt builders format money through one helper that refuses amounts beyond the signed
 * 64-bit range, so such an amount is left out rather than shown negative.
 */
#include "libnorvik/rba/rba_payment_text.h"

#include "base/money.h"
#include "libnorvik/rba/rba.h"
#include "libnorvik/rba/rba_keys.h"
#include "libnorvik/rba/rba_message.h"
#include "libnorvik/rba/rba_models.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>

namespace {

// The pole display's variable for the transaction line.
constexpr std::uint64_t kPoleVariable = 120;

// Types whose amount is shown negative.
constexpr std::uint64_t kNegative[] = {KD_TRANTYPE_REFUND, KD_TRANTYPE_RELOAD, KD_TRANTYPE_CASHOUT,
                                       KD_TRANTYPE_ADMINISTRATIVE, KD_TRANTYPE_NON_FINANCIAL};
// Types that always show an amount: a zero one is sent as kZeroShown.
constexpr std::uint64_t kShowAmount[] = {KD_TRANTYPE_PURCHASE, KD_TRANTYPE_REFUND,  KD_TRANTYPE_ACTIVATION,
                                         KD_TRANTYPE_RELOAD,   KD_TRANTYPE_CASHOUT, KD_TRANTYPE_ADMINISTRATIVE,
                                         KD_TRANTYPE_NON_FINANCIAL};
constexpr std::uint64_t kZeroShown = 123;

// Models whose card prompt leaves room for the card slot's picture.
constexpr std::uint32_t kTallPromptModels = KD_RBA_MODEL_IMP350 | KD_RBA_MODEL_IMP352 | KD_RBA_MODEL_ICM122;
// The name and the rest are measured together: a 20-byte name with a 45-byte rest reaches 65, so
// only the rest is returned.
constexpr std::size_t kPromptMax = 65;  // bytes from which the transaction's name is left out

// The array is taken by reference, so N is deduced and callers pass no size.
template <std::size_t N>
bool listed(const std::uint64_t (&list)[N], std::uint64_t type) {
  return std::find(std::begin(list), std::end(list), type) != std::end(list);
}

// The amount with a decimal point; nothing when it does not fit a signed 64-bit number.
std::optional<std::string> money(std::uint64_t amount) {
  // A value above INT64_MAX would turn negative in the cast, so 2^63 cents gives nothing and the
  // caller shows no amount.
  if (amount > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return base::cents_to_money(static_cast<std::int64_t>(amount));
}

}  // namespace

std::string KD_rba_pole_text(KD_lang_t lang, std::uint64_t type, std::uint64_t amount) {
  // Non-financial returns early with empty text; KD_dev_rba_gen_pole_message tests this type
  // itself.
  if (type == KD_TRANTYPE_NON_FINANCIAL) return {};
  std::string text;
  // Type 0 gives no name, so only the amount is shown, as "$5.00", and no leading space is added.
  if (type != 0) text = KD_trantype_to_str(lang, static_cast<KD_trantype_t>(type));
  if (amount != 0) {
    if (const auto shown = money(amount)) {
      if (!text.empty()) text += ' ';
      text.append("$").append(*shown);
    }
  }
  return text;
}

std::optional<std::string> KD_rba_amount_message(std::uint64_t type, std::uint64_t amount) {
  // The device form passes 0 when key 5 is unset, and KD_dev_rba_format_amount_message turns this
  // nothing into INVALIDUSE.
  if (type == 0) return std::nullopt;
  std::string message = "13.";
  if (listed(kNegative, type)) message += '-';
  // The sign is added before the zero is replaced, so a zero refund becomes "13.-123".
  if (amount == 0 && listed(kShowAmount, type)) amount = kZeroShown;
  char digits[24];
  // "%03" pads 5 cents to "005" and leaves 1234 as "1234"; 24 bytes hold the 20 digits of the
  // largest uint64 plus the NUL.
  std::snprintf(digits, sizeof digits, "%03" PRIu64, amount);
  return message + digits;
}

std::optional<std::string> KD_rba_card_prompt(KD_lang_t lang, std::uint32_t model, std::uint64_t type,
                                              std::uint64_t amount, std::uint32_t interfaces) {
  const std::optional<std::string_view> cards = KD_interface_to_display_string(lang, interfaces);
  if (!cards) return std::nullopt;
  // A terminal with a pole display shows the transaction there, so its prompt carries only the
  // interfaces.
  if (KD_rba_can_pole(model)) return std::string(*cards);
  const std::string_view name = KD_trantype_to_str(lang, static_cast<KD_trantype_t>(type));
  std::string rest;
  if (amount > 0) {
    if (const auto shown = money(amount)) rest.append(" $").append(*shown);
  }
  // The listed models get four line breaks to leave room for the card slot's picture; the others
  // get one.
  rest += (model & kTallPromptModels) != 0 ? "\n\n\n\n" : "\n";
  rest += *cards;
  if (name.size() + rest.size() >= kPromptMax) return rest;
  return std::string(name) + rest;
}

bool KD_dev_rba_gen_pole_message(KD_dev_t* dev) {
  const KD_dev_rba_t* rba = KD_dev_rba(dev);
  // False only here; every other case returns true, including non-financial.
  if (rba == nullptr || !KD_rba_can_pole(rba->model)) return false;
  const std::uint64_t type = dev->store.get_uint(KD_RBA_KEY_TRANTYPE).value_or(0);
  const std::uint64_t amount = dev->store.get_uint(KD_RBA_KEY_AMOUNT).value_or(0);
  const std::string text = KD_rba_pole_text(dev->current_lang, type, amount);
  // For a non-financial transaction, key 39 is removed rather than set, so no earlier text stays,
  // and key 19 is left as it was.
  if (type == KD_TRANTYPE_NON_FINANCIAL) {
    dev->store.remove(KD_RBA_KEY_TEXT);
    return true;
  }
  dev->store.set_text(KD_RBA_KEY_TEXT, text);
  dev->store.set_uint(KD_RBA_KEY_POLE_VAR, kPoleVariable);
  return true;
}

bool KD_dev_rba_format_amount_message(KD_dev_t* dev, std::string& buffer) {
  const std::optional<std::string> message =
      KD_rba_amount_message(dev->store.get_uint(KD_RBA_KEY_TRANTYPE).value_or(0),
                            dev->store.get_uint(KD_RBA_KEY_AMOUNT).value_or(0));
  if (!message) {
    KD_dev_rba_set_result(dev, KD_RESULT_INVALIDUSE, "Failed to determine transaction type");
    return false;
  }
  // The message is appended, so a caller may put other text before it.
  buffer += *message;
  return true;
}
