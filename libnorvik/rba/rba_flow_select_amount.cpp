// "Select amount": a tip percentage or a cashback amount from up to three preset buttons, or
// another amount keyed in. A preset tip answers "percent"; a keyed tip and every cashback
// answer "amount" in cents.
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/rba/rba.h"
#include "libnorvik/rba/rba_builders.h"
#include "libnorvik/rba/rba_emv.h"
#include "libnorvik/rba/rba_keys.h"
#include "libnorvik/rba/rba_models.h"
#include "libnorvik/rba/rba_replies_entry.h"
#include "libnorvik/rba/rba_steps.h"

#include <array>
#include <charconv>
#include <string>
#include <vector>

namespace {

using namespace rba;

// The values are the state ids given to add_state and written to *next. SendPercent through
// ReadOther count on from Request (5 to 8), so a value inserted among them renumbers every later
// state.
enum SelectState : std::uint64_t { Determine = 1, Pole = 3, Request = 4, SendPercent, ReadPercent, SendOther, ReadOther };

// The reply wait given to send for both the button form and the keyed entry, longer than a plain
// request's because a person has to answer.
constexpr std::uint64_t kSelectMs = 150000;
// The reply ids take_reply waits for, matching the "24." form request and the "21." entry request
// sent below.
constexpr std::int64_t kIdForm = 24;
constexpr std::int64_t kIdEntry = 21;
// Capability bits: preset buttons and keyed entry. A terminal with neither gets an answer of 0 and
// no prompt.
constexpr std::uint32_t kCapsButtons = 0x400;
constexpr std::uint32_t kCapsKeyed = 0x800;
// Presets are capped at 999 when read, which also keeps the ×100 conversion to cents far from
// overflow.
constexpr std::uint64_t kMaxPreset = 999;
constexpr std::size_t kPresetButtons = 3;
constexpr std::uint32_t kNoButtonFrom = 5;  // buttons a terminal needs for the NO button
constexpr char kEsc = 0x1B;

// Kind 1 is a tip. An absent kind or any other value is cashback.
bool tip(const KD_dev_t* dev) { return dev->store.get_uint(KD_RBA_KEY_SELECT_KIND).value_or(0) == 1; }
bool other_allowed(const KD_dev_t* dev) { return store_flag(dev, KD_RBA_KEY_OTHER_AMOUNT); }

// The stored preset vector, or nullptr when the request gave none.
const std::vector<std::uint64_t>* preset_list(const KD_dev_t* dev) {
  return dev->store.get_object<std::vector<std::uint64_t>>(KD_RBA_KEY_PRESETS);
}

// Whether the request listed any preset, zeros included.
bool any_listed(const KD_dev_t* dev) {
  const auto* list = preset_list(dev);
  return list != nullptr && !list->empty();
}

// The first three presets (0 where absent), each limited to 999.
std::array<std::uint64_t, kPresetButtons> presets(const KD_dev_t* dev) {
  // Zero-initialised, so buttons with no preset read 0, and a 0 button is shown hidden.
  std::array<std::uint64_t, kPresetButtons> values{};
  const auto* list = preset_list(dev);
  // For example, {15, 20} gives {15, 20, 0}, and {1500, 5, 8, 9} gives {999, 5, 8}: the fourth
  // preset is ignored.
  for (std::size_t i = 0; list != nullptr && i < kPresetButtons && i < list->size(); ++i) {
    values[i] = std::min((*list)[i], kMaxPreset);
  }
  return values;
}

// The result key follows the kind, and kDone ends the flow with nothing shown.
int answer_zero(KD_dev_t* dev) {
  KD_dev_results(dev).set(tip(dev) ? "percent" : "amount", "0");
  return kDone;
}

int st_determine(KD_dev_t* dev, NextId*) {
  // Without either capability there is no way to ask, so the answer is 0. Otherwise the flow goes
  // on to the pole-display sub-machine.
  if (!(KD_dev_rba_caps(dev) & (kCapsButtons | kCapsKeyed))) return answer_zero(dev);
  return kNext;
}


// Any nonzero preset leads to the button form. With all zero, keyed entry is used if it is
// allowed; otherwise the call fails. For example, presets {0, 0} yield "All amounts cannot be 0",
// and no list at all yields "No amounts specified".
int st_request(KD_dev_t* dev, NextId* next) {
  const auto values = presets(dev);
  const bool any = values[0] != 0 || values[1] != 0 || values[2] != 0;
  if (any) return kNext;
  if (other_allowed(dev)) {
    *next = SendOther;
    return kNext;
  }
  KD_dev_rba_set_result(dev, KD_RESULT_INVALIDUSE,
                        any_listed(dev) ? "All amounts cannot be 0" : "No amounts specified");
  return kError;
}

std::string text_of(const KD_dev_t* dev, KD_msg_t id) {
  // Falls back to an empty text when the message id has no string for this device.
  return KD_rba_message_text(KD_msg_to_string_dev(dev, id).value_or(""));
}

// One button's state and label fields.
void format_button(std::string& message, std::string_view name, bool shown, std::string_view label) {
  // For example, name "Bbtna", shown, label "15%" produces "Bbtna,S" FS "Bbtna,15%" FS: a
  // visibility field, then a label field.
  message.append(name).append(",").append(shown ? "S" : "H").append(1, kFs);
  message.append(name).append(",").append(label).append(1, kFs);
}

int st_send_percent(KD_dev_t* dev, NextId* next) {
  // A terminal without buttons moves on to keyed entry when it is allowed, and otherwise answers
  // 0.
  if (!(KD_dev_rba_caps(dev) & kCapsButtons)) {
    if (!other_allowed(dev)) return answer_zero(dev);
    *next = SendOther;
    return kNext;
  }
  const bool is_tip = tip(dev);
  std::string message = std::string("24.VNASEL.K3Z") + kFs + "TPROMPTLINE1,";
  message += text_of(dev, is_tip ? KD_MSG_TIP_PERCENT : KD_MSG_CASHBACK_AMOUNT);
  message.append("?").append(1, kFs);
  // The NO button's fields are sent only to terminals with at least 5 buttons; other terminals get
  // no NO fields at all.
  if (KD_dev_rba_num_buttons(dev) >= kNoButtonFrom) format_button(message, "Bbtnn", true, text_of(dev, KD_MSG_NO));
  // The Other button is always described, and is hidden when keyed entry isn't allowed.
  format_button(message, "Bbtno", other_allowed(dev), text_of(dev, KD_MSG_OTHER));
  const auto values = presets(dev);
  constexpr std::string_view kNames[kPresetButtons] = {"Bbtna", "Bbtnb", "Bbtnc"};
  for (std::size_t i = 0; i < kPresetButtons; ++i) {
    const std::string number = std::to_string(values[i]);
    // Tip labels read like "15%" and cashback labels like "$20"; a preset of 0 is hidden.
    format_button(message, kNames[i], values[i] != 0, is_tip ? number + "%" : "$" + number);
  }
  send(dev, message, kSelectMs);
  return kNext;
}

int st_read_percent(KD_dev_t* dev, NextId* next) {
  const std::optional<KD_rba_msg_t> reply = take_reply(dev, kIdForm);
  if (!reply) return kWait;
  const KD_rba_selection_reply_t parsed = KD_rba_selection_reply(reply->body());
  if (!parsed.status) {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Could not parse response");
    return kError;
  }
  if (*parsed.status != 0) {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Invalid resposne (%lld)",
                          static_cast<long long>(*parsed.status));
    return kError;
  }
  if (!parsed.selection) {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Could not determine selection");
    return kError;
  }
  const char c = *parsed.selection;
  // Escape or the NO key cancels the flow.
  if (c == kEsc || c == 'n' || c == 'N') {
    KD_dev_rba_set_result(dev, KD_RESULT_CANCEL, "Canceled");
    return kError;
  }
  // Other switches to keyed entry.
  if (c == 'o' || c == 'O') {
    *next = SendOther;
    return kNext;
  }
  // Setting bit 0x20 folds ASCII 'A'..'C' to 'a'..'c', so the index below falls in 0..2 once the
  // range check passes.
  const char lower = static_cast<char>(c | 0x20);
  if (lower < 'a' || lower > 'c') {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Unsupported selection (0x%x)",
                          static_cast<unsigned>(static_cast<unsigned char>(c)));
    return kError;
  }
  const std::uint64_t value = presets(dev)[static_cast<std::size_t>(lower - 'a')];
  // A hidden zero-valued button that still got chosen falls back to keyed entry.
  if (value == 0) {
    *next = SendOther;
    return kNext;
  }
  // A tip preset is reported as a percent. A cashback preset is whole dollars turned into cents:
  // 20 gives "2000".
  if (tip(dev)) KD_dev_results(dev).set("percent", std::to_string(value));
  else KD_dev_results(dev).set("amount", std::to_string(value * 100));
  return kDone;
}

