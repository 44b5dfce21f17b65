// "Set language": the terminal's default language (variable 000409) and current language
// (000410) follow the device's; each is read first and written only when it differs.
#include "libnorvik/rba/rba_builders.h"
#include "libnorvik/rba/rba_replies.h"
#include "libnorvik/rba/rba_steps.h"

#include <string>

namespace {

using namespace rba;

// The terminal's value of each language, by KD_lang_t.
constexpr std::string_view kLanguageValues[] = {"1", "2", "3"};

enum class Which { default_lang, current_lang };

// The state a default language that is right already skips to.
constexpr base::StateId kCheckCurrent = 5;

template <Which W>
constexpr std::string_view kVariable = W == Which::default_lang ? "000409" : "000410";

template <Which W>
KD_lang_t wanted(const KD_dev_t* dev) {
  return W == Which::default_lang ? dev->default_lang : dev->current_lang;
}

template <Which W>
int st_check(KD_dev_t* dev, NextId*) {
  send(dev, std::string("29.00").append(kVariable<W>), kRequestMs);
  return kNext;
}

// Equal: on to the next language (or the end); else on to the write.
template <Which W>
int st_compare(KD_dev_t* dev, NextId* next) {
  const std::optional<KD_rba_msg_t> reply = take_reply(dev, kIdVariable);
  if (!reply) return kWait;
  const auto value = KD_rba_variable_value(reply->body());
  const KD_lang_t lang = wanted<W>(dev);
  if (value && lang < std::size(kLanguageValues) && value->substr(0, 1) == kLanguageValues[lang]) {
    if (W == Which::current_lang) return kDone;
    *next = kCheckCurrent;
  }
  return kNext;
}

template <Which W>
int st_set(KD_dev_t* dev, NextId*) {
  const KD_lang_t lang = wanted<W>(dev);
  if (lang >= std::size(kLanguageValues)) return kDone;
  send(dev, std::string("28.90").append(kVariable<W>).append(kLanguageValues[lang]), kRequestMs);
  return kNext;
}

}  // namespace

KD_flow_def_t KD_dev_rba_flow_set_lang() {
  using enum Which;
  static const KD_flow_def_t def = Builder("Set language", 0, kFlagDefault)
                                       .add_state(1, "Checking default language", st_check<default_lang>)
                                       .add_state(2, "Processing response", st_compare<default_lang>)
                                       .add_state(3, "Setting default language", st_set<default_lang>)
                                       .add_state(4, "Waiting response", st_ack_wait)
                                       .add_state(kCheckCurrent, "Checking current language", st_check<current_lang>)
                                       .add_state(6, "Processing response", st_compare<current_lang>)
                                       .add_state(7, "Setting current language", st_set<current_lang>)
                                       .add_state(8, "Waiting response", st_ack_wait)
                                       .build();
  return def;
}
