// "Card class" (credit, debit, EBT or gift, chosen on the terminal's buttons) and "Confirm" (a
// yes/no question). Both show a form with "24." and read the key the cardholder pressed.
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/rba/rba.h"
#include "libnorvik/rba/rba_builders.h"
#include "libnorvik/rba/rba_keys.h"
#include "libnorvik/rba/rba_models.h"
#include "libnorvik/rba/rba_replies_entry.h"
#include "libnorvik/rba/rba_steps.h"

#include <string>

namespace {

using namespace rba;

// Runs two form exchanges that share the "24." reply path. In the card-class flow,
// st_send_cardclass narrows the requested classes to what the terminal can offer. With one class
// or none left it answers at once; otherwise it sends a form with one shown or hidden, labelled
// field per button. st_read_cardclass then maps the pressed key to a class. The confirm flow sends
// the prompt stored under the text key and maps Y or N to "confirmed". Both read steps go through
// take_selection, which turns parse failures, nonzero status, a missing key or escape into kError
// with the result recorded.
constexpr std::uint64_t kCardClassMs = 90000;
constexpr std::uint64_t kConfirmMs = 600000;
constexpr std::int64_t kIdForm = 24;
constexpr char kEsc = 0x1B;
constexpr std::uint32_t kDebitLike = KD_CARDCLASS_DEBIT | KD_CARDCLASS_EBTCB | KD_CARDCLASS_EBTFS;

std::uint32_t requested(const KD_dev_t* dev) {
  return static_cast<std::uint32_t>(dev->store.get_uint(KD_RBA_KEY_CARD_CLASSES).value_or(0));
}

// What the terminal can offer of the request.
std::uint32_t offered(KD_dev_t* dev) {
  // The steps run in order and the last one overrides the rest. Example: requesting DEBIT|GIFT on
  // a terminal with no PIN and 2 buttons drops DEBIT, leaving GIFT. Since no credit or debit
  // remains and there are 2 buttons, the offer becomes CREDIT.
  std::uint32_t offer = requested(dev);
  const std::uint32_t buttons = KD_dev_rba_num_buttons(dev);
  if (!(KD_dev_rba_caps(dev) & KD_CAPS_PIN)) offer &= ~kDebitLike;
  if (!(offer & (KD_CARDCLASS_CREDIT | KD_CARDCLASS_DEBIT)) && buttons == 2) offer = KD_CARDCLASS_CREDIT;
  if (KD_dev_rba(dev)->model == KD_RBA_MODEL_IUC285 || buttons < 2) offer = KD_CARDCLASS_CREDIT;
  return offer;
}

struct Button {
  char key;
  std::uint32_t shown_by;
  KD_msg_t label;
};
// Button b is re-labelled GIFT when CREDIT is not offered (below).
constexpr Button kButtons[] = {
    {'a', KD_CARDCLASS_DEBIT, KD_MSG_DEBIT}, {'b', KD_CARDCLASS_CREDIT, KD_MSG_CREDIT},
    {'c', KD_CARDCLASS_EBTCB, KD_MSG_EBTCB}, {'d', KD_CARDCLASS_EBTFS, KD_MSG_EBTFS},
    {'e', KD_CARDCLASS_GIFT, KD_MSG_GIFT},
};

std::string label(const KD_dev_t* dev, KD_msg_t id) {
  return KD_rba_message_text(KD_msg_to_string_dev(dev, id).value_or(""));
}

int st_send_cardclass(KD_dev_t* dev, NextId*) {
  if (requested(dev) == 0) {
    KD_dev_rba_set_result(dev, KD_RESULT_INVALIDUSE, "No card classes specified");
    return kError;
  }
  const std::uint32_t offer = offered(dev);
  // This is true for zero or a single bit. An offer of 0 is reported as CREDIT, and a single class
  // is reported as it is, without sending any form.
  if (offer == 0 || (offer & (offer - 1)) == 0) {
    KD_dev_results(dev).set("cardclass", std::to_string(offer == 0 ? KD_CARDCLASS_CREDIT : offer));
    return kDone;
  }
  const std::uint32_t buttons = KD_dev_rba_num_buttons(dev);
  std::string message = "24.VNCSEL.K3Z";
  // At most max(buttons, 2) buttons are listed, taken from a upward. With 3 buttons, for example,
  // only a, b and c appear, even if EBTFS or GIFT is offered.
  for (std::size_t i = 0; i < std::size(kButtons) && i < std::max<std::uint32_t>(buttons, 2); ++i) {
    Button button = kButtons[i];
    bool shown = offer & button.shown_by;
    if (button.key == 'b' && !(offer & KD_CARDCLASS_CREDIT)) {
      // When credit is not offered, b stands for gift, but it is shown only on terminals with 4 or
      // fewer buttons. With 5 buttons, e displays gift instead.
      shown = (offer & KD_CARDCLASS_GIFT) && buttons <= 4;
      button.label = KD_MSG_GIFT;
    }
    const std::string key = std::string("Bbtn") + button.key + ",";
    // Each button gets two fields with the same "Bbtn<key>," prefix: first S or H for shown or
    // hidden, then its label.
    message.append(1, kFs).append(key).append(shown ? "S" : "H");
    message.append(1, kFs).append(key).append(label(dev, button.label));
  }
  send(dev, message, kCardClassMs);
  return kNext;
}

// What reading a "24." reply gives: the key pressed, or else the step's return.
struct Selection {
  std::optional<char> key;
  // Defaults to kWait, so the empty Selection that take_selection returns means no reply has
  // arrived yet.
  int step = kWait;  // without a key: kWait (no reply yet) or kError (the failure recorded)
};

Selection take_selection(KD_dev_t* dev) {
  const std::optional<KD_rba_msg_t> reply = take_reply(dev, kIdForm);
  if (!reply) return {};
  const KD_rba_selection_reply_t parsed = KD_rba_selection_reply(reply->body());
  if (!parsed.status) {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Could not parse response");
    return {.step = kError};
  }
  if (*parsed.status != 0) {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Invalid response (%lld)",
                          static_cast<long long>(*parsed.status));
    return {.step = kError};
  }
  if (!parsed.selection) {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Could not determine selection");
    return {.step = kError};
  }
  // The escape key means the cardholder cancelled, and that is recorded as CANCEL.
  if (*parsed.selection == kEsc) {
    KD_dev_rba_set_result(dev, KD_RESULT_CANCEL, "Canceled");
    return {.step = kError};
  }
  return {.key = parsed.selection};
}

