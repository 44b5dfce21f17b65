// "Device information": what the terminal is (unit data "07."), the serial number it stores
// (configuration 4.10, kept equal to the one it reports) and its card-data encryption (91.1).
// The info dictionary is emptied first and filled as fields are read, so a failed run leaves
// what was read before the failure.
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/rba/rba.h"
#include "libnorvik/rba/rba_builders.h"
#include "libnorvik/rba/rba_models.h"
#include "libnorvik/rba/rba_replies.h"
#include "libnorvik/rba/rba_steps.h"

#include <string>

namespace {

using namespace rba;

// Fields of the unit data, numbered from 0; a reply must have more than kMinFields of them.
constexpr std::size_t kMinFields = 22;
// Collects device information in three stages. st_parse_unit_data checks that the reply has enough
// fields, then records model, serial, version and kernel, stopping with an error at the first that
// is missing or unsupported. It also sets the model, version and may_run_trans on the RBA state;
// the entry points' T check reads may_run_trans. Next, the stored serial is compared with the
// reported one. Only on a mismatch does the flow write it, wait for the acknowledgement and reset
// the terminal. Finally, the encryption value is looked up in kEncryptions, and a type of 0 ends
// the run with an error.
constexpr std::size_t kModelField = 1;
constexpr std::size_t kSerialField = 2;
constexpr std::size_t kVersionField = 8;
constexpr std::size_t kKernelField = 14;

// The state a terminal that stores our serial number already skips to.
constexpr base::StateId kRequestEncryption = 8;

const std::string kStoredSerialWrite = std::string("60.4") + kGs + "10" + kGs;
const std::string kEncryptionRead = std::string("61.91") + kGs + "1";

// Encryption types by the terminal's value, and the private record's type (0: unsupported).
struct EncryptionRow {
  const char* name;
  std::uint32_t type;
};
// The index is the value the terminal reports. Rows with type 0 make st_parse_encryption fail,
// even though their name is still recorded.
constexpr EncryptionRow kEncryptions[] = {
    {"None", 1},         // 0
    {"Magtek MagneSafe", 0},
    {"On-Guard", 4},
    {"EPS", 0},
    {"Voltage TEP1", 0},
    {"Voltage TEP2", 0},  // 5
    {"Voltage TEP3", 0},
    {"Vexora", 2},
    {"MPS", 0},
    {"RSA_OAEP", 0},
    {"TransArmor", 3},   // 10
    {"IngenicoDUKPT", 5},
    {"S1", 0},
    {"Unknown", 0},
    {"NCR/Retalix", 0},
};
constexpr EncryptionRow kUnknownEncryption = {"Unknown", 0};

const EncryptionRow& encryption_of(std::int64_t value) {
  // Values that are negative or past the end of the table map to the Unknown row. For example, 20
  // yields "Unknown" with type 0, and so an error.
  if (value < 0 || static_cast<std::uint64_t>(value) >= std::size(kEncryptions)) return kUnknownEncryption;
  return kEncryptions[value];
}

std::string text(std::string_view view) { return std::string(view); }

int st_request_unit_data(KD_dev_t* dev, NextId*) {
  KD_dev_rba_t* rba = KD_dev_rba(dev);
  // The dictionary is replaced only when it already holds something.
  if (!rba->info.empty()) rba->info = base::Dict(false);
  send(dev, "07.", kRequestMs);
  return kNext;
}

int st_parse_unit_data(KD_dev_t* dev, NextId*) {
  const std::optional<KD_rba_msg_t> reply = take_reply(dev, kIdUnitData);
  if (!reply) return kWait;
  KD_dev_rba_t* rba = KD_dev_rba(dev);
  const std::vector<std::string_view> fields = KD_rba_unit_fields(reply->body());
  // Example: a reply of 22 fields is rejected; 23 is the smallest count accepted.
  if (fields.size() <= kMinFields) {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Info parse failed: Not enough data.");
    return kError;
  }
  rba->info.set("device_manuf", "Ingenico");
  rba->info.set("device_app", "RBA");

  const std::string model = text(KD_rba_unit_field_text(fields[kModelField]));
  if (model.empty()) {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Could not read model");
    return kError;
  }
  rba->info.set("device_model", model);
  rba->model = KD_rba_model_from_str(model);
  // A model that KD_rba_model_from_str does not know stops the run before the serial is read.
  // device_model stays set with the text that was read.
  if (rba->model == KD_RBA_MODEL_NONE) {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_UNSUPPORTED, "Unsupported device model: %s", model.c_str());
    return kError;
  }

