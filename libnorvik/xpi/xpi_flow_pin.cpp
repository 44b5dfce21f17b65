// "PIN": the PIN encrypted by the terminal (Z62) for an account, or, for a security code, the
// digits as plain input.
//
// The encrypted PIN's reply is "71", a status character and, on "0", the KSN followed by the
// 16-character PIN block.
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/core/kd_msg.h"
#include "libnorvik/xpi/xpi_flows.h"
#include "libnorvik/xpi/xpi_keys.h"
#include "libnorvik/xpi/xpi_message.h"
#include "libnorvik/xpi/xpi_replies.h"


#include <cstdio>

namespace {

// The time the customer has to type the PIN, armed once the Z62 request is queued.
constexpr std::uint64_t kTimeoutMs = 150000;
// Jump targets chosen by st_type.
constexpr base::StateId kEncrypted = 2;
constexpr base::StateId kPlain = 3;
// The success reply ends with a PIN block of this many characters, and everything between the
// status character and the block is the KSN.
constexpr std::size_t kPinBlockChars = 16;

struct StatusRow {
  char status;
  std::string_view text;
};
// Status characters with a fixed text. Any other failing status is reported by its byte value.
constexpr StatusRow kStatuses[] = {
    {'1', "No PIN key loaded in device"},
    {'2', "Missing or invalid account number"},
    {'3', "IPP error, response lenth != 3 and < 8"},
    {'9', "Invalid parameter"},
};

// An unset type reads 0 and is rejected. The security code goes to plain input. DUKPT and
// master-session also need a non-empty account, which Z62 carries.
int st_type(KD_dev_t* dev, NextId* next) {
  const auto type = dev->store.get_uint(KD_XPI_KEY_PIN_TYPE).value_or(0);
  if (type == KD_PIN_TYPE_SECCODE) {
    *next = kPlain;
    return kNext;
  }
  if (type != KD_PIN_TYPE_DUKPT && type != KD_PIN_TYPE_MASTERSESSION) {
    KD_dev_xpi_set_result(dev, KD_RESULT_INVALIDUSE, "Could not determine type of pin to request");
    return kError;
  }
  if (dev->store.get_text(KD_XPI_KEY_ACCOUNT).value_or("").empty()) {
    KD_dev_xpi_set_result(dev, KD_RESULT_INVALIDUSE, "Account required for this pin type");
    return kError;
  }
  *next = kEncrypted;
  return kNext;
}

// Any sub-machine status other than kDone becomes kError.
int post_encrypted(KD_dev_t*, int status, NextId*) { return status == kDone ? kDone : kError; }

// Sets the prompt and the "pin" kind that the input sub-machine reads.
bool pre_plain(KD_dev_t* dev, int*, NextId*) {
  dev->store.remove(KD_XPI_KEY_PROMPTS);
  KD_xpi_add_prompt(dev->store, KD_msg_to_string_dev(dev, KD_MSG_ENTER_PIN_AND_OK).value_or(""));
  dev->store.set_text(KD_XPI_KEY_OP_KIND, "pin");
  return true;
}

// "." account FS "0412" "N" prompt FS FS "please wait".
int st_request(KD_dev_t* dev, NextId*) {
  // Dropping stale messages keeps st_response from taking an earlier reply as the PIN answer.
  KD_messaging_clear_pending_messages(dev);
  base::Buffer p(".");
  p.append(dev->store.get_text(KD_XPI_KEY_ACCOUNT).value_or(""));
  p.push_back(kXpiFs);
  p.append("0412N");
  p.append(KD_msg_to_string_dev(dev, KD_MSG_ENTER_PIN_AND_OK).value_or(""));
  p.push_back(kXpiFs);
  p.push_back(kXpiFs);
  p.append(KD_msg_to_string_dev(dev, KD_MSG_PLEASE_WAIT).value_or(""));
  KD_dev_xpi_add_buf_message(dev, "Z62", std::move(p), false);
  KD_op_timeout_start(dev, kTimeoutMs);
  return kNext;
}

// Returns kWait until a reply arrives, then parses it into the device results.
int st_response(KD_dev_t* dev, NextId*) {
  const auto msg = KD_dev_xpi_take_reply(dev);
  if (!msg) return kWait;
  return KD_dev_xpi_apply(dev, KD_xpi_read_pin(msg->bytes.view(), KD_dev_results(dev)));
}

}  // namespace

KD_xpi_outcome_t KD_xpi_read_pin(std::string_view message, base::Dict& out) {
  using O = KD_xpi_outcome_t;
  if (KD_xpi_is_eot(message)) return O::fail(KD_RESULT_CANCEL, "Canceled");
  if (!message.starts_with("71")) return O::fail(KD_RESULT_DEVICE_ERROR, "Unknown return code");
  // A bare "71" has no status character and is reported as code 0.
  if (message.size() < 3) return O::fail(KD_RESULT_DEVICE_ERROR, "PIN failure: code (0)");
  const char status = message[2];
  if (status == '0') {
    const std::string_view rest = message.substr(3);
    // A rest of exactly 16 characters leaves no KSN and fails. A 36-character rest gives a
    // 20-character KSN and the 16-character block.
    if (rest.size() <= kPinBlockChars) return O::fail(KD_RESULT_DEVICE_ERROR, "Could not parse ksn");
    out.set("ksn", rest.substr(0, rest.size() - kPinBlockChars));
    out.set("pin", rest.substr(rest.size() - kPinBlockChars));
    return {};
  }
  for (const StatusRow& row : kStatuses) {
    if (row.status == status) return O::fail(KD_RESULT_DEVICE_ERROR, std::string(row.text));
  }
  char text[64];
  // The status is printed as its byte value, so '5' yields "PIN failure: code (53)".
  std::snprintf(text, sizeof text, "PIN failure: code (%u)", static_cast<unsigned>(static_cast<unsigned char>(status)));
  return O::fail(KD_RESULT_DEVICE_ERROR, text);
}

KD_flow_def_t KD_dev_xpi_flow_pin_enc() {
  static const auto def = Builder("PIN - encrypted")
                              .add_state(1, "Sending request", st_request)
                              .add_state(2, "Processing response", st_response)
                              .build();
  return def;
}

KD_flow_def_t KD_dev_xpi_flow_pin() {
  static const auto def =
      Builder("PIN")
          .add_state(1, "Determining PIN type", st_type)
          .add_sub_machine(kEncrypted, "Encrypted PIN", KD_dev_xpi_flow_pin_enc(), nullptr, post_encrypted)
          .add_sub_machine(kPlain, "Unencrypted PIN", KD_dev_xpi_flow_request_input(), pre_plain)
          .build();
  return def;
}
