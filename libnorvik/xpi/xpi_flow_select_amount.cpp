// "Select amount": a tip (kind 1, as a percentage) or cashback chosen from up to three presets
// and, when allowed, another amount typed in. Amounts are answered in hundredths.
#include "base/text.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/core/kd_msg.h"
#include "libnorvik/xpi/xpi_flows.h"
#include "libnorvik/xpi/xpi_keys.h"
#include "libnorvik/xpi/xpi_message.h"

#include <charconv>
#include <limits>

namespace {

// At most three presets become choices; zero presets are skipped and do not count toward the
// three.
constexpr std::size_t kMaxPresets = 3;
// The KD_XPI_KEY_AMOUNT_KIND value that means a tip; any other value, or none, is handled as
// cashback.
constexpr std::uint64_t kTip = 1;
// This is the typed-in amount state; st_setup and post_selection jump here by setting *next.
constexpr base::StateId kOther = 3;
constexpr std::string_view kOtherValue = "Other";
constexpr std::string_view kNoAmounts = "No amounts specified";

bool tip(KD_dev_t* dev) { return dev->store.get_uint(KD_XPI_KEY_AMOUNT_KIND).value_or(0) == kTip; }

// Replaces the whole prompt list with this one message and sets the result key that the
// sub-machine will write the answer under.
void set_prompt(KD_dev_t* dev, KD_msg_t id, std::string_view key) {
  dev->store.remove(KD_XPI_KEY_PROMPTS);
  KD_xpi_add_prompt(dev->store, KD_msg_to_string_dev(dev, id).value_or(""));
  dev->store.set_text(KD_XPI_KEY_OP_KIND, key);
}

// Choices map the shown label to the stored value, and a preset uses its decimal text for both,
// e.g. preset 15 gives "15" -> "15". With no usable preset and "Other" not allowed, the operation
// fails as INVALIDUSE; with "Other" allowed, the list is skipped and the amount is asked for
// directly.
int st_setup(KD_dev_t* dev, NextId* next) {
  const KD_xpi_presets_t* presets = dev->store.get_object<KD_xpi_presets_t>(KD_XPI_KEY_PRESETS);
  const bool other = dev->store.get_bool(KD_XPI_KEY_ALLOW_OTHER).value_or(false);
  set_prompt(dev, tip(dev) ? KD_MSG_TIP_PERCENT : KD_MSG_CASHBACK_AMOUNT, tip(dev) ? "percent" : "amount");
  auto& choices = dev->store.emplace_object<base::Dict>(KD_XPI_KEY_CHOICES);
  if (presets != nullptr) {
    for (std::uint64_t amount : *presets) {
      if (amount == 0) continue;
      if (choices.size() == kMaxPresets) break;
      choices.set(std::to_string(amount), std::to_string(amount));
    }
  }
  if (choices.empty()) {
    if (!other) {
      KD_dev_xpi_set_result(dev, KD_RESULT_INVALIDUSE, "%s", kNoAmounts.data());
      return kError;
    }
    *next = kOther;
    return kNext;
  }
  // "Other" is added after the presets with the localized label but the fixed value "Other", which
  // post_selection recognises by its first letter.
  if (other) choices.set(KD_msg_to_string_dev(dev, KD_MSG_OTHER).value_or(kOtherValue), kOtherValue);
  return kNext;
}

// The entered amount in hundredths; digits only, too large amounts are refused.
bool to_hundredths(KD_dev_t* dev) {
  base::Dict& results = KD_dev_results(dev);
  const std::string_view text = results.get_or("amount");
  long long units = 0;
  // from_chars must consume the whole text, so "", "12a" and "-3" are refused. The max/100 limit
  // keeps units * 100 from overflowing, and on failure the amount is removed so no unread value
  // stays in the results.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), units);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || units < 0 ||
      units > std::numeric_limits<long long>::max() / 100) {
    results.remove("amount");
    KD_dev_xpi_set_result(dev, KD_RESULT_DEVICE_ERROR, "Could not read data");
    return false;
  }
  // An entry of "12" is stored back as "1200".
  results.set("amount", std::to_string(units * 100));
  return true;
}

// A value starting with 'o' or 'O' can only be the "Other" entry, since preset values are digits;
// its result is removed and state 3 runs. A chosen tip percentage is kept as it is, while a
// cashback amount is converted to hundredths.
int post_selection(KD_dev_t* dev, int status, NextId* next) {
  if (status != kDone) return kError;
  base::Dict& results = KD_dev_results(dev);
  const std::string key = tip(dev) ? "percent" : "amount";
  const std::string_view chosen = results.get_or(key);
  if (!chosen.empty() && (chosen[0] == 'o' || chosen[0] == 'O')) {
    results.remove(key);
    *next = kOther;
    return kNext;
  }
  if (tip(dev)) return kDone;
  return to_hundredths(dev) ? kDone : kError;
}

// Clears the saved input prompt and asks with the tip-amount or cashback message. The answer is
// written under "amount" even for a tip, so post_other converts it to hundredths either way.
bool pre_other(KD_dev_t* dev, int*, NextId*) {
  dev->store.remove(KD_XPI_KEY_INPUT_PROMPT);
  set_prompt(dev, tip(dev) ? KD_MSG_TIP_AMOUNT : KD_MSG_CASHBACK_AMOUNT, "amount");
  return true;
}

// Any end of the input sub-machine other than kDone fails this flow.
int post_other(KD_dev_t* dev, int status, NextId*) {
  if (status != kDone) return kError;
  return to_hundredths(dev) ? kDone : kError;
}

}  // namespace

// State 2 runs the list flow and state 3 the input flow. st_setup can skip state 2, and state 3
// runs after the list only when "Other" was chosen.
KD_flow_def_t KD_dev_xpi_flow_select_amount() {
  static const auto def =
      Builder("Select amount")
          .add_state(1, "Setting up request", st_setup)
          .add_sub_machine(2, "Requesting selection", KD_dev_xpi_flow_select_from_list(), nullptr, post_selection)
          .add_sub_machine(kOther, "Requesting other amount", KD_dev_xpi_flow_request_input(), pre_other, post_other)
          .build();
  return def;
}
