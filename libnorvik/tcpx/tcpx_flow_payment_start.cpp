// The card entry of a sale: the card readers the caller allows are armed, the prompt shows the
// transaction and amount, and the first thing that happens decides: a swipe (track data), a chip
// (the EMV contact start on VEGA), a tap that VEGA reports, or the cancel key. Payment begin is
// payment start followed, when asked for, by the EMV continue.
//
// A tap only records the contactless interface (key 5): the readers are disarmed and the flow
// finishes without card data, as after anything but a chip. The caller sees an entry that gave
// no card and asks again or gives up by its own count; the driver never loops on a tap.
//
// The prompt's 600000 ms operation timeout starts only when no timeout runs: the entry timer
// (key 10, else KD_CARD_WAIT_DEFAULT_MS) bounds the wait, and a prompt shown again after another
// key does not extend it. Past KD_TCPX_MAX_OTHER_KEYS such keys the wait fails: a terminal
// answering every prompt at once would otherwise be sent it as fast as it answers.
//
// A payment start that ends with a chip transaction open on VEGA asks for the continue
// ("needcontinue"), so that the host's answer reaches the card and VEGA's transaction ends.
#include "base/state_machine_def.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/core/kd_msg.h"
#include "libnorvik/tcpx/tcpx.h"
#include "libnorvik/tcpx/tcpx_flows.h"

#include <cstdio>

