// The payment flows the entry points install: "Starting payment" (the settings a card request
// needs, then the card), "Continue payment", "Complete payment", "Begin payment" (start, then
// continue when the card is a chip card) and the quick removal of a zero-amount transaction
// (continue and complete in one, the host being taken as unreachable).
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/rba/rba.h"
#include "libnorvik/rba/rba_builders.h"
#include "libnorvik/rba/rba_emv.h"
#include "libnorvik/rba/rba_keys.h"
#include "libnorvik/rba/rba_payment_text.h"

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
  const std::uint64_t type = dev->store.get_uint(rba_key::trantype).value_or(0);
  return type == KD_TRANTYPE_PURCHASE || type == KD_TRANTYPE_ACTIVATION ? skip(status) : true;
}

bool pre_amount(KD_dev_t* dev, int* status, NextId*) {
  return KD_dev_rba(dev)->version >= kTypeVersion ? true : skip(status);
}

// A pole text once per transaction: a zero-amount start after one was shown keeps it.
bool pre_pole(KD_dev_t* dev, int* status, NextId*) {
  if (store_flag(dev, rba_key::zero_amount) && store_flag(dev, rba_key::pole_shown)) return skip(status);
  const bool built = KD_dev_rba_gen_pole_message(dev);
  dev->store.set_bool(rba_key::pole_shown, true);
  return built ? true : skip(status);
}

// The card holder's language, when the card named another one.
bool pre_language(KD_dev_t* dev, int* status, NextId*) {
  if (!store_flag(dev, rba_key::language_pending)) return skip(status);
  dev->store.remove(rba_key::language_pending);
  return true;
}

bool pre_continue(KD_dev_t* dev, int* status, NextId*) {
  base::Dict& results = KD_dev_results(dev);
  const bool needed = result_yes(dev, "needcontinue");
  results.remove("needcontinue");
  return needed ? true : skip(status);
}

bool pre_complete(KD_dev_t* dev, int*, NextId*) {
  KD_dev_results(dev).remove("needcomplete");
  return true;
}

}  // namespace

KD_flow_def_t KD_dev_rba_flow_payment_start() {
  static const KD_flow_def_t def =
      Builder("Starting payment", 0, kFlags)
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
      Builder("Continue payment", 0, kFlags)
          .add_sub_machine(1, "Updating card data", KD_dev_rba_flow_emv_continue())
          .add_sub_machine(2, "Setting language", KD_dev_rba_flow_set_lang(), pre_language)
          .build();
  return def;
}

KD_flow_def_t KD_dev_rba_flow_payment_complete() {
  static const KD_flow_def_t def =
      Builder("Complete payment", 0, kFlags)
          .add_sub_machine(1, "Completing payment", KD_dev_rba_flow_emv_complete())
          .add_sub_machine(2, "Setting language", KD_dev_rba_flow_set_lang(), pre_language)
          .build();
  return def;
}

KD_flow_def_t KD_dev_rba_flow_payment_begin() {
  static const KD_flow_def_t def =
      Builder("Begin payment", 0, kFlags)
          .add_sub_machine(1, "Starting payment", KD_dev_rba_flow_payment_start())
          .add_sub_machine(2, "Continuing payment", KD_dev_rba_flow_payment_continue(), pre_continue)
          .build();
  return def;
}

KD_flow_def_t KD_dev_rba_flow_payment_quickremove() {
  static const KD_flow_def_t def =
      Builder("Continuing payment - quick remove", 0, kFlags)
          .add_sub_machine(1, "Continuing payment", KD_dev_rba_flow_payment_continue())
          .add_sub_machine(2, "Completing payment", KD_dev_rba_flow_payment_complete(), pre_complete)
          .build();
  return def;
}