  const std::string_view serial = KD_rba_unit_field_text(fields[kSerialField]);
  if (serial.empty()) {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Could not read serialnum");
    return kError;
  }
  rba->info.set("serialnum", serial);

  const std::string version = text(KD_rba_unit_field_text(fields[kVersionField]));
  if (version.empty()) {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Could not read rba version");
    return kError;
  }
  rba->version = KD_rba_version_from_str(version, dev);
  // A version string that parses to 0 is reported as unparsable. A parsed version can still be
  // refused by the supported-version check that follows.
  if (rba->version == 0) {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_UNSUPPORTED, "Could not parse version: %s", version.c_str());
    return kError;
  }
  if (!KD_dev_rba_version_is_supported(rba->version)) {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_UNSUPPORTED, "RBA version not supported: %s", version.c_str());
    return kError;
  }
  rba->may_run_trans = KD_dev_rba_version_can_run_trans(rba->version);
  rba->info.set("device_appver", std::to_string(rba->version));

  const std::string_view kernel = KD_rba_unit_field_text(fields[kKernelField]);
  if (kernel.empty()) {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Could not read kernel version");
    return kError;
  }
  rba->info.set("device_kernver", kernel);
  return kNext;
}

std::string stored_serial(const KD_dev_t* dev) {
  return KD_rba_stored_serial(KD_dev_rba(dev)->info.get_or("serialnum"));
}

int st_request_stored_serial(KD_dev_t* dev, NextId*) {
  send(dev, stored_serial_request(), kRequestMs);
  return kNext;
}

int st_check_stored_serial(KD_dev_t* dev, NextId* next) {
  const std::optional<KD_rba_msg_t> reply = take_reply(dev, kIdConfigRead);
  if (!reply) return kWait;
  // On a match, the flow jumps to state 8 and skips writing the serial, its acknowledgement and
  // the reset. Any other value, empty included, goes on to state 5.
  if (KD_rba_config_value(reply->body(), "4", "10") == stored_serial(dev)) *next = kRequestEncryption;
  return kNext;
}

int st_store_serial(KD_dev_t* dev, NextId*) {
  // Writes the stored form that KD_rba_stored_serial derives from the serial just read, so the
  // next open finds a match.
  send(dev, kStoredSerialWrite + stored_serial(dev), kRequestMs);
  return kNext;
}

int st_request_encryption(KD_dev_t* dev, NextId*) {
  send(dev, kEncryptionRead, kRequestMs);
  return kNext;
}

int st_parse_encryption(KD_dev_t* dev, NextId*) {
  const std::optional<KD_rba_msg_t> reply = take_reply(dev, kIdConfigRead);
  if (!reply) return kWait;
  const KD_rba_encryption_reply_t parsed = KD_rba_encryption(reply->body());
  if (!parsed.value) {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "%s", parsed.error);
    return kError;
  }
  KD_dev_rba_t* rba = KD_dev_rba(dev);
  const auto value = static_cast<long long>(*parsed.value);
  const EncryptionRow& row = encryption_of(*parsed.value);
  rba->info.set("device_encryption", row.name);
  rba->encryption = row.type;
  // A type of 0 is not accepted, but device_encryption has already been set to the row's name, and
  // encryption to 0.
  if (row.type != 0) {
    KD_dev_log(dev, KD_LOG_INFO, "Encryption type: %s", row.name);
    return kDone;
  }
  KD_dev_log(dev, KD_LOG_WARN, "Encryption type (%lld): %s UNSUPPORTED", value, row.name);
  KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Unsupported encryption type (%lld): %s", value, row.name);
  return kError;
}

}  // namespace

KD_flow_def_t KD_dev_rba_flow_deviceinfo() {
  static const KD_flow_def_t def =
      Builder("Device information", 0, kFlagDefault)
          .add_state(1, "Requesting general device information", st_request_unit_data)
          .add_state(2, "Parsing general device information", st_parse_unit_data)
          .add_state(3, "Requesting stored serial number", st_request_stored_serial)
          .add_state(4, "Processing response", st_check_stored_serial)
          .add_state(5, "Storing serial number", st_store_serial)
          .add_state(6, "Processing response", st_ack_wait)
          .add_sub_machine(7, "Issuing reset", KD_dev_rba_flow_reset())
          .add_state(kRequestEncryption, "Requesting device encryption type", st_request_encryption)
          .add_state(9, "Determining device encryption type", st_parse_encryption)
          .build();
  return def;
}
