// "Device infomation": who the terminal is, whether the driver supports it, and how it
// encrypts card data. Run by open (and by the E2E resume); fills the driver's record.
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/xpi/xpi.h"
#include "libnorvik/xpi/xpi_flows.h"
#include "libnorvik/xpi/xpi_info.h"
#include "libnorvik/xpi/xpi_message.h"

namespace {

constexpr std::uint64_t kTimeoutMs = 3000;
// Target of the jump that skips the key id query on terminals without TRA encryption.
constexpr base::StateId kFinishing = 7;

int st_request_info(KD_dev_t* dev, NextId*) {
  KD_xpi_send_command(dev, "S95", kTimeoutMs);
  return kNext;
}

int st_parse_info(KD_dev_t* dev, NextId*) {
  const auto msg = KD_dev_xpi_get_response(dev, 'S', 95).message;
  if (!msg) return kWait;
  // The timeout is stopped only once the reply is in hand; until then kWait polls again.
  KD_op_timeout_stop(dev);
  KD_xpi_data_t& data = *KD_dev_xpi(dev);
  KD_xpi_info_reply_t reply = KD_xpi_parse_info(msg->rest());
  // Fields and model are copied before the result is checked, so a failed reply still leaves them
  // in the driver's record; the version is kept only on success.
  for (const auto& [key, value] : reply.fields) data.info.set(key, value);
  if (reply.model) data.model = *reply.model;
  if (reply.result != KD_RESULT_SUCCESS) {
    KD_dev_xpi_set_result(dev, reply.result, "%s", reply.error.c_str());
    return kError;
  }
  data.version = reply.version;
  // The device stays bound to the terminal it first met: another one is reported, not taken.
  const std::string* stored = data.info.get("serialnum");
  // The check runs only once a non-empty serial is stored. Example: stored A and reply B give
  // results serialnum_previous A and serialnum B with a DEVICE_SWAPPED error, while the stored
  // serial stays A.
  if (stored != nullptr && !stored->empty() && *stored != reply.serial) {
    base::Dict& results = KD_dev_results(dev);
    results.set("serialnum_previous", *stored);
    results.set("serialnum", reply.serial);
    KD_dev_xpi_set_result(dev, KD_RESULT_DEVICE_SWAPPED, "Device swapped!");
    return kError;
  }
  // The first successful run records the serial that later runs are compared with.
  data.info.set("serialnum", reply.serial);
  return kNext;
}

int st_request_encryption(KD_dev_t* dev, NextId*) {
  KD_xpi_send_command(dev, "E00", kTimeoutMs);
  return kNext;
}

int st_parse_encryption(KD_dev_t* dev, NextId*) {
  const auto msg = KD_dev_xpi_get_response(dev, 'E', 1).message;
  if (!msg) return kWait;
  KD_op_timeout_stop(dev);
  KD_xpi_data_t& data = *KD_dev_xpi(dev);
  const KD_xpi_encryption_reply_t reply = KD_xpi_parse_encryption(msg->rest());
  // Stored for every reply, supported or not; st_request_keyid decides from this type whether to
  // ask for a key id.
  data.encryption = reply.type;
  switch (reply.type) {
    case KD_XPI_ENCRYPTION_NONE:
      KD_dev_log(dev, KD_LOG_INFO, "Encryption type: None");
      data.info.set("device_encryption", "None");
      return kNext;
    case KD_XPI_ENCRYPTION_TRA:
      KD_dev_log(dev, KD_LOG_INFO, "Encryption type: TRA");
      data.info.set("device_encryption", "TRA");
      return kNext;
    default:
      KD_dev_log(dev, KD_LOG_WARN, "Encryption type: %s UNSUPPORTED", reply.code.c_str());
      // For an unsupported type the raw code is what the info keeps.
      data.info.set("device_encryption", reply.code);
      // The open fails: a terminal whose card data the driver cannot read is not supported.
      KD_dev_xpi_set_result(dev, KD_RESULT_DEVICE_UNSUPPORTED, "Encryption type: %s UNSUPPORTED", reply.code.c_str());
      return kError;
  }
}

int st_request_keyid(KD_dev_t* dev, NextId* next) {
  // Only TRA terminals have a key id to ask for; others jump to state 7 without sending E14.
  if (KD_dev_xpi(dev)->encryption != KD_XPI_ENCRYPTION_TRA) {
    *next = kFinishing;
    return kNext;
  }
  KD_xpi_send_command(dev, "E14", kTimeoutMs);
  return kNext;
}

int st_parse_keyid(KD_dev_t* dev, NextId*) {
  const auto msg = KD_dev_xpi_get_response(dev, 'E', 14).message;
  if (!msg) return kWait;
  KD_op_timeout_stop(dev);
  const KD_xpi_keyid_reply_t reply = KD_xpi_parse_keyid(msg->rest());
  // Code 0 with an empty key id only logs, code 1 fails the flow, and any other code logs and
  // carries on, so only code 1 stops here.
  if (reply.code == 0) {
    if (reply.keyid.empty()) {
      KD_dev_log(dev, KD_LOG_WARN, "Failed to read keyid");
    } else {
      KD_dev_xpi(dev)->info.set("device_encryption_keyid", reply.keyid);
    }
  } else if (reply.code == 1) {
    KD_dev_xpi_set_result(dev, KD_RESULT_DEVICE_ERROR, "Could not pull key id");
    return kError;
  } else {
    KD_dev_log(dev, KD_LOG_WARN, "Unknown response code pulling E14 key id: %lld", static_cast<long long>(reply.code));
  }
  return kNext;
}

// kDone ends the flow; state 7 exists as the common jump target.
int st_finish(KD_dev_t*, NextId*) { return kDone; }

}  // namespace

// Seven states run in order; state 5 may jump straight to kFinishing.
KD_flow_def_t KD_dev_xpi_flow_deviceinfo() {
  static const auto def = Builder("Device infomation")
                              .add_state(1, "Requesting device information", st_request_info)
                              .add_state(2, "Parsing device information", st_parse_info)
                              .add_state(3, "Requesting device encryption type", st_request_encryption)
                              .add_state(4, "Parsing device encryption type response", st_parse_encryption)
                              .add_state(5, "Requesting device encryption keyid", st_request_keyid)
                              .add_state(6, "Parsing device encryption keyid", st_parse_keyid)
                              .add_state(kFinishing, "Finishing device information request", st_finish)
                              .build();
  return def;
}
