// The payment flows the entry points install: "Starting payment" (the settings a card request
// needs, then the card), "Continue payment", "Complete payment", "Begin payment" (start, then
// continue when the card is a chip card), "Keyed Payment" (the card number typed on the
// terminal) and the quick removal of a zero-amount transaction
// (continue and complete in one, the host being taken as unreachable).
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/rba/rba.h"
#include "libnorvik/rba/rba_builders.h"
#include "libnorvik/rba/rba_emv.h"
#include "libnorvik/rba/rba_keys.h"
#include "libnorvik/rba/rba_payment_text.h"
#include "libnorvik/rba/rba_steps.h"

#include <string>

namespace {

using namespace rba;

// Versions from which the transaction type is sent, and from which the amount is shown before
// the card request.
constexpr std::uint32_t kTypeVersion = 160000;
// From this version on a purchase or an activation needs no transaction type step.
constexpr std::uint32_t kTypeImpliedVersion = 190000;

bool skip(int* status) {
  *status = kNext;
  return false;
}

bool pre_trantype(KD_dev_t* dev, int* status, NextId*) {
  const std::uint32_t version = KD_dev_rba(dev)->version;
  if (version < kTypeVersion) return skip(status);
  if (version < kTypeImpliedVersion) return true;
  const std::uint64_t type = dev->store.get_uint(KD_RBA_KEY_TRANTYPE).value_or(0);
  return type == KD_TRANTYPE_PURCHASE || type == KD_TRANTYPE_ACTIVATION ? skip(status) : true;
}

bool pre_amount(KD_dev_t* dev, int* status, NextId*) {
  return KD_dev_rba(dev)->version >= kTypeVersion ? true : skip(status);
}


// The card holder's language, when the card named another one.
bool pre_language(KD_dev_t* dev, int* status, NextId*) {
  if (!store_flag(dev, KD_RBA_KEY_LANGUAGE_PENDING)) return skip(status);
  dev->store.remove(KD_RBA_KEY_LANGUAGE_PENDING);
  return true;
}

bool pre_continue(KD_dev_t* dev, int* status, NextId*) {
  base::Dict& results = KD_dev_results(dev);
  const bool needed = result_yes(dev, "needcontinue");
  results.remove("needcontinue");
  return needed ? true : skip(status);
}

// ---- Keyed payment ----

constexpr std::uint32_t kVerifyExp = 1, kVerifyCvv = 2, kVerifyZip = 4;

std::uint32_t keyed_verify(const KD_dev_t* dev) {
  return static_cast<std::uint32_t>(dev->store.get_uint(KD_RBA_KEY_KEYED_VERIFY).value_or(0));
}

// The card-code form's prompt set: 1 expiry and CVV, 2 expiry, 3 CVV, 4 the account alone.
// Under encryption types 1 and 3 the CVV is asked by a numeric entry of its own.
std::uint32_t keyed_prompt_value(std::uint32_t encryption, std::uint32_t verify) {
  const bool exp = verify & kVerifyExp;
  const bool cvv = verify & kVerifyCvv;
  if (encryption == 4) return cvv ? 1 : 2;
  if (encryption == 1 || encryption == 3) return exp ? 2 : 4;
  if (exp && cvv) return 1;
  if (cvv) return 3;
  return exp ? 2 : 4;
}

int st_keyed_prompt(KD_dev_t* dev, NextId*) {
  const std::uint32_t value = keyed_prompt_value(KD_dev_rba(dev)->encryption, keyed_verify(dev));
  send(dev, std::string("60.0007") + kGs + "0029" + kGs + std::to_string(value), kRequestMs);
  return kNext;
}

int st_keyed_prompt_reply(KD_dev_t* dev, NextId*) {
  const std::optional<KD_rba_msg_t> reply = take_reply(dev, kIdConfigWrite);
  if (!reply) return kWait;
  if (!reply->body().starts_with('2')) {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Could not configure device for keyed entry");
    return kError;
  }
  return kNext;
}

bool pre_keyed_cvv(KD_dev_t* dev, int* status, NextId*) {
  const std::uint32_t encryption = KD_dev_rba(dev)->encryption;
  if ((encryption == 1 || encryption == 3) && (keyed_verify(dev) & kVerifyCvv)) return true;
  return skip(status);
}

bool pre_keyed_zip(KD_dev_t* dev, int* status, NextId*) {
  return keyed_verify(dev) & kVerifyZip ? true : skip(status);
}

bool pre_complete(KD_dev_t* dev, int*, NextId*) {
  KD_dev_results(dev).remove("needcomplete");
  return true;
}

}  // namespace