int st_send_other(KD_dev_t* dev, NextId*) {
  // This path always reports "amount" "0", whatever the kind.
  if (!(KD_dev_rba_caps(dev) & kCapsKeyed)) {
    KD_dev_results(dev).set("amount", "0");
    return kDone;
  }
  // Tip and cashback use different entry prompts; both are "21." requests.
  const std::string message = tip(dev) ? std::string("21.00120") + "19" + kFs + "%m0%M5%o %h,%o  %s$%o0%f.%o00"
                                       : std::string("21.00120") + "16" + kFs + "%m0%M3%o %h,%o  %s$%o0%f";
  send(dev, message, kSelectMs);
  return kNext;
}

int st_read_other(KD_dev_t* dev, NextId*) {
  const std::optional<KD_rba_msg_t> reply = take_reply(dev, kIdEntry);
  if (!reply) return kWait;
  const KD_rba_entry_reply_t parsed = KD_rba_entry_reply(reply->body());
  if (!parsed.status) {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Could not parse response");
    return kError;
  }
  // Status '1' is a cancel, and any status other than '0' is an error.
  if (*parsed.status == '1') {
    KD_dev_rba_set_result(dev, KD_RESULT_CANCEL, "Canceled");
    return kError;
  }
  if (*parsed.status != '0') {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Bad response (%c)", *parsed.status);
    return kError;
  }
  std::uint64_t value = 0;
  const std::string_view text = parsed.text;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Empty text counts as a valid 0. "12a" fails because from_chars stops before the end, and a
  // value too big for 64 bits fails through ec.
  const bool number = text.empty() || (ec == std::errc() && end == text.data() + text.size());
  // Whole dollars become cents: a number that would overflow is no amount.
  if (!number || (!tip(dev) && value > UINT64_MAX / 100)) {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Could not determine amount");
    return kError;
  }
  // A keyed tip is passed on as entered. Keyed cashback is whole dollars times 100: "25" gives
  // "2500".
  KD_dev_results(dev).set("amount", std::to_string(tip(dev) ? value : value * 100));
  return kDone;
}

}  // namespace

KD_flow_def_t KD_dev_rba_flow_select_amount() {
  // Built once. States run in the order added unless a step writes *next; the pole sub-machine
  // runs with pre_pole before Request.
  static const KD_flow_def_t def =
      Builder("Select amount", 0, kFlagDefault)
          .add_state(Determine, "Determining amount", st_determine)
          .add_sub_machine(Pole, "Setting pole display message", KD_dev_rba_flow_set_pole_line(), pre_pole)
          .add_state(Request, "Requesting amount", st_request)
          .add_state(SendPercent, "Sending percent request", st_send_percent)
          .add_state(ReadPercent, "Processing percent response", st_read_percent)
          .add_state(SendOther, "Sending other amount request", st_send_other)
          .add_state(ReadOther, "Processing other amount response", st_read_other)
          .build();
  return def;
}