namespace {

enum State : base::StateId {
  kEntryTimer = 1,
  kWaitSwipe = 2,
  kWaitInsert = 3,
  kWaitHybrid = 4,
  kPrompt = 5,
  kAction = 6,
  kCancelPrompt = 7,
  kCancelInsert = 8,
  kCancelHybrid = 9,
  kBranch = 10,
  kContactStart = 11,
};

constexpr std::uint64_t kPromptTimeoutMs = 600000;
constexpr std::uint8_t kSubWait = 3;
constexpr std::uint8_t kSubInsert = 7;
constexpr std::uint8_t kHybridChip = 1;
constexpr int kPromptLines = 4;
constexpr std::size_t kMaxAmountText = 14;
constexpr char kFs = 0x1C;
constexpr std::string_view kName = "receive payment action";

std::uint32_t interfaces_of(const KD_dev_t* dev) {
  return static_cast<std::uint32_t>(dev->store.get_uint(KD_TCPX_KEY_INTERFACES).value_or(0));
}

std::uint64_t card_interface(const KD_dev_t* dev) {
  return dev->store.get_uint(KD_TCPX_KEY_CARD_INTERFACE).value_or(0);
}

int st_entry_timer(KD_dev_t* dev, NextId*) {
  const auto wait = dev->store.get_int(KD_TCPX_KEY_CARD_WAIT_MS);
  if (!wait || *wait < 0) {
    KD_op_timeout_start(dev, KD_CARD_WAIT_DEFAULT_MS);
  } else if (*wait > 0) {
    KD_op_timeout_start(dev, static_cast<std::uint64_t>(*wait));
  }
  return kNext;
}

int card_wait(KD_dev_t* dev, bool unattended, std::uint32_t needs, std::uint8_t command, std::uint8_t sub) {
  if (KD_tcpx_is_unattended(dev) == unattended && (interfaces_of(dev) & needs) != 0) {
    KD_tcpx_add_card_message(dev, command, sub, {});
  }
  return kNext;
}

int st_wait_swipe(KD_dev_t* dev, NextId*) {
  return card_wait(dev, false, KD_INTERFACE_MSR, KD_TCPX_CARD_MSR, kSubWait);
}
int st_wait_insert(KD_dev_t* dev, NextId*) {
  return card_wait(dev, false, KD_INTERFACE_CONTACT, KD_TCPX_CARD_CHIP, kSubInsert);
}
int st_wait_hybrid(KD_dev_t* dev, NextId*) {
  return card_wait(dev, true, KD_INTERFACE_MSR | KD_INTERFACE_CONTACT, KD_TCPX_CARD_HYBRID, kSubWait);
}

// The prompt: the transaction and its amount, then what the customer should do.
std::string prompt_text(const KD_dev_t* dev) {
  std::string text;
  if (const auto type = dev->store.get_uint(KD_TCPX_KEY_TRANTYPE)) {
    text += KD_trantype_to_str(dev->current_lang, static_cast<KD_trantype_t>(*type));
    text += ' ';
  }
  if (const auto amount = dev->store.get_uint(KD_TCPX_KEY_AMOUNT)) {
    char number[32];
    std::snprintf(number, sizeof number, "%llu.%02llu", static_cast<unsigned long long>(*amount / 100),
                  static_cast<unsigned long long>(*amount % 100));
    const std::string_view digits(number);
    if (digits.size() < kMaxAmountText) text += '$';
    text += digits.substr(0, kMaxAmountText);
  }
  text += kFs;
  if (text.size() <= KD_TCPX_DISPLAY_WIDTH + 1) text += kFs;
  const std::uint32_t interfaces = interfaces_of(dev);
  const auto prompt = KD_interface_to_display_string(dev->current_lang, interfaces);
  text += prompt ? std::string(*prompt) : KD_tcpx_message(dev, KD_MSG_INSERT_SWIPE_OR_TAP);
  return text;
}

int st_prompt(KD_dev_t* dev, NextId*) {
  char head[8];
  std::snprintf(head, sizeof head, "A0%1X0", static_cast<unsigned>(kPromptLines));
  base::Buffer payload{std::string_view(head)};
  KD_tcpx_add_display_message(payload, prompt_text(dev), kPromptLines);
  KD_tcpx_add_message_buf(dev, "58", payload);
  if (!dev->timeout_timer.running()) KD_op_timeout_start(dev, kPromptTimeoutMs);
  return kNext;
}

int fail(KD_dev_t* dev, KD_result_t result, std::string_view text) {
  KD_tcpx_log_error(dev, result, "%.*s", static_cast<int>(text.size()), text.data());
  return kError;
}

int swipe(KD_dev_t* dev, std::uint8_t status, std::string_view data) {
  dev->store.set_uint(KD_TCPX_KEY_CARD_INTERFACE, KD_INTERFACE_MSR);
  KD_dev_log(dev, KD_LOG_INFO, "Magswipe received!");
  const KD_tcpx_swipe_t read = KD_tcpx_parse_swipe(status, data);
  if (read.result != KD_RESULT_SUCCESS) return fail(dev, read.result, read.error);
  KD_dev_results(dev).set("trackdata", read.trackdata);
  return kNext;
}

int on_key(KD_dev_t* dev, const KD_tcpx_msg_t& rec, std::string_view data, NextId* next) {
  if (std::string_view(rec.id, 2) != "58") {
    return fail(dev, KD_RESULT_DEVICE_ERROR, "receive payment action failed: invalid basic response message type");
  }
  if (rec.byte_b != '0' || data.empty()) return fail(dev, KD_RESULT_DEVICE_ERROR, "prompt display failed");
  if (data[0] == 'D' || data[0] == 'E') return fail(dev, KD_RESULT_CANCEL, "Canceled");
  if (!KD_tcpx_count(dev, KD_TCPX_KEY_OTHER_KEYS, KD_TCPX_MAX_OTHER_KEYS)) {
    return fail(dev, KD_RESULT_DEVICE_ERROR, "receive payment action failed: too many other keys at the prompt");
  }
  *next = kPrompt;
  return kNext;
}

int on_card(KD_dev_t* dev, const KD_tcpx_msg_t& rec, std::string_view data) {
  switch (rec.byte_a) {
    case KD_TCPX_CARD_CHIP: {
      dev->store.set_uint(KD_TCPX_KEY_CARD_INTERFACE, KD_INTERFACE_CONTACT);
      const KD_tcpx_insert_t insert = KD_tcpx_parse_insert(rec.byte_b, data);
      return insert.result == KD_RESULT_SUCCESS ? kNext : fail(dev, insert.result, insert.error);
    }
    case KD_TCPX_CARD_HYBRID:
      if (rec.byte_b == kHybridChip && (interfaces_of(dev) & KD_INTERFACE_CONTACT) != 0) {
        dev->store.set_uint(KD_TCPX_KEY_CARD_INTERFACE, KD_INTERFACE_CONTACT);
        return kNext;
      }
      KD_dev_results(dev).set("emv_fallback", "chipmalfunction");
      if (data.empty()) {
        dev->store.set_uint(KD_TCPX_KEY_CARD_INTERFACE, KD_INTERFACE_MSR);
        return fail(dev, KD_RESULT_DEVICE_ERROR, "payment start failed: invalid swipe response");
      }
      return swipe(dev, static_cast<std::uint8_t>(data[0]), data.substr(1));
    case KD_TCPX_CARD_MSR:
      return swipe(dev, rec.byte_b, data);
    default:
      return fail(dev, KD_RESULT_DEVICE_ERROR, "receive payment action failed: invalid card response message type");
  }
}

int st_action(KD_dev_t* dev, NextId* next) {
  const KD_tcpx_read_t read = KD_tcpx_get_any_message(dev, kName, KD_tcpx_async_t::take);
  if (read.failed()) return kError;
  if (!read.has_message()) return kWait;
  const KD_tcpx_msg_t& rec = read.rec;
  const std::string_view bytes = read.data.view();
  switch (rec.kind) {
    case KD_TCPX_MSG_GENERIC:
      return on_key(dev, rec, bytes, next);
    case KD_TCPX_MSG_CARD:
      return on_card(dev, rec, bytes);
    case KD_TCPX_MSG_VEGA_EMV:
      dev->store.set_uint(KD_TCPX_KEY_CARD_INTERFACE, KD_INTERFACE_CONTACTLESS);
      return kNext;
    default:
      return fail(dev, KD_RESULT_DEVICE_ERROR, "receive payment action failed: invalid response message type");
  }
}

bool pre_cancel_insert(KD_dev_t* dev, int* status, NextId*) {
  if (!KD_tcpx_card_is_contact(dev)) return true;
  *status = kNext;
  return false;
}

bool pre_cancel_hybrid(KD_dev_t* dev, int* status, NextId*) {
  const auto card = card_interface(dev);
  if (card != KD_INTERFACE_MSR && card != KD_INTERFACE_CONTACT) return true;
  *status = kNext;
  return false;
}

int st_branch(KD_dev_t* dev, NextId*) {
  if (!KD_tcpx_card_is_contact(dev)) return kDone;
  KD_dev_log(dev, KD_LOG_INFO, "Starting EMV contact transaction");
  return kNext;
}

int post_contact_start(KD_dev_t* dev, int status, NextId*) {
  if (status != kDone) return kError;
  KD_dev_results(dev).set("needcontinue", "yes");
  return kDone;
}

KD_flow_def_t cleanup() {
  static const auto def = Builder("cleanup")
                              .add_sub_machine(1, "cancel prompt/swipe", KD_tcpx_flow_cancel())
                              .add_sub_machine(2, "cancel insert", KD_tcpx_flow_cancel_insert(), pre_cancel_insert)
                              .build();
  return def;
}

// ---- Payment begin ----

bool pre_continue(KD_dev_t* dev, int* status, NextId*) {
  base::Dict& results = KD_dev_results(dev);
  const std::string_view want = results.get_or("needcontinue", "");
  const bool run = want == "yes" || want == "true" || want == "1";
  results.remove("needcontinue");
  if (run) return true;
  *status = kNext;
  return false;
}

}  // namespace

