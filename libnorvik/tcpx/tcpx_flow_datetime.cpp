// Setting the terminal's clock: the time stamp of key 21 in local time, "1YYYYMMDDhhmmss".
#include "base/state_machine_def.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/tcpx/tcpx.h"
#include "libnorvik/tcpx/tcpx_flows.h"

#include <cstdio>
#include <ctime>

namespace {

// The local time as the command writes it; nothing when the stamp has no local time with a
// four-digit year (the command has room for no other).
std::optional<std::string> local_time(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) return std::nullopt;
  // 15 characters; the room is for any int in the five two-digit fields, which localtime_r keeps
  // in range but the compiler cannot know.
  char text[64];
  std::snprintf(text, sizeof text, "1%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

int st_set(KD_dev_t* dev, NextId*) {
  const std::int64_t seconds = dev->store.get_int(KD_TCPX_KEY_TIMESTAMP).value_or(0);
  const auto text = seconds != 0 ? local_time(seconds) : std::nullopt;
  if (!text) {
    KD_tcpx_log_error(dev, KD_RESULT_INVALIDUSE, "timestamp is invalid");
    return kError;
  }
  return KD_tcpx_request(dev, "6T", *text);
}

int st_check(KD_dev_t* dev, NextId*) {
  KD_tcpx_reply_t reply;
  const int r = KD_tcpx_receive_reply(dev, "set date/time", reply);
  if (r != kNext) return r;
  if (reply.is("6T")) return kNext;
  KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "set date/time failed");
  return kError;
}

}  // namespace

KD_flow_def_t KD_tcpx_flow_set_datetime() {
  static const auto def = Builder("set date and time")
                              .add_state(1, "Setting date and time", st_set)
                              .add_state(2, "Checking result of set date/time request", st_check)
                              .build();
  return def;
}
