// Setting the reader's clock from the seconds under key 11, in local time.

#include "libnorvik/augusta/augusta.h"
#include "libnorvik/core/kd_flow.h"

#include <cstdio>
#include <ctime>

namespace {

// The clock counts years from 2000 in two digits and starts at 2015.
constexpr int kFirstYear = 15;

// Reads the seconds under the datetime key, where an absent value counts as 0 and is refused like
// 0 itself, and converts them to local time with localtime_r. A failed conversion is refused the
// same way.
int st_request_datetime(KD_dev_t* dev, NextId*) {
  const std::int64_t seconds = dev->store.get_int(KD_AUGUSTA_KEY_DATETIME).value_or(0);
  if (seconds == 0) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "timestamp is invalid!");
    return kError;
  }
  const auto when = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "timestamp is invalid!");
    return kError;
  }
  // tm_year counts from 1900, and the command carries only two year digits, so only 2015 to 2099
  // can be sent. For example, tm_year 124 gives 2024, and 124 % 100 gives "24".
  const long long year = 1900LL + local.tm_year;
  if (year < 2000 + kFirstYear || year > 2099) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "timestamp year is out of range: %llu",
                        static_cast<unsigned long long>(year));
    return kError;
  }
  char command[48];
  // The fields pass the year check first, so each %02d writes exactly two digits. tm_mon counts
  // from 0, which is why 1 is added. The text is 26 characters and fits the 48-byte buffer.
  std::snprintf(command, sizeof command, "785301500806%02d%02d%02d%02d%02d%02d00", local.tm_year % 100,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  char shown[32];
  // This formatting is only for the log. "MM-DD-YYYY HH:MM:SS" is 19 characters and fits the
  // 32-byte buffer.
  std::strftime(shown, sizeof shown, "%m-%d-%Y %H:%M:%S", &local);
  KD_dev_log(dev, KD_LOG_INFO, "Resetting device time to: %s", shown);
  return KD_augusta_send_standard_request(dev, command);
}

int st_receive_datetime(KD_dev_t* dev, NextId*) {
  return KD_augusta_receive_empty_response(dev, "set date/time response");
}

}  // namespace

// The definition is built once, as a function-local static, and returned by value on every call.
// The request state runs first, then the acknowledgement state.
KD_flow_def_t KD_augusta_flow_set_datetime() {
  static const auto def = Builder("set date/time")
                              .add_state(1, "Request set date/time", st_request_datetime)
                              .add_state(2, "Receive set date/time ack", st_receive_datetime)
                              .build();
  return def;
}