KD_flow_def_t KD_tcpx_flow_payment_start() {
  static const auto def =
      Builder("payment start")
          .add_state(kEntryTimer, "starting entry timer", st_entry_timer)
          .add_state(kWaitSwipe, "requesting wait for mag swipe", st_wait_swipe, cleanup())
          .add_state(kWaitInsert, "requesting wait for insert", st_wait_insert)
          .add_state(kWaitHybrid, "requesting wait for hybrid swipe/insert", st_wait_hybrid)
          .add_state(kPrompt, "displaying prompt", st_prompt)
          .add_state(kAction, "receiving payment action", st_action)
          .add_sub_machine(kCancelPrompt, "cancel prompt/swipe", KD_tcpx_flow_cancel())
          .add_sub_machine(kCancelInsert, "cancel insert", KD_tcpx_flow_cancel_insert(), pre_cancel_insert)
          .add_sub_machine(kCancelHybrid, "cancel hybrid swipe/insert", KD_tcpx_flow_cancel_hybrid(),
                           pre_cancel_hybrid)
          .add_state(kBranch, "branch by action", st_branch)
          .add_sub_machine(kContactStart, "start contact EMV", KD_tcpx_flow_emv_contact_start(), nullptr,
                           post_contact_start)
          .build();
  return def;
}

KD_flow_def_t KD_tcpx_flow_payment_begin() {
  static const auto def = Builder("begin emv transaction")
                              .add_sub_machine(1, "starting payment", KD_tcpx_flow_payment_start())
                              .add_sub_machine(2, "continuing payment", KD_tcpx_flow_emv_continue(), pre_continue)
                              .build();
  return def;
}