int unsupported(KD_dev_t* dev, char selection) {
  KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Unsupported selection (0x%x)",
                        static_cast<unsigned>(static_cast<unsigned char>(selection)));
  return kError;
}

int st_read_cardclass(KD_dev_t* dev, NextId*) {
  const Selection read = take_selection(dev);
  if (!read.key) return read.step;
  const char selection = *read.key;
  std::uint32_t chosen = 0;
  // OR-ing with 0x20 folds upper-case letters to lower case, so 'B' and 'b' both reach case 'b'.
  // The unsupported path still reports the byte as received.
  switch (selection | 0x20) {
    case 'a': chosen = KD_CARDCLASS_DEBIT; break;
    // Matching the relabelling when the form was built, b means CREDIT when credit was requested
    // and GIFT otherwise.
    case 'b': chosen = requested(dev) & KD_CARDCLASS_CREDIT ? KD_CARDCLASS_CREDIT : KD_CARDCLASS_GIFT; break;
    case 'c': chosen = KD_CARDCLASS_EBTCB; break;
    case 'd': chosen = KD_CARDCLASS_EBTFS; break;
    case 'e': chosen = KD_CARDCLASS_GIFT; break;
    default: return unsupported(dev, selection);
  }
  KD_dev_results(dev).set("cardclass", std::to_string(chosen));
  return kDone;
}

int st_send_confirm(KD_dev_t* dev, NextId*) {
  const std::string prompt(dev->store.get_text(KD_RBA_KEY_TEXT).value_or(""));
  // The prompt is read back from the store, and an empty one is refused here as well,
  // independently of the entry point.
  if (prompt.empty()) {
    KD_dev_rba_set_result(dev, KD_RESULT_INVALIDUSE, "No confirmation prompt specified");
    return kError;
  }
  send(dev, std::string("24.AMTV.K3Z") + kFs + "TPROMPTLINE1," + prompt, kConfirmMs);
  return kNext;
}

int st_read_confirm(KD_dev_t* dev, NextId*) {
  const Selection read = take_selection(dev);
  if (!read.key) return read.step;
  const char selection = *read.key;
  switch (selection) {
    case 'Y': case 'y': KD_dev_results(dev).set("confirmed", "yes"); return kDone;
    case 'N': case 'n': KD_dev_results(dev).set("confirmed", "no"); return kDone;
    default: return unsupported(dev, selection);
  }
}

}  // namespace

KD_flow_def_t KD_dev_rba_flow_cardclass() {
  static const KD_flow_def_t def = Builder("Card class", 0, kFlagDefault)
                                       .add_state(1, "Sending request", st_send_cardclass)
                                       .add_state(2, "Processing response", st_read_cardclass)
                                       .build();
  return def;
}

KD_flow_def_t KD_dev_rba_flow_confirm() {
  static const KD_flow_def_t def = Builder("Confirm", 0, kFlagDefault)
                                       .add_state(2, "Sending request", st_send_confirm)
                                       .add_state(3, "Processing response", st_read_confirm)
                                       .build();
  return def;
}
