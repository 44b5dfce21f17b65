// "Set date time": the terminal's clock from key 3 (seconds since the epoch), in local time:
// the time into variable 000201 ("%H%M%S"), then the date into 000202 ("%m%d%y").
#include "libnorvik/rba/rba.h"
#include "libnorvik/rba/rba_builders.h"
#include "libnorvik/rba/rba_keys.h"
#include "libnorvik/rba/rba_steps.h"

#include <ctime>
#include <string>

namespace {

using namespace rba;

constexpr const char* kDescription = "Setting date and time";

// "28.90", the variable, and the key's time in local time as `format`; nothing for a
// timestamp that is absent, 0 or beyond what the calendar functions take.
std::optional<std::string> clock_message(const KD_dev_t* dev, const char* variable, const char* format) {
  const std::int64_t seconds = dev->store.get_int(KD_RBA_KEY_TIMESTAMP).value_or(0);
  if (seconds == 0) return std::nullopt;
  const auto t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (static_cast<std::int64_t>(t) != seconds || localtime_r(&t, &local) == nullptr) return std::nullopt;
  char text[16];
  if (std::strftime(text, sizeof text, format, &local) == 0) return std::nullopt;
  return std::string("28.90").append(variable).append(text);
}

template <const char* Variable, const char* Format>
int st_set(KD_dev_t* dev, NextId*) {
  const std::optional<std::string> message = clock_message(dev, Variable, Format);
  if (!message) {
    KD_dev_rba_set_result(dev, KD_RESULT_INVALIDUSE, "Timestamp is invalid");
    return kError;
  }
  send(dev, *message, kRequestMs);
  return kNext;
}

constexpr char kTimeVariable[] = "000201";
constexpr char kTimeFormat[] = "%H%M%S";
constexpr char kDateVariable[] = "000202";
constexpr char kDateFormat[] = "%m%d%y";

}  // namespace

KD_flow_def_t KD_dev_rba_flow_set_datetime() {
  static const KD_flow_def_t def = Builder("Set date time", 0, kFlagDefault)
                                       .add_state(1, kDescription, st_set<kTimeVariable, kTimeFormat>)
                                       .add_state(2, kDescription, st_ack_wait)
                                       .add_state(3, kDescription, st_set<kDateVariable, kDateFormat>)
                                       .add_state(4, kDescription, st_ack_wait)
                                       .build();
  return def;
}