KD_flow_def_t KD_dev_rba_flow_payment_start() {
  static const KD_flow_def_t def =
      Builder("Starting payment", 0, kFlagDefault)
          .add_sub_machine(1, "Setting transaction type", KD_dev_rba_flow_set_trantype(), pre_trantype)
          .add_sub_machine(2, "Setting contactless configuration", KD_dev_rba_flow_set_emv_cless_config())
          .add_sub_machine(3, "Setting amount", KD_dev_rba_flow_set_amount(), pre_amount)
          .add_sub_machine(4, "Setting pole display message", KD_dev_rba_flow_set_pole_line(), pre_pole)
          .add_sub_machine(5, "Requesting card", KD_dev_rba_flow_emv_start())
          .add_sub_machine(6, "Setting language", KD_dev_rba_flow_set_lang(), pre_language)
          .build();
  return def;
}

KD_flow_def_t KD_dev_rba_flow_payment_continue() {
  static const KD_flow_def_t def =
      Builder("Continue payment", 0, kFlagDefault)
          .add_sub_machine(1, "Updating card data", KD_dev_rba_flow_emv_continue())
          .add_sub_machine(2, "Setting language", KD_dev_rba_flow_set_lang(), pre_language)
          .build();
  return def;
}

KD_flow_def_t KD_dev_rba_flow_payment_complete() {
  static const KD_flow_def_t def =
      Builder("Complete payment", 0, kFlagDefault)
          .add_sub_machine(1, "Completing payment", KD_dev_rba_flow_emv_complete())
          .add_sub_machine(2, "Setting language", KD_dev_rba_flow_set_lang(), pre_language)
          .build();
  return def;
}

KD_flow_def_t KD_dev_rba_flow_payment_begin() {
  static const KD_flow_def_t def =
      Builder("Begin payment", 0, kFlagDefault)
          .add_sub_machine(1, "Starting payment", KD_dev_rba_flow_payment_start())
          .add_sub_machine(2, "Continuing payment", KD_dev_rba_flow_payment_continue(), pre_continue)
          .build();
  return def;
}

KD_flow_def_t KD_dev_rba_flow_payment_quickremove() {
  static const KD_flow_def_t def =
      Builder("Continuing payment - quick remove", 0, kFlagDefault)
          .add_sub_machine(1, "Continuing payment", KD_dev_rba_flow_payment_continue())
          .add_sub_machine(2, "Completing payment", KD_dev_rba_flow_payment_complete(), pre_complete)
          .build();
  return def;
}

KD_flow_def_t KD_dev_rba_flow_payment_keyed() {
  static const KD_flow_def_t def =
      Builder("Keyed Payment", 0, kFlagDefault)
          .add_state(2, "Configuring prompt", st_keyed_prompt)
          .add_state(3, "Processing response", st_keyed_prompt_reply)
          .add_sub_machine(4, "Issuing reset", KD_dev_rba_flow_reset())
          .add_sub_machine(5, "Setting pole display message", KD_dev_rba_flow_set_pole_line(), pre_pole)
          .add_sub_machine(6, "Requesting account", KD_dev_rba_flow_keyed_account())
          .add_sub_machine(7, "Requesting CVV", KD_dev_rba_flow_keyed_cvv(), pre_keyed_cvv)
          .add_sub_machine(8, "Requesting ZIP", KD_dev_rba_flow_keyed_zip(), pre_keyed_zip)
          .build();
  return def;
}
