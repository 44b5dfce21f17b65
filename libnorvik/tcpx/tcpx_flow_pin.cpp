// PIN entry: the terminal asks for the PIN of the account in key 18 and answers with the
// encrypted PIN block. Cancelled early, the request is withdrawn with "72", which the terminal
// answers with the line's ACK only.
//
// The account digits and the PIN block are card data: the log shows the digits masked and only the
// PIN block's length.
#include "base/state_machine_def.h"
#include "base/text.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/tcpx/tcpx.h"
#include "libnorvik/tcpx/tcpx_flows.h"

#include <cstdio>

namespace {

constexpr std::uint64_t kPinTimeoutMs = 150000;
constexpr std::size_t kAccountDigits = 12;  // the 12 before the check digit, as ISO 9564 format 0 takes them
constexpr std::size_t kPinBlock = 16;
constexpr std::size_t kPinSkip = 2;  // reply bytes before the PIN block
constexpr int kDisplayLines = 3;
constexpr std::uint8_t kFs = 0x1C;

struct PinStatus {
  char status;
  KD_result_t result;
  std::string_view text;
};
constexpr PinStatus kStatuses[] = {
    {'1', KD_RESULT_DEVICE_ERROR, "invalid command or key mgmt mode"},
    {'2', KD_RESULT_DEVICE_ERROR, "KEK (key encrypting key) not loaded"},
    {'3', KD_RESULT_CANCEL, "canceled"},
    {'4', KD_RESULT_BADPIN, "incomplete pin entry"},
    {'5', KD_RESULT_TIMEOUT, "timeout"},
    {'6', KD_RESULT_FUNCNOTSUPPORTED, "pin bypass not supported yet (UNDER CONSTRUCTION)"},
};

int st_request(KD_dev_t* dev, NextId*) {
  const std::string_view account = dev->store.get_text(KD_TCPX_KEY_PIN_ACCOUNT).value_or("");
  // Anything but digits would end up inside the command (a control byte could even end its frame).
  if (account.find_first_not_of("0123456789") != std::string_view::npos) {
    KD_tcpx_log_error(dev, KD_RESULT_INVALIDUSE, "pin entry account number must be digits only");
    return kError;
  }
  base::Buffer digits;
  digits.add_str_just(account, kAccountDigits + 1, base::Justify::right, '0');
  const std::string_view twelve = digits.view().substr(0, kAccountDigits);
  KD_dev_log(dev, KD_LOG_DEBUG, "pin account: %s", std::string(twelve.size(), '*').c_str());

  base::Buffer payload("0400000");
  payload.append(twelve);
  payload.append("0PIN=31FF");
  KD_tcpx_add_display_message_sep(payload, KD_tcpx_message(dev, KD_MSG_ENTER_PIN_AND_OK), kDisplayLines, kFs);
  payload.append("1");
  return KD_tcpx_request(dev, "69", payload.view(), kPinTimeoutMs);
}

int st_receive(KD_dev_t* dev, NextId*) {
  KD_tcpx_reply_t reply;
  const int r = KD_tcpx_receive_reply(dev, "pin entry", reply);
  if (r != kNext) return r;
  if (reply.id != "69") {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "received response to wrong command");
    return kError;
  }
  KD_tcpx_pin_reply_t pin = KD_tcpx_parse_pin(reply.status, reply.data.view());
  if (pin.result != KD_RESULT_SUCCESS) {
    KD_tcpx_log_error(dev, pin.result, "%s", pin.error.c_str());
    return kError;
  }
  KD_dev_log(dev, KD_LOG_DEBUG, "pin: <%zu characters>", pin.pin.size());
  KD_dev_results(dev).set("pin", pin.pin);
  return kNext;
}

// The bare "72": no full stop, no payload.
int st_cancel_request(KD_dev_t* dev, int, NextId*) {
  KD_messaging_add_message(dev, base::as_bytes(std::string_view("72")));
  KD_op_timeout_start(dev, KD_TCPX_TIMEOUT_MS);
  return kNext;
}

// Done once no frame of ours waits for the line's ACK any more: "72" went out and was taken.
// A PIN reply that crossed the cancel is dropped.
int st_cancel_ack(KD_dev_t* dev, int, NextId*) {
  KD_messaging_fan_get_ack(dev);
  const bool taken = dev->fan != nullptr && dev->fan->can_write && !KD_messaging_has_write_messages(dev);
  if (!taken) return kWait;
  KD_op_timeout_stop(dev);
  return kNext;
}

KD_flow_def_t cleanup() {
  static const auto def = Builder("pin entry cleanup")
                              .add_state(1, "requesting pin entry cancel", st_cancel_request)
                              .add_state(2, "receiving pin entry ack", st_cancel_ack)
                              .build();
  return def;
}

}  // namespace

KD_tcpx_pin_reply_t::~KD_tcpx_pin_reply_t() { base::secure_wipe(pin); }

KD_tcpx_pin_reply_t KD_tcpx_parse_pin(std::uint8_t status, std::string_view data) {
  KD_tcpx_pin_reply_t out;
  if (status == '0') {
    if (data.size() <= kPinSkip + kPinBlock - 1) {
      out.result = KD_RESULT_DEVICE_ERROR;
      out.error = "pin entry response truncated or incomplete";
    } else {
      out.pin = data.substr(kPinSkip, kPinBlock);
    }
    return out;
  }
  for (const PinStatus& row : kStatuses) {
    if (row.status == static_cast<char>(status)) {
      out.result = row.result;
      out.error = row.text;
      return out;
    }
  }
  out.result = KD_RESULT_DEVICE_ERROR;
  char text[64];
  std::snprintf(text, sizeof text, "pin entry failed with unknown status (%c)", KD_tcpx_status_char(status));
  out.error = text;
  return out;
}

KD_flow_def_t KD_tcpx_flow_pin() {
  static const auto def = Builder("pin entry")
                              .add_state(1, "requesting pin entry", st_request, cleanup())
                              .add_state(2, "receiving pin entry", st_receive)
                              .build();
  return def;
}
